/*
 * Tests the rules that judge addresses and host names: CIDR prefixes, address suffixes, GEOIP, ASN
 * and GEOSITE. A rule is built from its payload text and matched against a Metadata, which also
 * receives what the rule looked up, so several tests pass one object through many rules and
 * inspect it afterwards. The geo tests write small data files into a home of their own. Geodata
 * mode, loaded databases and the default enhancer are process-wide, so they are reset or put back
 * around the tests that change them.
 */
#include <gtest/gtest.h>

#include "component/geodata/geodata.h"
#include "component/geodata/router/config.pb.h"
#include "component/geodata/router/testing.h"
#include "component/geodata/testing.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/testing.h"
#include "component/resolver/resolver.h"
#include "constant/metadata.h"
#include "rules/common/geo.h"
#include "rules/common/ip.h"

namespace tarvok::rules::common {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;
using lib::netip::MustParseAddr;
namespace geodata = component::geodata;
namespace mmdb = component::mmdb;
using Codes = std::vector<std::string>;

Metadata Dst(const char* ip) {
  Metadata m;
  m.DstIP = MustParseAddr(ip);
  return m;
}

// Takes the metadata by value, so whatever a match records in it is lost. Tests that inspect the
// recorded codes call Match themselves.
bool Hit(const constant::Rule& r, Metadata m) { return r.Match(m, RuleMatchHelper{}).matched; }

TEST(IPCIDRRule, PrefixMatchAndPayload) {
  auto r = NewIPCIDR("10.1.2.3/8", "P");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Payload(), "10.1.2.3/8");
  EXPECT_EQ((*r)->RuleType(), RuleType::kIPCIDR);
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {{"10.200.0.1", true}, {"11.0.0.1", false}, {"::ffff:10.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(Hit(**r, Dst(c.ip)), c.want) << c.ip;
  EXPECT_FALSE(Hit(**r, Metadata{})) << "an absent address never matches";

  auto v6 = NewIPCIDR("fe80::/10", "P");
  EXPECT_TRUE(Hit(**v6, Dst("fe80::1%eth0"))) << "the zone is removed";
  // A zone is dropped from the address being matched but refused in the rule's own prefix.
  EXPECT_FALSE(NewIPCIDR("fe80::/10%eth0", "P"));
  EXPECT_EQ(NewIPCIDR("10.0.0.1", "P").error().Message(), "payloadRule error");

  // The match helper resolves first unless no-resolve; the source side
  // never resolves.
  Metadata named;
  named.Host = "example.com";
  named.SrcIP = MustParseAddr("192.0.2.1");
  RuleMatchHelper h;
  int resolves = 0;
  // Writes into the same metadata that is being matched, so a rule that resolves finds the new
  // address there.
  h.ResolveIP = [&] {
    ++resolves;
    named.DstIP = MustParseAddr("10.9.9.9");
  };
  auto no_resolve = NewIPCIDR("10.0.0.0/8", "P", {WithIPCIDRNoResolve(true)});
  EXPECT_FALSE((*no_resolve)->Match(named, h).matched);
  auto src = NewIPCIDR("192.0.2.0/24", "P", {WithIPCIDRSourceIP(true), WithIPCIDRNoResolve(true)});
  EXPECT_TRUE((*src)->Match(named, h).matched);
  EXPECT_EQ(resolves, 0);
  // Here the destination is still absent, so the match can only come from the address the helper
  // supplies.
  EXPECT_TRUE((*r)->Match(named, h).matched);
  EXPECT_EQ(resolves, 1);
}

TEST(IPSuffixRule, TrailingBits) {
  struct Case {
    const char* payload;
    const char* ip;
    bool want;
  } cases[] = {
      {"0.0.0.5/8", "192.0.2.5", true},
      {"0.0.0.5/8", "198.51.100.5", true},
      {"0.0.0.5/8", "192.0.2.6", false},
      {"0.0.1.5/12", "192.0.17.5", true},   // low 4 bits of the third byte: 1
      {"0.0.1.5/12", "192.0.2.5", false},   // 2 has other low bits
      {"0.0.1.5/12", "192.0.1.6", false},
      {"192.0.2.4/32", "192.0.2.4", true},
      {"192.0.2.4/32", "192.0.2.5", false},
      {"192.0.2.4/32", "10.0.2.4", false},
      {"0.0.0.5/8", "::5", false},           // families must agree
      {"0.0.0.5/8", "::ffff:192.0.2.5", false},
      {"::5/8", "2001:db8::5", true},
      {"::5/8", "192.0.2.5", false},
      {"1.2.3.4/0", "9.9.9.9", true},
      {"1.2.3.4/0", "::1", false},
  };
  for (const auto& c : cases) {
    auto r = NewIPSuffix(c.payload, "P", false, true);
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ((*r)->Payload(), c.payload);
    EXPECT_EQ(Hit(**r, Dst(c.ip)), c.want) << c.payload << " " << c.ip;
  }
  // A payload without a length is refused.
  EXPECT_FALSE(NewIPSuffix("0.0.0.5", "P", false, false));
}

// An enhancer that only knows its broadcast address.
class BroadcastOnly final : public component::resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const lib::netip::Addr&) const override { return {}; }
  Status FlushFakeIP() override { return {}; }
  void InsertHostByIP(const lib::netip::Addr&, const std::string&) override {}
  bool IsExistFakeIP(const lib::netip::Addr&) const override { return false; }
  bool IsFakeBroadcastIP(const lib::netip::Addr& ip) const override {
    return ip == MustParseAddr("198.18.255.255");
  }
  bool IsFakeIP(const lib::netip::Addr&) const override { return false; }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}
};

