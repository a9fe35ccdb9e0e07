#include "common/structure/fold.h"

namespace tarvok::common::structure::detail {
namespace {

char32_t FoldRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  switch (c) {
    case 0x212A: return U'k';    // Kelvin sign
    case 0x017F: return U's';    // long s
    case 0x212B: return 0x00E5;  // Angstrom sign
    case 0x00B5: return 0x03BC;  // micro sign
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x1E9E: return 0x00DF;  // capital sharp s
    case 0x0178: return 0x00FF;
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    default: break;
  }
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Latin Extended-A alternates upper (even) and lower (odd), with two runs
  // the other way round; the dotted and dotless i fold to nothing else.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c | 1;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c >= 0x38E && c <= 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return c | 1;
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

// The character at text[*i] (advancing *i); an invalid byte stands for
// itself, offset past the code points so it never equals a character.
char32_t NextRune(std::string_view text, size_t* i) {
  auto b = static_cast<unsigned char>(text[*i]);
  if (b < 0x80) {
    ++*i;
    return b;
  }
  size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || *i + n > text.size()) {
    ++*i;
    return 0x110000 + b;
  }
  char32_t c = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(text[*i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++*i;
      return 0x110000 + b;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  *i += n;
  return c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    char32_t ra = NextRune(a, &i);
    char32_t rb = NextRune(b, &j);
    if (ra != rb && (ra >= 0x110000 || rb >= 0x110000 || FoldRune(ra) != FoldRune(rb))) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

}  // namespace tarvok::common::structure::detail
