/*
 * Checks the order in which the address lookups consult the hosts table, literals, the given
 * resolver and the system resolver. Two fake resolvers record each question, so a test can tell
 * which was asked and whether any was asked at all. The fixture installs a small hosts table and
 * one of the fakes as the system resolver, and passes the other as an argument. These values are
 * process-wide, so they are reset after each test. The later tests cover address sorting, IP4P
 * conversion and the DNS server blacklist without the fixture.
 */
#include "component/resolver/resolver.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "lib/runtime/test_util.h"

namespace tarvok::component::resolver {
namespace {

using lib::netip::MustParseAddr;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// Answers from fixed tables; counts what it was asked.
class FakeResolver : public Resolver {
 public:
  void ClearCache() override {}
  Awaitable<Result<lib::dns::Message>> ExchangeContext(Context, lib::dns::Message) override {
    co_return lib::runtime::Fail("not used");
  }
  // A true result means the resolver can be used, so the flag is returned without negation.
  bool Invalid() const override { return usable; }
  Awaitable<Result<Addrs>> LookupIP(Context, std::string host) override {
    asked.push_back("ip " + host);
    co_return Answer(v4, host, v6);
  }
  Awaitable<Result<Addrs>> LookupIPv4(Context, std::string host) override {
    asked.push_back("v4 " + host);
    co_return Answer(v4, host, {});
  }
  Awaitable<Result<Addrs>> LookupIPv6(Context, std::string host) override {
    asked.push_back("v6 " + host);
    co_return Answer({}, host, v6);
  }
  void ResetConnection() override {}
  Awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override {
    co_return std::vector<uint8_t>{1, 2, 3};
  }

  // Joins the lists in the order given and fails when both are empty, so a lookup of one family
  // passes {} for the other.
  Result<Addrs> Answer(const Addrs& a, const std::string&, const Addrs& b) {
    Addrs out = a;
    out.insert(out.end(), b.begin(), b.end());
    if (out.empty()) return lib::runtime::Fail(ErrIPNotFound());
    return out;
  }

  bool usable = true;
  Addrs v4;
  Addrs v6;
  // Each entry starts with the kind of lookup, "ip", "v4" or "v6", which shows the method called
  // as well as the host.
  std::vector<std::string> asked;
};

class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    trie::DomainTrie<HostValue> t;
    // This entry has no IPv4 address, which lets a test see an IPv4 lookup pass over a hosts hit.
    ASSERT_TRUE(t.Insert("v6only.example", *NewHostValueByIPs({MustParseAddr("2001:db8::6")})));
    ASSERT_TRUE(t.Insert("both.example", *NewHostValueByIPs({MustParseAddr("192.0.2.4"),
                                                              MustParseAddr("2001:db8::4")})));
    DefaultHosts.Store(std::make_shared<const Hosts>(std::move(t)));
    SystemResolver.Store(system);
    DisableIPv6.Store(false);
  }
  void TearDown() override {
    DefaultHosts.Store(nullptr);
    SystemResolver.Store(nullptr);
    DisableIPv6.Store(false);
  }

  template <typename T>
  T Run(Awaitable<T> a) {
    return RunOn(SharedRuntime().Next(), std::move(a));
  }

  std::shared_ptr<FakeResolver> given = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeResolver> system = std::make_shared<FakeResolver>();
};

TEST_F(Facade, HostsFirstThenResolver) {
  given->v4 = {MustParseAddr("198.51.100.1")};
  // Only IPv6 in the hosts entry: the IPv4 lookup goes to the resolver.
  auto r = Run(LookupIPv4WithResolver({}, "v6only.example", given));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Addrs{MustParseAddr("198.51.100.1")});
  EXPECT_EQ(given->asked, std::vector<std::string>{"v4 v6only.example"});

  // All of a hosts entry's addresses, even with IPv6 off.
  DisableIPv6.Store(true);
  r = Run(LookupIPWithResolver({}, "v6only.example", given));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Addrs{MustParseAddr("2001:db8::6")});

  // The hosts entry does hold an IPv6 address, yet the lookup fails, because the IPv6 switch is
  // tested before the table.
  auto r6 = Run(LookupIPv6WithResolver({}, "both.example", given));
  ASSERT_FALSE(r6);
  EXPECT_TRUE(Is(r6.error(), ErrIPv6Disabled()));
  // Still only the first question: the hosts hit and the refused IPv6 lookup both ended before
  // reaching the resolver.
  EXPECT_EQ(given->asked.size(), 1u);
}