TEST(GeoIPRule, LanNeedsNoDatabase) {
  geodata::testing::Home home;  // empty: no geo file at all
  auto lan = NewGEOIP("LAN", "P", false, true);
  ASSERT_TRUE(lan) << lan.error().Message();
  // The code is kept in lower case whatever the payload's spelling.
  EXPECT_EQ((*lan)->Payload(), "lan");
  // The checks up to the restoring Store are EXPECTs, which carry on after a failure. An ASSERT
  // among them would return early and leave this enhancer in place for later tests.
  auto saved = component::resolver::DefaultEnhancer.Load();
  component::resolver::DefaultEnhancer.Store(std::make_shared<BroadcastOnly>());
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {{"192.168.1.1", true}, {"127.0.0.1", true},     {"fe80::1", true},
               {"224.0.0.1", true},   {"0.0.0.0", true},       {"fd00::1", true},
               {"198.18.255.255", true}, {"198.18.255.254", false}, {"203.0.113.7", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Hit(**lan, Dst(c.ip)), c.want) << c.ip;
    EXPECT_EQ((*lan)->MatchIp(MustParseAddr(c.ip)), c.want) << c.ip;
  }
  component::resolver::DefaultEnhancer.Store(saved);
  EXPECT_FALSE(IsLan(MustParseAddr("198.18.255.255"))) << "no enhancer: no broadcast address";
}

