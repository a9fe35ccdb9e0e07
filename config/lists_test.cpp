/*
 * Checks that domain and IP lists can mix rule-set references with literal entries, and that a
 * domain set with nothing in it matches nothing. A new provider table is built for each parse, and
 * the resulting matchers are probed by index, which also pins one matcher per item in input order.
 */
#include "config/lists.h"

#include <gtest/gtest.h>

#include "rules/provider/provider.h"

namespace tarvok::config {
namespace {

namespace netip = lib::netip;
using constant::provider::RuleBehavior;

// One provider holds domains and the other an address range, so the same table serves both the
// matching cases and the type mismatch.
RuleProviderTable Providers() {
  RuleProviderTable t;
  t["ads"] = rules::provider::NewInlineProvider("ads", RuleBehavior::kDomain, {"+.ads.example"}, nullptr);
  t["lan"] = rules::provider::NewInlineProvider("lan", RuleBehavior::kIPCIDR, {"192.168.0.0/16"}, nullptr);
  return t;
}

TEST(Lists, RuleSetItemsMatchThroughTheirProviders) {
  auto domains = ParseDomain({"rule-set:ads", "plain.example"}, nullptr, "t", Providers());
  ASSERT_TRUE(domains) << domains.error().Message();
  ASSERT_EQ(domains->size(), 2u);
  EXPECT_TRUE((*domains)[0]->MatchDomain("x.ads.example"));
  EXPECT_FALSE((*domains)[0]->MatchDomain("plain.example"));
  // A plain entry ignores letter case but does not cover subdomains.
  EXPECT_TRUE((*domains)[1]->MatchDomain("PLAIN.example"));
  EXPECT_FALSE((*domains)[1]->MatchDomain("x.plain.example"));

  auto ips = ParseIPCIDR({"RULE-SET:lan", "10.0.0.0/8"}, nullptr, "t", Providers());
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_EQ(ips->size(), 2u);
  EXPECT_TRUE((*ips)[0]->MatchIp(netip::MustParseAddr("192.168.7.7")));
  // The IPv4-mapped IPv6 form must match the IPv4 range too.
  EXPECT_TRUE((*ips)[0]->MatchIp(netip::MustParseAddr("::ffff:192.168.7.7")));
  EXPECT_FALSE((*ips)[0]->MatchIp(netip::MustParseAddr("10.0.0.1")));
  EXPECT_TRUE((*ips)[1]->MatchIp(netip::MustParseAddr("10.0.0.1")));

  auto wrong = ParseIPCIDR({"rule-set:ads"}, nullptr, "t", Providers());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "rule provider type error, except ipcidr,actual Domain");
}

TEST(Lists, DomainSetOfAnEmptyOrAbsentTrieMatchesNothing) {
  EXPECT_FALSE(NewDomainSet(nullptr)->MatchDomain("a.example"));
  EXPECT_FALSE(NewDomainSet(std::make_shared<DomainTrie>())->MatchDomain("a.example"));
}

}  // namespace
}  // namespace tarvok::config
