/*
 * Pins down the parsing rules and the exact text produced, with empty input tried in both
 * directions.
 */
#include "transport/anytls/util/string_map.h"

#include <gtest/gtest.h>

namespace tarvok::transport::anytls::util {
namespace {

TEST(StringMap, SplitsAtFirstEqualsKeepsLastAndTrimsNothing) {
  // The final line feed leaves an empty last line, which has no "=" and adds nothing, while
  // "=empty" is kept under an empty key.
  auto m = StringMapFromBytes("a=1\nnoequals\nb=x=y\na=2\nc=3\r\n=empty\n");
  StringMap want{{"a", "2"}, {"b", "x=y"}, {"c", "3\r"}, {"", "empty"}};
  EXPECT_EQ(m, want);
  EXPECT_TRUE(StringMapFromBytes("").empty());
  EXPECT_TRUE(StringMapFromBytes("\n\nabc").empty());
}

TEST(StringMap, ToBytesRoundTripsWithoutTrailingLineFeed) {
  StringMap m{{"v", "2"}, {"client", "tarvok/1.10.0"}};
  std::string text = ToBytes(m);
  EXPECT_EQ(text, "client=tarvok/1.10.0\nv=2");
  EXPECT_EQ(StringMapFromBytes(text), m);
  EXPECT_EQ(ToBytes({}), "");
}

}  // namespace
}  // namespace tarvok::transport::anytls::util
