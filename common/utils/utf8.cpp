/*
 * Decodes UTF-8 one character at a time and builds trimming and lower-casing on that. DecodeUTF8
 * reports a malformed sequence as one byte that is not valid; trimming stops there, while
 * lower-casing copies the byte unchanged. AppendLowerChar takes the decoder's results as
 * arguments, so DecodeUTF8 must run first for the same position.
 */
#include "common/utils/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace tarvok::common::utils {

namespace {

// The C library's Unicode case tables; null when the C.UTF-8 locale is
// missing, and then only ASCII letters change.
locale_t UnicodeCType() {
  // Made once and never freed. newlocale builds a separate object, so the locale of the process
  // stays as it is.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// i must be less than s.size(), as the first byte is read without a check. valid may be null, len
// may not.
uint32_t DecodeUTF8(std::string_view s, size_t i, size_t* len, bool* valid) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  *len = 1;
  if (valid) *valid = true;
  if (b0 < 0x80) return b0;
  if (valid) *valid = false;
  const int need = (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : 0;
  if (need == 0) return b0;
  // The mask drops the length bits of the lead byte: for 0xC3 0xA9, need is 1, 0xC3 & 0x1F is 3,
  // and (3 << 6) | 0x29 gives 0xE9.
  uint32_t cp = b0 & (0x3F >> need);
  for (int k = 1; k <= need; ++k) {
    const size_t at = i + static_cast<size_t>(k);
    if (at >= s.size()) return b0;
    const auto b = static_cast<uint8_t>(s[at]);
    if ((b & 0xC0) != 0x80) return b0;
    cp = (cp << 6) | (b & 0x3F);
  }
  *len = static_cast<size_t>(need) + 1;
  if (valid) *valid = true;
  return cp;
}

// s must not be empty, or size() - 1 wraps. Three steps back suffice, as a sequence has at most
// four bytes.
size_t LastUTF8Start(std::string_view s) {
  size_t i = s.size() - 1;
  for (int back = 0; back < 3 && i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80; ++back) --i;
  return i;
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len = 1;
    bool valid = true;
    const uint32_t cp = DecodeUTF8(s, 0, &len, &valid);
    if (!valid || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // For "a\x80" this steps back to the "a", whose length of 1 does not reach the end, so the
    // stray byte stops the trimming.
    const size_t start = LastUTF8Start(s);
    size_t len = 1;
    bool valid = true;
    const uint32_t cp = DecodeUTF8(s, start, &len, &valid);
    // A cut-off sequence at the end decodes short of the end: not a space.
    if (!valid || start + len != s.size() || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

void AppendLowerChar(std::string& out, std::string_view s, size_t i, size_t len, uint32_t cp, bool valid) {
  // A malformed byte arrives as its own value, which is at least 0x80, so it cannot be taken for
  // an ASCII letter here.
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
    return;
  }
  if (!valid) {
    out.append(s.substr(i, len));
    return;
  }
  if (cp == 0x130) {  // the one unconditional mapping to two characters
    out.append("i\xCC\x87");
    return;
  }
  const locale_t l = UnicodeCType();
  const uint32_t lower = l ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), l)) : cp;
  if (lower == cp) {
    out.append(s.substr(i, len));
  } else {
    AppendUTF8(out, lower);
  }
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  // Only a first guess: U+0130 takes two bytes in and three out, so the result can outgrow s.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool valid = true;
    const uint32_t cp = DecodeUTF8(s, i, &len, &valid);
    AppendLowerChar(out, s, i, len, cp, valid);
    i += len;
  }
  return out;
}

}  // namespace tarvok::common::utils
