/*
 * Lowers, compares and searches text, by ASCII letters or by Unicode code points, and turns name
 * labels into Punycode. The Unicode functions decode one UTF-8 sequence at a time and advance by
 * its length; where decoding fails, lowering and folding fall back to a single raw byte, while a
 * label is kept whole. The comparisons against lowered text convert their first argument only, so
 * the caller must lower the second. The one piece of shared state is a locale handle, created on
 * first use.
 */
#include "rules/common/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

namespace tarvok::rules::common::detail {
namespace {

// Full Unicode case tables regardless of the process locale; the C.UTF-8
// locale is built into the C library.
locale_t UnicodeLocale() {
  // Initialised once, even with threads racing here. A failed newlocale leaves null for good, and
  // non-ASCII code points then stay unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

uint32_t LowerRune(uint32_t r) {
  if (r < 0x80) return static_cast<uint32_t>(LowerAscii(static_cast<char>(r)));
  locale_t loc = UnicodeLocale();
  if (!loc) return r;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// U+017F, the long s, goes up to "S" and down to "s", which is also what the ASCII shortcut gives
// for "S".
uint32_t FoldRune(uint32_t r) {
  if (r < 0x80) return static_cast<uint32_t>(LowerAscii(static_cast<char>(r)));
  locale_t loc = UnicodeLocale();
  if (!loc) return r;
  // Through upper case first so that letters with several lower forms (the
  // final sigma, the long s) meet.
  return static_cast<uint32_t>(
      towlower_l(towupper_l(static_cast<wint_t>(r), loc), loc));
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 for an invalid
// one (the caller then takes the single byte).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  // The smallest value that needs n bytes. The bytes C0 80 decode to 0, below 0x80, and are
  // refused as an overlong form.
  uint32_t min;
  if ((c & 0xe0) == 0xc0) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

// U+00E9 becomes C3 A9: 0xe9 >> 6 is 3, and its low six bits are 0x29.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// RFC 3492 section 6.1.
uint32_t Adapt(uint32_t delta, uint32_t points, bool first) {
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char Digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The RFC 3492 encoding of one label's code points; false on overflow.
bool Punycode(const std::vector<uint32_t>& input, std::string& out) {
  // For "bücher" the ASCII part gives "bcher-". Then step is (252 - 128) * 6 = 744, the "b" before
  // the "ü" makes delta 745, and its digits come out as "kva".
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26;
  uint32_t n = 0x80, delta = 0, bias = 72;
  size_t basic = 0;
  for (uint32_t r : input) {
    if (r < 0x80) {
      out += static_cast<char>(r);
      ++basic;
    }
  }
  // Counts the code points already written; h + 1 is the number of places where the next one can
  // go.
  size_t h = basic;
  if (basic > 0) out += '-';
  while (h < input.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t r : input) {
      if (r >= n && r < m) m = r;
    }
    // Widened to 64 bits so that the product cannot wrap before it is compared with UINT32_MAX.
    uint64_t step = static_cast<uint64_t>(m - n) * (h + 1);
    if (delta + step > UINT32_MAX) return false;
    delta += static_cast<uint32_t>(step);
    n = m;
    for (uint32_t r : input) {
      if (r < n && ++delta == 0) return false;
      if (r != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        // The threshold is k - bias held within 1 to 26: with bias 72, k = 72 gives 1 and k = 108
        // gives 26.
        uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out += Digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += Digit(q);
      bias = Adapt(delta, static_cast<uint32_t>(h + 1), h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return true;
}

std::string LabelToASCII(std::string_view label) {
  bool ascii = true;
  for (char c : label) {
    if (static_cast<uint8_t>(c) >= 0x80) ascii = false;
  }
  if (ascii) return std::string(label);
  std::vector<uint32_t> runes;
  for (size_t i = 0; i < label.size();) {
    uint32_t r;
    size_t n = DecodeRune(label, i, r);
    // One invalid byte gives up the whole label, since Punycode needs code points throughout.
    if (n == 0) return std::string(label);
    runes.push_back(r);
    i += n;
  }
  std::string out = "xn--";
  if (!Punycode(runes, out)) return std::string(label);
  return out;
}

}  // namespace

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  // Only an estimate: lowering can change the byte length, as with the three-byte Kelvin sign
  // U+212A, which becomes "k".
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    AppendRune(out, LowerRune(r));
    i += n;
  }
  return out;
}

bool EqualsLowered(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (LowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

bool EndsWithLowered(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  return EqualsLowered(text.substr(text.size() - lower_suffix.size()), lower_suffix);
}

bool ContainsLowered(std::string_view text, std::string_view lower_needle) {
  // Has to precede the read of lower_needle[0].
  if (lower_needle.empty()) return true;
  if (text.size() < lower_needle.size()) return false;
  const char first = lower_needle[0];
  for (size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    if (LowerAscii(text[i]) != first) continue;
    if (EqualsLowered(text.substr(i, lower_needle.size()), lower_needle)) return true;
  }
  return false;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Two positions, because equal letters may differ in length: "k" takes one byte and U+212A
  // three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ra, rb;
    size_t na = DecodeRune(a, i, ra);
    size_t nb = DecodeRune(b, j, rb);
    if (na == 0 || nb == 0) {
      // Invalid bytes only equal the same invalid bytes.
      if (na != nb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (ra != rb && FoldRune(ra) != FoldRune(rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

std::string ToASCII(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (true) {
    // A trailing dot leaves start at the end of name, where substr yields an empty label, so
    // "a.com." keeps its dot.
    size_t dot = name.find('.', start);
    out += LabelToASCII(name.substr(start, dot == std::string_view::npos ? name.npos : dot - start));
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace tarvok::rules::common::detail