TEST_F(Facade, LiteralsAndFallbackToSystem) {
  // The mapped literal is unmapped and so accepted as IPv4. With a null resolver and no addresses
  // in the system fake, only the literal check can have produced the result.
  auto r = Run(LookupIPv4WithResolver({}, "::ffff:192.0.2.9", nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Addrs{MustParseAddr("192.0.2.9")});
  auto bad = Run(LookupIPv4WithResolver({}, "2001:db8::9", nullptr));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrIPVersion()));
  bad = Run(LookupIPv6WithResolver({}, "192.0.2.9", nullptr));
  EXPECT_TRUE(Is(bad.error(), ErrIPVersion()));

  // An unusable resolver is passed over for the system one.
  given->usable = false;
  system->v4 = {MustParseAddr("203.0.113.1")};
  system->v6 = {MustParseAddr("2001:db8::1")};
  r = Run(LookupIPWithResolver({}, "name.example", given));
  ASSERT_TRUE(r);
  // One IPv4 and one IPv6 address, as the system fake's LookupIP joins both lists.
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE(given->asked.empty());
  EXPECT_EQ(system->asked, std::vector<std::string>{"ip name.example"});

  DisableIPv6.Store(true);
  // With IPv6 off the same call takes the IPv4 path to the system resolver, so its IPv6 address is
  // missing from the result.
  r = Run(LookupIPWithResolver({}, "name.example", given));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Addrs{MustParseAddr("203.0.113.1")});
}

TEST_F(Facade, ResolvePicksFamily) {
  given->v4 = {MustParseAddr("192.0.2.1")};
  given->v6 = {MustParseAddr("2001:db8::1"), MustParseAddr("2001:db8::2")};
  // The choice is random, so it is repeated. A pick that ignored the family would return an IPv6
  // address in about two of three rounds, and 20 rounds would almost surely show it.
  for (int i = 0; i < 20; ++i) {
    auto a = Run(ResolveIPWithResolver({}, "x.example", given));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, MustParseAddr("192.0.2.1"));
    auto b = Run(ResolveIPPrefer6WithResolver({}, "x.example", given));
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->Is6());
  }
  // The IPv6 addresses remain, but an IPv4 lookup must not fall back to them, so it ends in
  // ErrIPNotFound.
  given->v4.clear();
  auto none = Run(ResolveIPv4WithResolver({}, "x.example", given));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrIPNotFound()));
}

TEST(SortationAddr, SplitsByUnmappedFamily) {
  auto [v4, v6] = SortationAddr({MustParseAddr("::ffff:1.2.3.4"), MustParseAddr("::1"),
                                 MustParseAddr("5.6.7.8")});
  // The mapped address is sorted as IPv4 but keeps its mapped form. The extra parentheses stop the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(v4, (Addrs{MustParseAddr("::ffff:1.2.3.4"), MustParseAddr("5.6.7.8")}));
  EXPECT_EQ(v6, Addrs{MustParseAddr("::1")});
}

TEST(IP4P, ConvertsOnlyWhenOn) {
  // The group 1f90 is port 8080, and c000:0207 is 192.0.2.7.
  const auto ip4p = MustParseAddr("2001:0:0:0:0:1f90:c000:0207");
  SetIP4PEnable(false);
  EXPECT_EQ(LookupIP4P(ip4p, "1").first, ip4p);
  SetIP4PEnable(true);
  auto [addr, port] = LookupIP4P(ip4p, "1");
  EXPECT_EQ(addr, MustParseAddr("192.0.2.7"));
  EXPECT_EQ(port, "8080");
  const auto v4 = MustParseAddr("32.1.0.0");
  EXPECT_EQ(LookupIP4P(v4, "53"), std::make_pair(v4, std::string("53")));
  // Shares only the first two bytes of the prefix; the next two are 0d b8 instead of zeros.
  const auto other = MustParseAddr("2001:db8::1");
  EXPECT_EQ(LookupIP4P(other, "53").first, other);
  // The switch is process-wide, so it is turned off again for the tests that follow.
  SetIP4PEnable(false);
}

TEST(SystemDnsBlacklist, AnyAddressCounts) {
  AddSystemDnsBlacklist({"198.18.0.2", "fdfe:dcba:9876::2"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"8.8.8.8", "fdfe:dcba:9876::2"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"8.8.8.8"}));
  // Removing the entries checks the removal and also leaves the shared set without them for other
  // tests.
  RemoveSystemDnsBlacklist({"198.18.0.2", "fdfe:dcba:9876::2"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
}

}  // namespace
}  // namespace tarvok::component::resolver
