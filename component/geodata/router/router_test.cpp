/*
 * Checks the matcher builders from fixture entries to answers, for names and for addresses. The
 * two domain matcher kinds are built from the same list and asked the same questions, so a
 * difference between them shows up beside the name that causes it. The remaining tests cover
 * entries the builders skip or refuse, empty lists, negation and the separation of address
 * families.
 */
#include "component/geodata/router/router.h"

#include <gtest/gtest.h>

#include "component/geodata/router/config.pb.h"

#include "component/geodata/router/testing.h"

namespace tarvok::component::geodata::router {
namespace {

using testing::Site;

// What each kind answers for the same entries: the succinct set lowers the
// name but the Plain and Regex matchers see it as given, while the
// perfect-hash kind lowers the name first.
TEST(GeoSiteMatchers, KindsAgreeExceptOnLetterCase) {
  // One entry of each type, with texts that do not overlap, so that each hit in the table below
  // can be traced to a single entry.
  const GeoSite site = Site("test", {{Domain::Full, "full.example"},
                                     {Domain::RootDomain, "example.org"},
                                     {Domain::Plain, "keyword"},
                                     {Domain::Regex, "^re[0-9]+\\.net$"}});
  auto succinct = NewSuccinctMatcherGroup(site.domain());
  auto mph = NewMphMatcherGroup(site.domain());
  // Stops the test before either result is dereferenced.
  ASSERT_TRUE(succinct && mph);
  EXPECT_EQ((*succinct)->Count(), 4);
  EXPECT_EQ((*mph)->Count(), 4);
  struct Case {
    const char* domain;
    bool succinct, mph;
  } cases[] = {
      {"full.example", true, true},
      {"a.full.example", false, false},  // Full is the name only
      {"example.org", true, true},
      {"www.example.org", true, true},
      {"badexample.org", false, false},  // a suffix without the dot
      {"WWW.Example.ORG", true, true},
      {"has-keyword.com", true, true},
      {"has-KEYWORD.com", false, true},  // Plain sees the name as given
      {"re42.net", true, true},
      {"RE42.net", false, true},
      {"other.com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*succinct)->ApplyDomain(c.domain), c.succinct) << "succinct " << c.domain;
    EXPECT_EQ((*mph)->ApplyDomain(c.domain), c.mph) << "mph " << c.domain;
  }
}

TEST(GeoSiteMatchers, UnknownTypesEmptyListsAndNegation) {
  GeoSite site = Site("x", {{Domain::Full, "a.example"}});
  // No named type has the number 9, so this entry reaches the default branch of both builders: one
  // passes over it, the other gives up the whole list, the valid "a.example" included.
  site.add_domain()->set_type(static_cast<Domain::Type>(9));
  auto succinct = NewSuccinctMatcherGroup(site.domain());
  ASSERT_TRUE(succinct);
  EXPECT_EQ((*succinct)->Count(), 2) << "skipped but counted";
  auto mph = NewMphMatcherGroup(site.domain());
  ASSERT_FALSE(mph);
  EXPECT_EQ(mph.error().Message(), "unsupported domain type 9");

  // The unclosed group does not compile, and both builders must report that when building, not
  // when matching.
  auto bad_regex = NewSuccinctMatcherGroup(Site("x", {{Domain::Regex, "("}}).domain());
  EXPECT_FALSE(bad_regex);
  EXPECT_FALSE(NewMphMatcherGroup(Site("x", {{Domain::Regex, "("}}).domain()));

  auto empty = NewSuccinctMatcherGroup(DomainList());
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Count(), 0);
  EXPECT_FALSE((*empty)->ApplyDomain("a.example"));
  // An empty list matches nothing, so its negation matches every name while still counting no
  // entries.
  auto not_empty = NewNotDomainMatcherGroup(*empty);
  EXPECT_TRUE(not_empty->ApplyDomain("a.example"));
  EXPECT_EQ(not_empty->Count(), 0);
  // Wraps the matcher built above from one valid and one skipped entry; the skipped one must not
  // make "b.example" count as held.
  auto not_a = NewNotDomainMatcherGroup(*succinct);
  EXPECT_FALSE(not_a->ApplyDomain("a.example"));
  EXPECT_TRUE(not_a->ApplyDomain("b.example"));
}

TEST(GeoIPMatcher, PrefixesOfBothFamilies) {
  const GeoIP g = testing::Ip("cn", {"10.0.0.0/8", "2001:db8::/32", "::ffff:192.0.2.0/120"});
  auto m = NewGeoIPMatcher(g.cidr());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Count(), 3);
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {{"10.1.2.3", true},     {"11.0.0.1", false},        {"2001:db8::5", true},
               {"2001:db9::", false},  {"::ffff:10.0.0.1", false},  // families stay apart
               {"::ffff:192.0.2.9", true}, {"192.0.2.9", false}};
  for (const auto& c : cases) {
    EXPECT_EQ((*m)->Match(lib::netip::MustParseAddr(c.addr)), c.want) << c.addr;
  }
  auto n = NewNotIpMatcherGroup(*m);
  EXPECT_FALSE(n->Match(lib::netip::MustParseAddr("10.1.2.3")));
  EXPECT_TRUE(n->Match(lib::netip::MustParseAddr("11.0.0.1")));
  EXPECT_EQ(n->Count(), 3);
  // No prefixes at all is a valid list, and its negation takes any address.
  EXPECT_TRUE(NewNotIpMatcherGroup(*NewGeoIPMatcher(CIDRList()))->Match(
      lib::netip::MustParseAddr("1.1.1.1")));
}

TEST(GeoIPMatcher, RefusesDamagedPrefixes) {
  GeoIP five;
  // Five bytes fit neither family. The length is checked before the prefix is looked at, and the
  // message repeats the raw bytes.
  five.add_cidr()->set_ip(std::string("abcde"));
  auto m = NewGeoIPMatcher(five.cidr());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "error when loading GeoIP: invalid IP: abcde");
  // 33 is too long only for IPv4 and is refused by the set as it stands; 129 and the largest
  // 32-bit value go past 128 and are turned into -1 first.
  for (uint32_t bits : {33u, 129u, 4294967295u}) {
    GeoIP g = testing::Ip("x", {"10.0.0.0/8"});
    // The length is overwritten in the finished message because the fixture builder parses its
    // prefixes from text.
    g.mutable_cidr(0)->set_prefix(bits);
    auto r = NewGeoIPMatcher(g.cidr());
    ASSERT_FALSE(r) << bits;
    EXPECT_TRUE(r.error().Message().starts_with("error when loading GeoIP: not valid ipcidr range: "))
        << r.error().Message();
  }
}

}  // namespace
}  // namespace tarvok::component::geodata::router
