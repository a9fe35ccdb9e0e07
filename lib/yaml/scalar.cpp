/*
 * Turns the text of a plain scalar into null, a bool, a number or, when nothing else fits, the
 * text itself. ResolvePlain tries the fixed words first, then ParseInt, then ParseFloat, and last
 * a decimal integer too long for 64 bits. The two parsers keep no state and answer nullopt for a
 * text that is not theirs, so they can also be called singly for a tagged scalar. A form added or
 * dropped here also changes which strings the writer has to quote.
 */
#include "lib/yaml/scalar.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace tarvok::lib::yaml::detail {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 lies above every base used here, so ParseDigits refuses a foreign character by the same
  // test that refuses an 8 in octal.
  return 99;
}

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

// Digits of base with single underscores between two digits; the magnitude
// in *out. False on bad syntax or when it exceeds 64 bits.
bool ParseDigits(std::string_view digits, int base, uint64_t* out) {
  // A bare prefix such as 0x arrives here with no digits left and is no integer.
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (c == '_') {
      if (i == 0 || i + 1 == digits.size() || digits[i - 1] == '_') return false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return false;
    // Tested before multiplying, because unsigned overflow would wrap unnoticed. In base 10 with v
    // at 1844674407370955161, a digit 5 gives the largest 64-bit value and passes, while a 6 is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

// Copies text without the underscores that sit between two decimal digits;
// false when an underscore sits anywhere else.
bool StripUnderscores(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out->push_back(text[i]);
      continue;
    }
    // So 1_000.5 becomes 1000.5, while 1_.5 and 1__0.5 are refused.
    if (i == 0 || i + 1 == text.size() || !IsDecimal(text[i - 1]) || !IsDecimal(text[i + 1])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<boost::json::value> ParseInt(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !IsDecimal(t[0])) return std::nullopt;
  int base = 10;
  std::string_view digits = t;
  if (t.size() >= 2 && t[0] == '0') {
    switch (t[1]) {
      case 'x': case 'X': base = 16; digits.remove_prefix(2); break;
      case 'o': case 'O': base = 8; digits.remove_prefix(2); break;
      case 'b': case 'B': base = 2; digits.remove_prefix(2); break;
      // 017 reads as 15, but 019 as 19.
      default:
        // The 1.1 octal form; a stray 8 or 9 makes it an ordinary decimal.
        base = digits.find_first_of("89") == std::string_view::npos ? 8 : 10;
    }
  }
  uint64_t mag = 0;
  if (!ParseDigits(digits, base, &mag)) return std::nullopt;
  constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further: the magnitude 9223372036854775808 is allowed, but it
    // does not fit an int64 before negation, so the minimum is returned directly.
    if (mag > kMaxSigned + 1) return std::nullopt;
    return boost::json::value(mag == kMaxSigned + 1 ? std::numeric_limits<int64_t>::min()
                                                    : -static_cast<int64_t>(mag));
  }
  if (mag > kMaxSigned) return boost::json::value(mag);
  return boost::json::value(static_cast<int64_t>(mag));
}

std::optional<double> ParseFloat(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  bool signed_text = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    signed_text = true;
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    // .inf may carry a sign, but +.nan and -.nan are not numbers.
    if (signed_text) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  // [0-9]+ ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )?  or  . [0-9]+ ( exponent )?
  size_t i = 0;
  // Advances the shared i and counts underscores as digits; StripUnderscores settles later whether
  // they are well placed.
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && (IsDecimal(t[i]) || t[i] == '_')) ++i;
    return i - start;
  };
  size_t int_digits = digits();
  bool fraction = false;
  size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    fraction = true;
    ++i;
    frac_digits = digits();
  }
  // A lone point, or .e5, has no digits to make a number of.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  bool exponent = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t start = i;
    while (i < t.size() && IsDecimal(t[i])) ++i;
    if (i == start) return std::nullopt;
  }
  // Refuses a leftover tail as in 1.2.3, and a bare 12, which belongs to ParseInt.
  if (i != t.size() || (!fraction && !exponent)) return std::nullopt;
  std::string clean;
  if (!StripUnderscores(t, &clean)) return std::nullopt;
  // strtod reads "1." and ".5" as wanted; the process keeps the C locale.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  // The sign was cut off before strtod ran, so it is put back here; -0.0 keeps its sign.
  return negative ? -v : v;
}

boost::json::value ResolvePlain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  char c = text[0];
  if (IsDecimal(c) || c == '+' || c == '-' || c == '.') {
    if (auto i = ParseInt(text)) return *i;
    if (auto f = ParseFloat(text)) return *f;
    // Integers beyond 64 bits still read as numbers, like in JSON.
    std::string clean;
    std::string_view digits = text;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    // 18446744073709551616, one past the uint64 range, gets here and becomes the nearest double.
    if (!digits.empty() && digits.find_first_not_of("0123456789_") == std::string_view::npos &&
        StripUnderscores(text, &clean)) {
      return std::strtod(clean.c_str(), nullptr);
    }
  }
  // Texts that only begin like a number, such as 12ab or a single -, end here.
  return boost::json::string(text);
}

}  // namespace tarvok::lib::yaml::detail
