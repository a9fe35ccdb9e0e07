// Text helpers of the rule matchers. The matching ones never allocate: they
// run once per rule and connection.
#pragma once

#include <string>
#include <string_view>

namespace tarvok::rules::common::detail {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII letters lowered, every other byte kept.
std::string ToLowerAscii(std::string_view s);
// Unicode letters lowered (simple case mapping); invalid UTF-8 bytes kept.
std::string ToLowerUnicode(std::string_view s);

// text, its ASCII letters lowered, equals lower (which holds no upper-case
// ASCII letter).
bool EqualsLowered(std::string_view text, std::string_view lower);
bool EndsWithLowered(std::string_view text, std::string_view lower_suffix);
bool ContainsLowered(std::string_view text, std::string_view lower_needle);

// Equal under Unicode simple case folding ("Safari" and "SAFARI"); invalid
// UTF-8 bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

// IDNA ToASCII with the plain Punycode profile: every label holding
// non-ASCII characters becomes "xn--" and its RFC 3492 encoding; no mapping,
// no validation. A label that is not valid UTF-8 is kept as it is.
std::string ToASCII(std::string_view name);

}  // namespace tarvok::rules::common::detail
