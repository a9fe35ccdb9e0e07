// UTF-8 text as rule sets and domain names hold it: character decoding,
// Unicode white space, and lower-casing by the full Unicode case mapping.
// Malformed bytes are kept as they are, one character each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvok::common::utils {

// The character starting at s[i] and its length in bytes; a malformed byte
// is returned as itself with length 1 (and *valid false when given).
uint32_t DecodeUTF8(std::string_view s, size_t i, size_t* len, bool* valid = nullptr);
// The start of the last character of a non-empty s.
size_t LastUTF8Start(std::string_view s);
// Unicode White_Space.
bool IsUnicodeSpace(uint32_t cp);
// s without white space at either end.
std::string_view TrimUnicodeSpace(std::string_view s);
// Appends the lower-case form of the character s[i..i+len) (one character
// as DecodeUTF8 found it): ASCII directly, other letters by the Unicode
// case tables, U+0130 as "i" and a combining dot above. A malformed byte
// is appended unchanged.
void AppendLowerChar(std::string& out, std::string_view s, size_t i, size_t len, uint32_t cp, bool valid);
std::string ToLowerUnicode(std::string_view s);

}  // namespace tarvok::common::utils
