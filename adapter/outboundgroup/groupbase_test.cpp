/*
 * Checks how a group builds its member list, runs its latency test and turns dial failures into
 * health checks, using fake members and providers that record what is done to them. The list and
 * latency tests build a bare GroupBase; the accounting tests dial through finished group kinds,
 * since the counting is protected. Health checks run as tasks beside the dial that starts them, so
 * a test waits with Eventually for a check it expects and settles the worker before asserting that
 * none came.
 */
#include "adapter/outboundgroup/groupbase.h"

#include <gtest/gtest.h>

#include "adapter/outbound/base.h"
#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/testing.h"
#include "adapter/outboundgroup/urltest.h"
#include "common/net/testing.h"

namespace tarvok::adapter::outboundgroup {
namespace {

using common::net::testing::Await;
using common::net::testing::Worker;
using constant::provider::VehicleType;
using testing::Eventually;
using testing::FakeMember;
using testing::FakeProvider;

std::shared_ptr<FakeMember> M(std::string name,
                              constant::AdapterType t = constant::AdapterType::kSocks5) {
  return std::make_shared<FakeMember>(std::move(name), nullptr, t);
}

std::vector<ProxyPtr> Ms(std::initializer_list<const char*> names) {
  std::vector<ProxyPtr> out;
  for (const char* n : names) out.push_back(M(n));
  return out;
}

std::vector<std::string> NamesOf(const MembersPtr& ms) {
  std::vector<std::string> out;
  for (const auto& p : *ms) out.push_back(p->Name());
  return out;
}

std::shared_ptr<GroupBase> Group(GroupBaseOption opt) { return std::make_shared<GroupBase>(opt); }

TEST(GroupBaseMembers, FiltersExclusionsAndOrder) {
  struct Case {
    const char* what;
    std::string filter, exclude, types;
    std::vector<std::vector<ProxyPtr>> providers;  // the first may be the group's own
    bool first_is_own;
    std::vector<std::string> want;
  };
  auto hk1 = M("hk-1"), us1 = M("us-1"), hk2 = M("hk-2"), jp1 = M("jp-1");
  auto sel = M("pick", constant::AdapterType::kSelector);
  auto direct = M("plain", constant::AdapterType::kDirect);
  // An empty pattern matches every name, so "hk`" lists hk-1 first and then the rest, without
  // repeating hk-1. In the last row the hk pass takes hk-1 from the first provider and hk-2 from
  // the second, where hk-1 is a duplicate; the jp pass adds jp-1, and us-1 matches neither pattern
  // and is left out.
  const Case cases[] = {
      {"no filter keeps provider order", "", "", "", {{us1, hk1}, {jp1}}, false,
       {"us-1", "hk-1", "jp-1"}},
      {"two patterns: pattern first, member second", "hk`us", "", "", {{us1, hk1, hk2}}, false,
       {"hk-1", "hk-2", "us-1"}},
      {"a trailing backtick keeps every member", "hk`", "", "", {{us1, hk1}}, false,
       {"hk-1", "us-1"}},
      {"the own provider is not filtered", "hk", "", "", {{us1, hk1}}, true, {"us-1", "hk-1"}},
      {"but exclusions apply to it", "hk", "us", "selector", {{us1, hk1, sel}}, true, {"hk-1"}},
      {"exclude-type ignores case", "", "", "direct|SOCKS5", {{direct, sel, hk1}}, false,
       {"pick"}},
      {"spaces around the bar match no type", "", "", "Direct | Selector", {{direct, sel}},
       false, {"plain", "pick"}},
      {"across providers by pattern, each name once", "hk`jp", "", "",
       {{jp1, hk1}, {hk2, hk1, us1}}, false, {"hk-1", "hk-2", "jp-1"}},
  };
  for (const auto& c : cases) {
    GroupBaseOption opt{.Name = "g", .Filter = c.filter, .ExcludeFilter = c.exclude,
                        .ExcludeType = c.types};
    for (size_t i = 0; i < c.providers.size(); ++i) {
      // kCompatible marks the provider as the group's own, whose members skip the include filter.
      auto vt = (i == 0 && c.first_is_own) ? VehicleType::kCompatible : VehicleType::kFile;
      opt.Providers.push_back(std::make_shared<FakeProvider>("p", c.providers[i], vt));
    }
    EXPECT_EQ(NamesOf(Group(opt)->GetProxies(false)), c.want) << c.what;
  }
}

TEST(GroupBaseMembers, CacheFollowsProviderVersionsAndCompatibleStandsIn) {
  auto pd = std::make_shared<FakeProvider>("p", Ms({"a", "b"}));
  // The exclusion lets a provider that still has members yield an empty list further down: x1 and
  // x2 both match it.
  auto g = Group({.Name = "g", .ExcludeFilter = "x", .Providers = {pd}});
  auto first = g->GetProxies(false);
  // Compares the pointers, so a list rebuilt with equal names would fail here.
  EXPECT_EQ(g->GetProxies(false), first) << "same versions: the cached list itself";
  EXPECT_EQ(pd->touches, 0);
  (void)g->GetProxies(true);
  EXPECT_EQ(pd->touches, 1);

  pd->SetProxies(Ms({"x1", "x2"}));
  EXPECT_EQ(NamesOf(g->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
  pd->SetProxies(Ms({"c"}));
  EXPECT_EQ(NamesOf(g->GetProxies(false)), std::vector<std::string>{"c"})
      << "the stand-in is not cached";
}

TEST(GroupBaseURLTest, TestsEveryMemberAndFailsWhenNoneAnswers) {
  Worker w;
  auto a = M("a"), b = M("b");
  b->alive = false;
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b});
  auto g = Group({.Name = "g", .Providers = {pd}});
  auto r = Await(w.ex(), g->URLTest({}, "http://t.test/", {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::map<std::string, uint16_t>{{"a", 100}}));
  a->alive = false;
  auto none = Await(w.ex(), g->URLTest({}, "http://t.test/", {}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "get delay: all proxies timeout");
}

// The failure accounting, seen through a fallback group whose one member
// fails its dials: health checks of the provider are what it starts.
struct Failing {
  // Declared first and so destroyed last: the group, provider and member are let go while the
  // executor still exists.
  Worker w;
  std::shared_ptr<FakeMember> member = M("m");
  std::shared_ptr<FakeProvider> pd =
      std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{member});
  std::shared_ptr<Fallback> g;

  // The counting window is the group's TestTimeout, which window_ms sets; the default of a minute
  // is too long to run out during a test.
  explicit Failing(int64_t threshold, int64_t window_ms = 60'000,
                   std::string error = "dial failed") {
    member->fail_with = std::move(error);
    GroupCommonOption o;
    o.Name = "g";
    o.MaxFailedTimes = threshold;
    o.TestTimeout = window_ms;
    g = NewFallback(o, {pd});
  }
  void Dial(int n = 1) {
    for (int i = 0; i < n; ++i) {
      auto m = std::make_shared<constant::Metadata>();
      EXPECT_FALSE(Await(w.ex(), g->DialContext({}, m)).has_value());
    }
  }
  // Lets every task spawned so far run.
  void Settle() { Await(w.ex(), []() -> boost::asio::awaitable<void> { co_return; }()); }
};

TEST(GroupBaseFailures, ThresholdWithinTheWindowStartsOneCheck) {
  Failing f(3);
  f.Dial(2);
  f.Settle();
  EXPECT_EQ(f.pd->checks, 0);
  f.Dial(1);
  ASSERT_TRUE(Eventually([&] { return f.pd->checks == 1; }));
  // Gives the check's task its turn to finish; failures arriving while it still ran would be held
  // back instead of opening a new window.
  f.Settle();
  f.Dial(2);  // the check closed the window: two more do not reach three
  f.Settle();
  EXPECT_EQ(f.pd->checks, 1);
}

TEST(GroupBaseFailures, AnExpiredWindowResetsTheCount) {
  // The window is 20 ms and the sleep 60 ms. If the count outlived the window, the second dial
  // would reach the threshold of two and start a check.
  Failing f(2, 20);
  f.Dial(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  f.Dial(1);  // finds the window expired: count 0, not counted
  f.Dial(1);  // first of a new window
  f.Settle();
  EXPECT_EQ(f.pd->checks, 0);
}

TEST(GroupBaseFailures, RefusedConnectionChecksAtOnceUncounted) {
  // The text marks a refused connection, which starts a check after one failure although the
  // threshold is two.
  Failing f(2, 60'000, "dial tcp 127.0.0.1:1: connection refused");
  f.Dial(1);
  ASSERT_TRUE(Eventually([&] { return f.pd->checks == 1; }));
  f.Settle();
  f.member->fail_with = "dial failed";
  // One ordinary failure makes the count one. Had the refused dial counted as well, this would be
  // the second and start another check.
  f.Dial(1);
  f.Settle();
  EXPECT_EQ(f.pd->checks, 1) << "the refused failure did not count";
}

TEST(GroupBaseFailures, BuiltinsAndUnsupportedNeverCount) {
  for (auto type : {constant::AdapterType::kDirect, constant::AdapterType::kReject}) {
    // With a threshold of one, a single counted failure would show up as a check.
    Failing f(1);
    auto builtin = M("b", type);
    builtin->fail_with = "dial failed";
    f.pd->SetProxies({builtin});
    f.Dial(3);
    f.Settle();
    EXPECT_EQ(f.pd->checks, 0) << constant::String(type);
  }
  // The base's "no support" is recognised by identity, also when wrapped; a
  // look-alike text counts.
  Failing f(1);
  // Wrapping changes the text but keeps the sentinel inside, which is what the accounting looks
  // for.
  f.member->fail_error = Errorf("hop: {}", outbound::ErrNoSupport());
  f.Dial(3);
  f.Settle();
  EXPECT_EQ(f.pd->checks, 0);
  f.member->fail_error = Error();
  f.member->fail_with = "no support";
  f.Dial(2);
  ASSERT_TRUE(Eventually([&] { return f.pd->checks == 1; }));
}

TEST(GroupBaseFailures, FailuresDuringACheckCoalesce) {
  Failing f(2);
  // The held check cannot finish, which keeps the group in its testing state while more dials
  // fail.
  f.pd->Hold();
  f.Dial(2);
  ASSERT_TRUE(Eventually([&] { return f.pd->checks == 1; }));
  // An outage: many more failures while the check is stuck.
  f.Dial(200);
  f.Settle();
  // At a threshold of two, 200 failures would be enough for 100 checks if each pair started its
  // own.
  EXPECT_EQ(f.pd->checks, 1) << "no second check while one runs";
  f.pd->Release();
  // The held-back failures count again after the check: one more check, not
  // one per failure.
  ASSERT_TRUE(Eventually([&] { return f.pd->checks == 2; }));
  // Gives a surplus third check time to appear before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.Settle();
  EXPECT_EQ(f.pd->checks, 2);
  EXPECT_EQ(f.pd->max_in_flight, 1);
}

TEST(GroupBaseFailures, FirstWriteOutcomeOfAnEarlyConnection) {
  Failing f(2);
  // The dial itself must succeed here; the member then fails when the first write completes the
  // handshake.
  f.member->fail_with.clear();
  f.member->handshake_pending = true;
  f.member->handshake_fails = true;
  for (int i = 0; i < 2; ++i) {
    auto c = Await(f.w.ex(), f.g->DialContext({}, std::make_shared<constant::Metadata>()));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"m", "g"}));
    std::byte one{1};
    EXPECT_FALSE(Await(f.w.ex(), (*c)->Write(std::span(&one, 1))).has_value());
  }
  // No dial failed, so both counted failures came from the writes, which together reach the
  // threshold of two.
  ASSERT_TRUE(Eventually([&] { return f.pd->checks == 1; }));
}

TEST(GroupBaseFailures, UdpFailuresCountOnlyInTheURLTestGroup) {
  Worker w;
  auto member = M("m");
  member->fail_with = "udp refused by policy";
  // Both groups use the same member but have a provider each, so the check counts tell which group
  // started one.
  auto fb_pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{member});
  auto ut_pd = std::make_shared<FakeProvider>("q", std::vector<ProxyPtr>{member});
  GroupCommonOption o;
  o.Name = "g";
  o.MaxFailedTimes = 2;
  auto fb = NewFallback(o, {fb_pd});
  auto ut = NewURLTest(o, {ut_pd});
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    EXPECT_FALSE(Await(w.ex(), fb->ListenPacketContext({}, m)).has_value());
    EXPECT_FALSE(Await(w.ex(), ut->ListenPacketContext({}, m)).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return ut_pd->checks == 1; }));
  EXPECT_EQ(fb_pd->checks, 0);
}

TEST(GroupBaseDetail, SplitKeepsEmptyParts) {
  // Three separators give four parts, and an empty text gives one empty part, not none. A filter's
  // trailing backtick thus yields the empty pattern that keeps every member.
  EXPECT_EQ(detail::Split("a``b`", '`'), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(detail::Split("", '|'), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace tarvok::adapter::outboundgroup