// A home with a country MMDB (1.0.0.0/8 is cn, 8.0.0.0/8 us), an ASN MMDB,
// a GeoIP file and a GeoSite file.
class GeoRules : public ::testing::Test {
 protected:
  // The files are written first and the caches reset last, so that lookups in the test read this
  // home and not data loaded for an earlier test.
  void SetUp() override {
    mmdb::testing::Writer country("GeoLite2-Country");
    country.Insert("1.0.0.0/8", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", "CN"}}}});
    country.Insert("8.0.0.0/8", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", "US"}}}});
    home_.Write("Country.mmdb", country.Bytes());
    mmdb::testing::Writer asn("GeoLite2-ASN");
    asn.Insert("8.0.0.0/8", mmdb::testing::Map{
                                {"autonomous_system_number", mmdb::testing::Value(uint32_t{64500})},
                                {"autonomous_system_organization", "Example Org"}});
    home_.Write("ASN.mmdb", asn.Bytes());
    using geodata::router::testing::Ip;
    using geodata::router::testing::Site;
    using geodata::router::Domain;
    home_.Write("GeoIP.dat", geodata::router::testing::IpFile({Ip("cn", {"1.0.0.0/8"})}));
    home_.Write("GeoSite.dat", geodata::router::testing::SiteFile(
                                   {Site("cn", {{Domain::Full, "x.cn"}}),
                                    Site("ads", {{Domain::RootDomain, "ads.example"}})}));
    Reset();
  }
  // Runs while home_ still exists, since members are destroyed only after TearDown.
  void TearDown() override { Reset(); }
  static void Reset() {
    geodata::SetGeodataMode(false);
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  geodata::testing::Home home_;
};

TEST_F(GeoRules, MmdbModeLooksUpOncePerConnection) {
  auto cn = NewGEOIP("CN", "P", false, false);
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_EQ((*cn)->Payload(), "cn");
  EXPECT_EQ((*cn)->GetRecodeSize(), 0) << "no record count outside geodata mode";
  auto us = NewGEOIP("us", "P", false, false);
  auto src_cn = NewGEOIP("cn", "P", true, true);

  Metadata m = Dst("8.8.8.8");
  m.SrcIP = MustParseAddr("1.2.3.4");
  // The counter runs on across tests, so only its growth from here can be checked.
  const uint64_t before = mmdb::detail::CountryLookups();
  // This match fails for cn but leaves "us" in DstGeoIP, and the next rule answers from that list
  // without a second lookup.
  EXPECT_FALSE((*cn)->Match(m, {}).matched);
  EXPECT_TRUE((*us)->Match(m, {}).matched);
  EXPECT_EQ(mmdb::detail::CountryLookups(), before + 1) << "two GEOIP rules, one lookup";
  EXPECT_EQ(m.DstGeoIP, Codes{"us"});
  EXPECT_FALSE(m.SrcGeoIP.has_value());
  EXPECT_TRUE((*src_cn)->Match(m, {}).matched);
  EXPECT_EQ(m.SrcGeoIP, Codes{"cn"});
  EXPECT_EQ(m.DstGeoIP, Codes{"us"}) << "the source rule fills only its list";

  Metadata unknown = Dst("203.0.113.7");
  EXPECT_FALSE((*cn)->Match(unknown, {}).matched);
  // An empty list differs from an unset one: it says that the lookup was made and found nothing.
  EXPECT_EQ(unknown.DstGeoIP, Codes{}) << "an empty answer is kept";
}

TEST_F(GeoRules, GeodataModeRemembersMatchedCodes) {
  geodata::SetGeodataMode(true);
  auto cn = NewGEOIP("cn", "P", false, false);
  ASSERT_TRUE(cn) << cn.error().Message();
  // The file holds a single CIDR for cn, hence one record.
  EXPECT_EQ((*cn)->GetRecodeSize(), 1);
  Metadata m = Dst("1.1.1.1");
  EXPECT_TRUE((*cn)->Match(m, {}).matched);
  EXPECT_EQ(m.DstGeoIP, Codes{"cn"});
  Metadata other = Dst("8.8.8.8");
  EXPECT_FALSE((*cn)->Match(other, {}).matched);
  // In this mode the file is asked about one code at a time, so a miss tells nothing about which
  // other code would fit. In MMDB mode the address's own code is stored even when the rule fails.
  EXPECT_FALSE(other.DstGeoIP.has_value()) << "a non-match is not recorded";
  // The data file has no such code, so the rule cannot be built at all.
  EXPECT_FALSE(NewGEOIP("xx", "P", false, false)) << "[GeoIP] around the load error";
}

TEST_F(GeoRules, FallbackFilterForCn) {
  // Both data sources must give the same verdicts.
  for (bool geodata_mode : {false, true}) {
    SCOPED_TRACE(geodata_mode);
    geodata::SetGeodataMode(geodata_mode);
    auto cn = NewGEOIP("cn", "dns.fallback-filter.geoip", false, true);
    ASSERT_TRUE(cn) << cn.error().Message();
    // The filter turns the rule round: it reports addresses outside cn. LAN addresses are not
    // foreign either, and a mapped IPv4 address is judged as IPv4, unlike in the CIDR rule. An
    // absent address gives false.
    auto filter = NewDnsFallbackFilter(*cn);
    struct Case {
      const char* ip;
      bool foreign;
    } cases[] = {{"1.2.3.4", false}, {"::ffff:1.2.3.4", false}, {"192.168.1.1", false},
                 {"8.8.8.8", true},  {"2001:db8::1", true}};
    for (const auto& c : cases) EXPECT_EQ(filter->MatchIp(MustParseAddr(c.ip)), c.foreign) << c.ip;
    EXPECT_FALSE(filter->MatchIp(lib::netip::Addr()));
  }
}

TEST_F(GeoRules, ASNRule) {
  auto r = NewIPASN("64500", "P", false, false);
  ASSERT_TRUE(r) << r.error().Message();
  Metadata m = Dst("8.8.8.8");
  EXPECT_TRUE((*r)->Match(m, {}).matched);
  // The number and the organisation are recorded with a space between them. An address the
  // database does not know leaves "0 ", number zero and an empty name.
  EXPECT_EQ(m.DstIPASN, "64500 Example Org");
  Metadata none = Dst("1.1.1.1");
  EXPECT_FALSE((*r)->Match(none, {}).matched);
  EXPECT_EQ(none.DstIPASN, "0 ");
  // The prefixed form is accepted when the rule is built but does not match, although the same
  // metadata matched the bare number above.
  auto prefixed = NewIPASN("AS64500", "P", false, false);
  EXPECT_FALSE((*prefixed)->Match(m, {}).matched);

  // A database of another type: a single space, and no match.
  mmdb::testing::Writer other("GeoLite2-Country");
  other.Insert("8.0.0.0/8", mmdb::testing::Map{{"x", "y"}});
  home_.Write("ASN.mmdb", other.Bytes());
  // The rule from the start of the test is used again below, which shows that it reads the
  // reloaded database and holds none of its own.
  mmdb::ReloadASN();
  Metadata unsupported = Dst("8.8.8.8");
  EXPECT_FALSE((*r)->Match(unsupported, {}).matched);
  EXPECT_EQ(unsupported.DstIPASN, " ");
}

TEST_F(GeoRules, GeoSiteRule) {
  auto ads = NewGEOSITE("ads", "P");
  ASSERT_TRUE(ads) << ads.error().Message();
  EXPECT_EQ((*ads)->GetRecodeSize(), 1);
  Metadata m;
  EXPECT_FALSE(Hit(**ads, m)) << "no host name";
  // A RootDomain entry covers the domain itself and its subdomains, so both cdn.ads.example and
  // ads.example match.
  m.Host = "cdn.ads.example";
  EXPECT_TRUE(Hit(**ads, m));
  // Host still holds a matching name, so the miss below shows that a sniffed host takes its place.
  m.SniffHost = "other.example";
  EXPECT_FALSE(Hit(**ads, m)) << "the sniffed host is judged";
  EXPECT_TRUE((*ads)->MatchDomain("ads.example"));
  auto missing = NewGEOSITE("nope", "P");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("load GeoSite data error, ")) << missing.error().Message();
}

// A rule made before the data file is replaced (as the geo updater does:
// new file, then ClearGeoSiteCache) judges by the new file, plain and
// negated alike.
TEST_F(GeoRules, GeoSiteRuleFollowsReplacedData) {
  auto ads = NewGEOSITE("ads", "P");
  auto not_ads = NewGEOSITE("!ads", "P");
  ASSERT_TRUE(ads && not_ads);
  // Both rules are used once before the swap, so that anything they keep from the old file is
  // already there when it is replaced.
  EXPECT_TRUE((*ads)->MatchDomain("ads.example"));
  EXPECT_FALSE((*not_ads)->MatchDomain("ads.example"));
  EXPECT_FALSE((*ads)->MatchDomain("tracker.example"));

  using geodata::router::Domain;
  using geodata::router::testing::Site;
  // The code ads stays but its only domain changes, so every verdict checked above must turn into
  // its opposite.
  home_.Write("GeoSite.dat", geodata::router::testing::SiteFile(
                                 {Site("cn", {{Domain::Full, "x.cn"}}),
                                  Site("ads", {{Domain::RootDomain, "tracker.example"}})}));
  geodata::ClearGeoSiteCache();
  for (int pass = 0; pass < 2; ++pass) {  // the second from whatever the first kept
    EXPECT_FALSE((*ads)->MatchDomain("ads.example"));
    EXPECT_TRUE((*ads)->MatchDomain("tracker.example"));
    EXPECT_TRUE((*not_ads)->MatchDomain("ads.example"));
    EXPECT_FALSE((*not_ads)->MatchDomain("tracker.example"));
  }
}

}  // namespace
}  // namespace tarvok::rules::common
