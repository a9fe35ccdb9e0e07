/*
 * Tests the load-balance group on pools of fake members whose liveness can be switched. Picks
 * through the group use Unwrap, which runs the strategy without dialling, while key building and
 * the jump hash are called directly. Sticky sessions are also run on a scripted clock, since their
 * draws depend on the time. The last test dials and compares the connection's chain with a
 * separate pick.
 */
#include "adapter/outboundgroup/loadbalance.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "adapter/outboundgroup/testing.h"
#include "common/net/testing.h"

namespace tarvok::adapter::outboundgroup {
namespace {

using common::net::testing::Await;
using common::net::testing::Worker;
using testing::FakeMember;
using testing::FakeProvider;

struct Pool {
  std::vector<std::shared_ptr<FakeMember>> members;
  std::shared_ptr<FakeProvider> pd;
  explicit Pool(int n) {
    std::vector<ProxyPtr> ps;
    for (int i = 0; i < n; ++i) {
      // One-letter names let a round-robin run be read as a string and let first[0] - 'A' turn a
      // name back into its index; past Z the names grow longer.
      std::string name = i < 26 ? std::string(1, static_cast<char>('A' + i)) : "m" + std::to_string(i);
      members.push_back(std::make_shared<FakeMember>(std::move(name)));
      ps.push_back(members.back());
    }
    pd = std::make_shared<FakeProvider>("p", ps);
  }
};

std::shared_ptr<LoadBalance> Make(Pool& p, std::string strategy) {
  GroupCommonOption o;
  o.Name = "lb";
  o.URL = "http://check.test/";
  auto g = NewLoadBalance(o, {p.pd}, std::move(strategy));
  EXPECT_TRUE(g.has_value());
  return *g;
}

constant::Metadata Dest(std::string host, std::string src = "10.0.0.1", std::string dst = "") {
  constant::Metadata m;
  m.Host = std::move(host);
  m.SrcIP = lib::netip::MustParseAddr(src);
  // Left unset, the destination IP stays invalid, so an empty host gives the empty key.
  if (!dst.empty()) m.DstIP = lib::netip::MustParseAddr(dst);
  m.DstPort = 443;
  return m;
}

std::string Pick(LoadBalance& g, const constant::Metadata& m, bool touch = true) {
  return g.Unwrap(m, touch)->Name();
}

TEST(LoadBalanceKey, RegistrableDomainIpAsWrittenAndEmpty) {
  struct Case {
    std::string host, dst, key;
  };
  // "co.uk" is a public suffix of two labels, so the key there keeps three: example.co.uk.
  const Case cases[] = {
      {"a.b.example.com", "", "example.com"},
      {"www.shop.example.co.uk", "", "example.co.uk"},
      {"10.1.2.3", "", "10.1.2.3"},
      {"::1", "", "::1"},
      {"", "192.0.2.7", "192.0.2.7"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto m = Dest(c.host, "10.0.0.1", c.dst);
    EXPECT_EQ(detail::GetKey(&m), c.key) << c.host;
  }
  EXPECT_EQ(detail::GetKey(nullptr), "");
  auto m = Dest("x.example.com", "10.9.9.9");
  EXPECT_EQ(detail::GetKeyWithSrcAndDst(&m), "10.9.9.9example.com");
}

TEST(LoadBalanceKey, JumpHashStaysOrMovesToTheNewBucket) {
  for (uint64_t key : {0ULL, 1ULL, 0xdeadbeefULL, 0xffffffffffffffffULL, 12345678901234ULL}) {
    EXPECT_EQ(detail::JumpHash(key, 1), 0);
    // With no buckets the loop is never entered and the initial 0 is returned.
    EXPECT_EQ(detail::JumpHash(key, 0), 0);
    int32_t prev = 0;
    for (int32_t n = 1; n < 200; ++n) {
      int32_t b = detail::JumpHash(key, n);
      ASSERT_GE(b, 0);
      ASSERT_LT(b, n);
      if (b != prev) {
        // Growing from n - 1 to n buckets either leaves a key where it was or moves it to the new
        // last bucket, so a member added at the end does not shuffle destinations among the old
        // ones.
        EXPECT_EQ(b, n - 1) << "key " << key << " buckets " << n;
      }
      prev = b;
    }
  }
}

TEST(LoadBalance, ConsistentHashingKeepsADomainOnOneMember) {
  Pool p(5);
  auto g = Make(p, "consistent-hashing");
  const std::string first = Pick(*g, Dest("a.example.com"));
  for (const char* h : {"b.example.com", "c.d.example.com", "example.com"}) {
    EXPECT_EQ(Pick(*g, Dest(h)), first) << h;
  }
  EXPECT_EQ(Pick(*g, Dest("", "10.0.0.1")), Pick(*g, Dest("", "10.0.0.2")))
      << "no host, no IP: everyone shares the empty key";
  // The member dies: the domain moves, and comes back when it lives again.
  p.members[static_cast<size_t>(first[0] - 'A')]->alive = false;
  const std::string moved = Pick(*g, Dest("a.example.com"));
  EXPECT_NE(moved, first);
  // The whole domain moves together, since its hosts share one key and the retries are computed
  // from it.
  EXPECT_EQ(Pick(*g, Dest("zz.example.com")), moved);
  p.members[static_cast<size_t>(first[0] - 'A')]->alive = true;
  // Nothing was stored while the member was dead, so the first try finds it again.
  EXPECT_EQ(Pick(*g, Dest("a.example.com")), first);
  for (auto& m : p.members) m->alive = false;
  EXPECT_EQ(Pick(*g, Dest("a.example.com")), "A") << "none alive: the first member";
}

TEST(LoadBalance, RoundRobin) {
  Pool p(3);
  auto g = Make(p, "round-robin");
  auto m = Dest("x.test");
  std::string seq;
  for (int i = 0; i < 4; ++i) seq += Pick(*g, m);
  EXPECT_EQ(seq, "ABCA");
  // Four picks from three members leave the start at index 1.
  EXPECT_EQ(Pick(*g, m, false), "B");
  EXPECT_EQ(Pick(*g, m, false), "B") << "without touch the start does not move";
  EXPECT_TRUE(g->IsL3Protocol(m) == false);
  auto g2 = Make(p, "round-robin");
  p.members[1]->alive = false;
  seq.clear();
  for (int i = 0; i < 4; ++i) seq += Pick(*g2, m);
  // A leaves the start at 1; B is dead, so C is the second one looked at and the start becomes (1
  // + 2) % 3 = 0, which gives A again.
  EXPECT_EQ(seq, "ACAC");
}

TEST(LoadBalance, StickySessions) {
  // 64 members and a clock that moves a second per draw: a fresh draw hits a
  // given member with odds of 1 in 64, so three dead draws in a row (which
  // would end on the first member) do not happen in practice.
  Pool p(64);
  int64_t now = 1'000'000'000;
  // Each call of the clock returns a later time, so two draws for one key hash different values.
  auto pick = detail::StrategyStickySessions("u", [&now] { return now += 1'000'000'007; });
  std::vector<ProxyPtr> ms(p.members.begin(), p.members.end());
  auto name = [&](const constant::Metadata& m, bool touch) { return pick(ms, &m, touch)->Name(); };
  // Names past Z have more than one letter, so the index is found by search.
  auto index = [&](const std::string& n) {
    for (size_t i = 0; i < p.members.size(); ++i) {
      if (p.members[i]->Name() == n) return i;
    }
    return size_t{0};
  };

  const std::string first = name(Dest("a.example.com", "10.0.0.1"), true);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(name(Dest("b.example.com", "10.0.0.1"), i % 2 == 0), first)
        << "same source, same registrable domain, with or without touch";
  }
  // The stored member dies: another is drawn and kept.
  p.members[index(first)]->alive = false;
  const std::string next = name(Dest("a.example.com", "10.0.0.1"), true);
  EXPECT_NE(next, first);
  // A new draw would hash a later time, so the same answer shows that the replacement was stored.
  EXPECT_EQ(name(Dest("a.example.com", "10.0.0.1"), true), next);

  for (auto& m : p.members) m->alive = false;
  EXPECT_EQ(name(Dest("a.example.com", "10.0.0.1"), true), p.members[0]->Name());
  p.members[0]->alive = true;
  // A second living member gives a fresh draw somewhere else to land, so getting index 0 points to
  // the cache.
  p.members[3]->alive = true;
  EXPECT_EQ(name(Dest("a.example.com", "10.0.0.1"), true), p.members[0]->Name())
      << "index 0 was stored";
}

TEST(LoadBalance, StickySessionsThroughTheGroup) {
  Pool p(3);
  auto g = Make(p, "sticky-sessions");
  const std::string first = Pick(*g, Dest("a.example.com", "10.0.0.1"));
  // This runs on the real clock, so repeated draws could scatter over the three members; the
  // stored index keeps them together.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Pick(*g, Dest("c.example.com", "10.0.0.1")), first);
}

TEST(LoadBalance, UdpStrategyErrorAndJson) {
  Pool p(2);
  for (auto& m : p.members) m->udp = false;
  auto g = Make(p, "consistent-hashing");
  EXPECT_TRUE(g->SupportUDP()) << "the members are not asked";
  GroupCommonOption o;
  o.Name = "lb";
  o.DisableUDP = true;
  EXPECT_FALSE((*NewLoadBalance(o, {p.pd}, "round-robin"))->SupportUDP());
  auto bad = NewLoadBalance(o, {p.pd}, "random");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported strategy: random");
  EXPECT_TRUE(Is(bad.error(), ErrUnsupportedStrategy()));

  auto j = *g->ToJSON();
  EXPECT_EQ(j["type"], "LoadBalance");
  EXPECT_EQ(boost::json::serialize(j["all"]), R"(["A","B"])");
  EXPECT_EQ(j["testUrl"], "http://check.test/");
  EXPECT_EQ(j["expectedStatus"], "*");
  // The member depends on the connection, so there is no single current one to report.
  EXPECT_FALSE(j.contains("now"));
}

TEST(LoadBalance, DialsMarkTheChain) {
  Worker w;
  Pool p(3);
  auto g = Make(p, "consistent-hashing");
  auto m = std::make_shared<constant::Metadata>(Dest("a.example.com"));
  auto c = Await(w.ex(), g->DialContext({}, m));
  ASSERT_TRUE(c.has_value());
  // Hashing keeps no state, so picking again with the same Metadata names the member that was
  // dialled; its name comes before the group's.
  EXPECT_EQ((*c)->Chains(), (constant::Chain{Pick(*g, *m, false), "lb"}));
}

}  // namespace
}  // namespace tarvok::adapter::outboundgroup
