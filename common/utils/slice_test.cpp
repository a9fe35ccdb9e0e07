/*
 * Checks the list helpers, the JSON-to-text conversion, the byte views and the white-space
 * splitter on small literal inputs. The tests share no state, but the first one reverses its list
 * in place, so the order of its steps matters.
 */
#include "common/utils/slice.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace tarvok::common::utils {
namespace {

TEST(ListHelpers, MapFilterReverseEmptyOr) {
  std::optional<std::vector<int>> absent;
  EXPECT_FALSE(Map(absent, [](int v) { return v * 2; }).has_value());
  std::optional<std::vector<int>> some = std::vector<int>{1, 2};
  EXPECT_EQ(*Map(some, [](int v) { return std::to_string(v); }),
            (std::vector<std::string>{"1", "2"}));

  std::vector<int> list{1, 2, 3, 4};
  EXPECT_EQ(Filter(list, [](int v) { return v % 2 == 0; }), (std::vector<int>{2, 4}));
  EXPECT_TRUE(Filter(list, [](int) { return false; }).empty());

  std::vector<int> one{7};
  EXPECT_EQ(Reverse(one), (std::vector<int>{7}));
  EXPECT_EQ(Reverse(list), (std::vector<int>{4, 3, 2, 1}));
  std::string domain = "moc.elpmaxe";
  EXPECT_EQ(Reverse(domain), "example.com");

  EXPECT_EQ(EmptyOr<std::string>("", "default"), "default");
  EXPECT_EQ(EmptyOr<std::string>("host", "default"), "host");
  // 0 is the empty value of int, so a 0 that was meant is replaced too.
  EXPECT_EQ(EmptyOr(0, 5), 5);
}

TEST(ListHelpers, ToStringSlice) {
  auto list = ToStringSlice(boost::json::parse(R"(["a", 1, -2, true, 1.5, ["b", 3], null])"));
  ASSERT_TRUE(list);
  // The outer array gives one text per element, while the nested ["b", 3] becomes the single text
  // "[b 3]".
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "1", "-2", "true", "1.5", "[b 3]", "<nil>"}));
  auto single = ToStringSlice(boost::json::parse(R"("8.8.8.8")"));
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (std::vector<std::string>{"8.8.8.8"}));
  // A number, null, object or boolean is refused at the top level, though the same kinds are
  // accepted inside an array.
  for (const char* bad : {"1", "null", "{\"a\":1}", "true"}) {
    auto r = ToStringSlice(boost::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "value format error, must be string or array");
  }
}

TEST(ListHelpers, ByteViewsShareMemory) {
  std::string s = "token";
  auto bytes = ImmutableBytesFromString(s);
  // Cast to void pointers, as the two views have different element types and only the address
  // counts here.
  EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(s.data()));
  EXPECT_EQ(StringFromImmutableBytes(bytes), "token");
}

}  // namespace
}  // namespace tarvok::common::utils

namespace tarvok::common::utils {
namespace {

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \t\r\n"), V{});
  EXPECT_EQ(Fields("nameserver 192.0.2.1"), (V{"nameserver", "192.0.2.1"}));
  // \v\f counts as one run, and the outer white space gives no empty pieces.
  EXPECT_EQ(Fields("\t a\v\fb  c\r\n"), (V{"a", "b", "c"}));
}

}  // namespace
}  // namespace tarvok::common::utils
