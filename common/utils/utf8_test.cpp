#include "common/utils/utf8.h"

#include <gtest/gtest.h>

namespace tarvok::common::utils {
namespace {

// A byte that only looks like part of a space (a lone continuation byte, a
// cut-off sequence) is text, not white space.
TEST(Utf8, TrimTakesWholeSpacesOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t\r\nx\v\f ", "x"},
      {"\u3000\u2003x\u00a0\u0085\u2029", "x"},
      {"\x85x\x85", "\x85x\x85"},
      {"x\xc2", "x\xc2"},
      {"\xe3\x80x", "\xe3\x80x"},
      {"\u200bx", "\u200bx"},  // ZERO WIDTH SPACE is not white space
      {"\u3000", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.out) << c.in;
}

TEST(Utf8, LowerCaseKeepsMalformedBytes) {
  EXPECT_EQ(ToLowerUnicode("ABC\u00c4\u0130\u212a"), "abc\u00e4i\u0307k");
  EXPECT_EQ(ToLowerUnicode("A\xc4Z"), "a\xc4z") << "a lone lead byte is not \u00c4";
  EXPECT_EQ(ToLowerUnicode("\xff\xfe"), "\xff\xfe");
}

}  // namespace
}  // namespace tarvok::common::utils
