#include "adapter/provider/subscription_info.h"

#include <gtest/gtest.h>

#include <limits>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "log/log.h"

namespace tarvok::adapter::provider {
namespace {

TEST(SubscriptionInfo, HeaderTable) {
  struct Case {
    std::string header;
    SubscriptionInfo want;
  };
  const std::vector<Case> cases = {
      {"Upload=10; Download=20; Total=100; Expire=0", {10, 20, 100, 0}},
      {"upload=1.5e3;total=12.9", {1500, 0, 12, 0}},
      {"upload=abc;total=5", {0, 0, 5, 0}},
      {"foo=1;expire=99;bar", {0, 0, 0, 99}},
      {"total = 1 0", {0, 0, 10, 0}},               // every space goes first
      {"total=1;total=2", {0, 0, 2, 0}},            // the last value counts
      {"download=-3.9;upload=+7", {7, -3, 0, 0}},   // truncated toward zero
      {"total=1e30;upload=-1e30", {std::numeric_limits<int64_t>::min(), 0,
                                   std::numeric_limits<int64_t>::max(), 0}},
      {"upload=\t1", {0, 0, 0, 0}},                 // a tab is not removed
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSubscriptionInfo(c.header), c.want) << c.header;
}

TEST(SubscriptionInfo, BadValueWarns) {
  auto sub = *log::Subscribe();
  NewSubscriptionInfo("upload=abc;total=5");
  std::vector<std::string> lines;
  while (auto ev = sub.TryReceive()) lines.push_back(ev->payload);
  log::UnSubscribe(sub);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Provider] get subscription-userinfo: failed to parse value 'abc'");
}

TEST(SubscriptionInfo, ParseValue) {
  EXPECT_EQ(*detail::ParseValue("42"), 42);
  EXPECT_EQ(*detail::ParseValue("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*detail::ParseValue("9223372036854775808"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*detail::ParseValue("1e-400"), 0);
  EXPECT_EQ(*detail::ParseValue("nan"), 0);
  for (const char* bad : {"", "+-1", "1x", "0x10", " 1"}) {
    auto r = detail::ParseValue(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("failed to parse value '{}'", bad));
  }
}

TEST(SubscriptionInfo, Json) {
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(SubscriptionInfo{1, 2, 3, 4})),
            R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
}

}  // namespace
}  // namespace tarvok::adapter::provider
