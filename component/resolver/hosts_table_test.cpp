/*
 * Checks how configuration values become hosts entries and how a search moves through a table of
 * them. The first test feeds JSON texts to NewHostValue; the second builds a small trie with
 * chains, loops and a wildcard, then searches it with and without domain_wanted.
 */
#include "component/resolver/hosts_table.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "component/resolver/resolver.h"

namespace tarvok::component::resolver {
namespace {

using lib::netip::MustParseAddr;

TEST(HostValue, FromConfigurationValues) {
  struct Case {
    const char* json;
    bool ok;
    bool is_domain;
    // The alias target when is_domain is set, or a part of the error message when ok is false.
    std::string domain_or_error;
    size_t ips;
  };
  const Case cases[] = {
      {R"("192.0.2.1")", true, false, "", 1},
      {R"(["192.0.2.1", "2001:db8::1"])", true, false, "", 2},
      {R"("..alias.example.")", true, true, "alias.example", 0},
      {R"("localname")", false, false, "invalid domain", 0},
      {R"([])", false, false, "invalid domain", 0},
      {R"(["192.0.2.1", "nope"])", false, false, "ParseAddr", 0},
      {R"({"a": 1})", false, false, "value format error, must be string or array", 0},
  };
  for (const Case& c : cases) {
    auto v = NewHostValue(boost::json::parse(c.json));
    // Must stop the test on a mismatch, as the lines below read either the error or the value.
    ASSERT_EQ(v.has_value(), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_NE(v.error().Message().find(c.domain_or_error), std::string::npos)
          << c.json << ": " << v.error().Message();
      continue;
    }
    EXPECT_EQ(v->IsDomain, c.is_domain) << c.json;
    EXPECT_EQ(v->IPs.size(), c.ips) << c.json;
    if (c.is_domain) {
      EXPECT_EQ(v->Domain, c.domain_or_error);
    }
  }
  auto mapped = NewHostValue(boost::json::value("::ffff:192.0.2.7"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->IPs, std::vector<lib::netip::Addr>{MustParseAddr("192.0.2.7")});
  EXPECT_FALSE(mapped->IsDomain);

  EXPECT_EQ(NewHostValueByIPs({}).error().Message(), "ip list is empty");
  auto alias = NewHostValueByDomain("b.example");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->RandIP().error().Message(), "value type is error");
  // With a single address the random index is taken modulo 1, so the pick is certain.
  EXPECT_EQ(*mapped->RandIP(), MustParseAddr("192.0.2.7"));
}

Hosts MakeHosts(std::initializer_list<std::pair<const char*, HostValue>> entries) {
  trie::DomainTrie<HostValue> t;
  // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void.
  for (const auto& [name, v] : entries) EXPECT_TRUE(t.Insert(name, v)) << name;
  t.Optimize();
  return Hosts(std::move(t));
}

// Both helpers dereference the result unchecked, so they are for valid arguments only.
HostValue Alias(const char* to) { return *NewHostValueByDomain(to); }
HostValue Ips(std::vector<lib::netip::Addr> ips) { return *NewHostValueByIPs(std::move(ips)); }

TEST(Hosts, AliasChain) {
  const auto v4 = MustParseAddr("192.0.2.1");
  const auto v6 = MustParseAddr("2001:db8::1");
  Hosts h = MakeHosts({{"a.example", Alias("b.example")},
                       {"b.example", Ips({v4, v6})},
                       {"c.example", Alias("missing.example")},
                       {"loop1.example", Alias("loop2.example")},
                       {"loop2.example", Alias("loop1.example")},
                       {"self.example", Alias("self.example")},
                       {"*.wild.example", Alias("b.example")}});

  // One hop: the alias leads to b.example, whose two addresses come back in their given order.
  auto r = h.Search("a.example", false);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.value->IPs, (std::vector<lib::netip::Addr>{v4, v6}));

  r = h.Search("a.example", true);
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.value->IsDomain);
  EXPECT_EQ(r.value->Domain, "b.example");

  // The name has an entry, but addresses do not answer a request for an alias.
  r = h.Search("b.example", true);
  EXPECT_FALSE(r.found);

  // A missing target comes back as the alias that names it.
  r = h.Search("c.example", false);
  EXPECT_FALSE(r.found);
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->Domain, "missing.example");

  // Both the two-name loop and the alias to itself run into the hop limit. The empty value sets
  // them apart from a missing target, which returns its last alias.
  for (const char* name : {"loop1.example", "self.example"}) {
    r = h.Search(name, false);
    EXPECT_FALSE(r.found) << name;
    EXPECT_FALSE(r.value) << name;
  }

  // The wildcard's alias is followed like any other, here to b.example.
  EXPECT_TRUE(h.Search("x.wild.example", false).found);
  EXPECT_TRUE(h.Search("A.EXAMPLE", false).found);
  // The trailing dot makes the name miss the table. This search and the next may then consult the
  // machine's own hosts file if the system hosts switches allow it.
  EXPECT_FALSE(h.Search("a.example.", false).found);
  EXPECT_FALSE(h.Search("nothing.example", false).found);
}

}  // namespace
}  // namespace tarvok::component::resolver
