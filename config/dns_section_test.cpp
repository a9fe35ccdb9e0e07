/*
 * Feeds YAML snippets and hand-built lists to the readers of the DNS, hosts, tun, sniffer and
 * IP-list parts of the configuration, then checks the parsed values and the error texts. Tests are
 * mostly tables of cases, with FromYaml supplying the RawConfig where a case starts from YAML.
 * ParseTun works on the result of ParseDNS, so its test runs the two in that order. Geo builders
 * and the fake-IP table provider are installed through free functions and outlive a test, so the
 * tests that install them also clear them: other cases expect the "not available" errors that
 * appear while no builder is set.
 */
#include <gtest/gtest.h>

#include "config/dns_section.h"
#include "config/nameserver.h"
#include "config/tun_section.h"

namespace tarvok::config {
namespace {

namespace netip = lib::netip;

// A snippet that does not parse marks the test as failed but still yields the default
// configuration, so the caller never dereferences an empty result. The streamed message is
// evaluated only when the check fails, which is why error() may stand there unguarded.
RawConfig FromYaml(std::string_view text) {
  auto raw = UnmarshalRawConfig(text);
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? *raw : DefaultRawConfig();
}

// One entry goes in and one parsed server comes out, so each row pins how a URL is normalized: a
// missing port is filled in by scheme (53 for tcp, 853 for tls and quic, 443 for https, 80 for
// http), a bare IPv6 address gains brackets, and the query of an https URL is dropped while its
// path stays.
TEST(ParseNameServer, UrlTable) {
  struct Case {
    std::string text;
    std::string net, addr, proxy;
    std::map<std::string, std::string> params;
  };
  // The part after "#" is split at "&". A piece without "=" names the proxy and a piece with "="
  // becomes a parameter; in both cases the last one wins, so
  // "a&b&disable-ipv6=true&disable-ipv6=false" ends with proxy "b" and disable-ipv6 "false".
  const Case cases[] = {
      {"8.8.8.8", "", "8.8.8.8:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"dns.example:5353", "", "dns.example:5353", "", {}},
      {"tcp://1.1.1.1", "tcp", "1.1.1.1:53", "", {}},
      {"tls://dns.example", "tcp-tls", "dns.example:853", "", {}},
      {"TLS://9.9.9.9:8853", "tcp-tls", "9.9.9.9:8853", "", {}},
      {"quic://dns.example", "quic", "dns.example:853", "", {}},
      {"https://dns.example/dns-query?x=1", "https", "https://dns.example:443/dns-query", "", {}},
      {"http://u@dns.example/q", "https", "http://u@dns.example:80/q", "", {}},
      {"https://[2001:db8::1]/q", "https", "https://[2001:db8::1]:443/q", "", {}},
      {"dhcp://system", "system", "", "", {}},
      {"dhcp://en0", "dhcp", "en0", "", {}},
      {"system", "system", "", "", {}},
      {"rcode://refused", "rcode", "refused", "", {}},
      {"tls://1.1.1.1#proxy-a&ecs=1.2.3.0/24", "tcp-tls", "1.1.1.1:853", "proxy-a",
       {{"ecs", "1.2.3.0/24"}}},
      {"1.1.1.1#a&b&disable-ipv6=true&disable-ipv6=false", "", "1.1.1.1:53", "b",
       {{"disable-ipv6", "false"}}},
  };
  for (const auto& c : cases) {
    // The second argument switches rule-respecting on, the third is the HTTP/3 preference that the
    // last check of the loop looks for.
    auto got = ParseNameServer({c.text}, false, true);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    // Must be an ASSERT: front() on an empty vector would be undefined behaviour.
    ASSERT_EQ(got->size(), 1u) << c.text;
    const auto& ns = got->front();
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    EXPECT_EQ(ns.Params, c.params) << c.text;
    // Holds for every row, also the tcp and dhcp ones: the preference is copied from the argument
    // whatever the scheme is.
    EXPECT_TRUE(ns.PreferH3) << c.text;
  }
}

// Covers three separate rules: which entry an error names, which entries count as duplicates, and
// what a server without a proxy gets when rules are respected.
TEST(ParseNameServer, ErrorsRespectRulesAndDuplicates) {
  struct Bad {
    std::vector<std::string> servers;
    std::string error;
  };
  // The number in brackets is the zero-based position in the list, so a bad second entry reports
  // [1] even though the first one parsed. Two rows stop after "format error: " because the rest
  // comes from the address reader and is not pinned here.
  const Bad bad[] = {
      {{"8.8.8.8", "rcode://nope"}, "DNS NameServer[1] format error: unsupported RCode type: nope"},
      {{"ftp://1.1.1.1"}, "DNS NameServer[0] unsupport scheme: ftp"},
      {{"udp://[::1"}, "DNS NameServer[0] format error: "},
      {{"udp://a:1:2"}, "DNS NameServer[0] format error: "},
  };
  for (const auto& b : bad) {
    auto got = ParseNameServer(b.servers, false, false);
    // The conditional keeps the message well formed; it is built only when parsing succeeded
    // against expectation, and then shows what was parsed.
    ASSERT_FALSE(got) << b.servers.back() << " " << (got ? got->back().Addr : "");
    EXPECT_TRUE(got.error().Message().starts_with(b.error)) << got.error().Message();
  }

  auto dup = ParseNameServer({"1.1.1.1", "udp://1.1.1.1:53", "tcp://1.1.1.1", "1.1.1.1"}, false, false);
  ASSERT_TRUE(dup);
  ASSERT_EQ(dup->size(), 2u);
  EXPECT_EQ((*dup)[0].Net, "");
  EXPECT_EQ((*dup)[1].Net, "tcp");

  // With rules respected, a server that names no proxy is given "RULES", but an explicit "#px" is
  // left alone.
  auto rules = ParseNameServer({"1.1.1.1", "8.8.8.8#px"}, true, false);
  ASSERT_TRUE(rules);
  EXPECT_EQ((*rules)[0].ProxyName, "RULES");
  EXPECT_EQ((*rules)[1].ProxyName, "px");
}

// First checks how a policy key is split into entries, then how whole policies are built from such
// keys, and last the errors.
TEST(ParseNameServerPolicy, KeyTable) {
  struct Case {
    std::string key;
    std::vector<std::string> entries;
  };
  // Only the prefix is lowercased, the names keep their case ("GeoSite:CN" gives "geosite:CN"),
  // and a key with several names repeats the prefix for each. Blanks after a comma are not
  // trimmed, which is what makes "a.com, b.com" fail as a policy further down.
  const Case cases[] = {
      {"example.com", {"example.com"}},
      {"+.example.com", {"+.example.com"}},
      {"GeoSite:CN", {"geosite:CN"}},
      {"geosite:cn,private", {"geosite:cn", "geosite:private"}},
      {"rule-set:ads", {"rule-set:ads"}},
      {"Rule-Set:a,b", {"rule-set:a", "rule-set:b"}},
      {"a.com,b.com", {"a.com", "b.com"}},
      {"a.com, b.com", {"a.com", " b.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::PolicyKeyEntries(c.key), c.entries) << c.key;

  // Two keys are enough for three results, as the second key holds two domains. The values show
  // both accepted forms, a single string and an array of strings.
  common::structure::OrderedMap<boost::json::value> policy;
  policy.insert_or_assign("z.example", boost::json::value("1.1.1.1"));
  policy.insert_or_assign("a.example,b.example", boost::json::array{"8.8.8.8", "tcp://8.8.4.4"});
  auto got = ParseNameServerPolicy(policy, {}, false, false);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Domain, "z.example");  // document order, not sorted
  EXPECT_EQ((*got)[1].Domain, "a.example");
  // The second domain of the shared key carries the full server list, not just a share of it.
  EXPECT_EQ((*got)[2].NameServers.size(), 2u);

  struct Bad {
    std::string key;
    boost::json::value value;
    std::string error;
  };
  // The first message has two blanks before "b.com": one belongs to the message, the other is the
  // untrimmed blank of the key. The rule-set row fails because the provider table passed in is
  // empty, the geosite row because no geo builder is installed.
  const Bad bad[] = {
      {"a.com, b.com", boost::json::value("1.1.1.1"), "DNS ResoverRule invalid domain:  b.com"},
      {"a.com", boost::json::value(5), "value format error, must be string or array"},
      {"a.com", boost::json::value("ftp://x"), "DNS NameServer[0] unsupport scheme: ftp"},
      {"rule-set:missing", boost::json::value("1.1.1.1"), "not found rule-set: missing"},
      {"geosite:cn", boost::json::value("1.1.1.1"), "GeoSite data is not available: cn"},
  };
  for (const auto& b : bad) {
    common::structure::OrderedMap<boost::json::value> one;
    one.insert_or_assign(b.key, b.value);
    auto r = ParseNameServerPolicy(one, {}, false, false);
    ASSERT_FALSE(r) << b.key;
    // Compares the whole message, unlike the tables that only check how it starts.
    EXPECT_EQ(r.error().Message(), b.error);
  }
}

// Each row is meant to trip exactly one check of ParseDNS, so the order of the checks matters: a
// row must get past the earlier ones to reach its own.
TEST(ParseDNS, ErrorTable) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {respect-rules: true}",
       "if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"},
      {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: [tls://dns.example]}", "default nameserver should be pure IP"},
      {"dns: {fake-ip-range: 'fd00::/64'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {fake-ip-range6: '10.0.0.0/8'}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"dns: {fallback: [1.1.1.1]}", "load GeoIP dns fallback filter error, GeoIP data is not available: CN"},
      {"dns: {fallback: [1.1.1.1], fallback-filter: {geoip: false, ipcidr: [10.0.0.0/8, x]}}",
       "DNS FallbackIP[1] format error: "},
      {"dns: {fallback: [1.1.1.1], fallback-filter: {geoip: false, domain: ['a..b']}}",
       "DNS FallbackDomain[0] format error: "},
      {"dns: {fallback: [1.1.1.1], fallback-filter: {geoip: false, geosite: [cn]}}",
       "DNS FallbackGeosite[0] format error: GeoSite data is not available: cn"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter: ['rule-set:x']}", "not found rule-set: x"},
      {"dns: {nameserver: [ftp://x]}", "DNS NameServer[0] unsupport scheme: ftp"},
  };
  for (const auto& c : cases) {
    RawConfig raw = FromYaml(c.yaml);
    // The empty second argument is the table of rule providers, so any "rule-set:" reference in a
    // row is bound to be missing.
    auto got = ParseDNS(raw, {});
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.yaml << "\n" << got.error().Message();
  }

  // The defaults parse, and default-nameserver entries with a scheme pass
  // when pure IP.
  auto def = ParseDNS(DefaultRawConfig(), {});
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->DefaultNameserver.size(), 4u);
  // The default mode is not fake-ip, so no pool is made.
  EXPECT_FALSE(def->FakeIPPool);
  auto ok = ParseDNS(FromYaml("dns: {enable: true, nameserver: [1.1.1.1], default-nameserver: ['tls://1.1.1.1']}"), {});
  EXPECT_TRUE(ok) << ok.error().Message();
  // The default section switched on, with its DoH server, and every kind of
  // server: QUIC, and HTTPS on HTTP/3 alone or preferred.
  RawConfig on = DefaultRawConfig();
  on.DNS.Enable = true;
  auto enabled = ParseDNS(on, {});
  EXPECT_TRUE(enabled) << enabled.error().Message();
  // The row with a fallback server switches geoip off, since the country filter would otherwise
  // fail for lack of geo data as in the table above.
  for (const char* yaml : {"dns: {enable: true, nameserver: ['http://dns.example/q#h3=true']}",
                           "dns: {enable: true, prefer-h3: true, nameserver: ['http://dns.example/q']}",
                           "dns: {enable: true, nameserver: [system, 'dhcp://eth0', 'https://dns.example/q']}",
                           "dns: {enable: true, nameserver: [1.1.1.1, 'https://dns.example/q#h3=true']}",
                           "dns: {enable: true, prefer-h3: true, nameserver: ['https://dns.example/q']}",
                           "dns: {enable: true, nameserver: [1.1.1.1], fallback: ['quic://dns.example'], fallback-filter: {geoip: false}}",
                           "dns: {enable: true, nameserver: ['quic://9.9.9.9:8853#skip-cert-verify=true']}"}) {
    auto accepted = ParseDNS(FromYaml(yaml), {});
    EXPECT_TRUE(accepted) << yaml << "\n" << accepted.error().Message();
  }
  // The switches reach the servers as written.
  auto h3 = ParseDNS(FromYaml("dns: {enable: true, prefer-h3: true, nameserver: ['https://dns.example/q#h3=true', "
                              "'quic://dns.example#skip-cert-verify=true']}"),
                     {});
  ASSERT_TRUE(h3) << h3.error().Message();
  ASSERT_EQ(h3->NameServer.size(), 2u);
  EXPECT_TRUE(h3->NameServer[0].PreferH3);
  EXPECT_EQ(h3->NameServer[0].Params.at("h3"), "true");
  EXPECT_EQ(h3->NameServer[1].Net, "quic");
  // No port was written, so the quic default of 853 appears here.
  EXPECT_EQ(h3->NameServer[1].Addr, "dns.example:853");
  EXPECT_EQ(h3->NameServer[1].Params.at("skip-cert-verify"), "true");
}

// Runs a fake-ip configuration through ParseDNS and checks all it builds: one pool per address
// family and one skipper that joins the filter list with the fallback server names. The country
// filter is off because no geo data is installed in this test.
TEST(ParseDNS, FakeIPModeBuildsPoolsAndSkipper) {
  RawConfig raw = FromYaml(
      "dns:\n"
      "  enhanced-mode: fake-ip\n"
      "  fake-ip-range: 198.18.0.1/16\n"
      "  fake-ip-range6: 'fdfe::1/64'\n"
      "  fake-ip-filter: ['+.lan', 'skip.example']\n"
      "  fallback: ['tls://fb.example']\n"
      "  fallback-filter: {geoip: false}\n");
  auto d = ParseDNS(raw, {});
  ASSERT_TRUE(d) << d.error().Message();
  // These three are pointers used below or left null outside fake-ip mode, hence ASSERT before the
  // dereference.
  ASSERT_TRUE(d->FakeIPPool);
  ASSERT_TRUE(d->FakeIPPool6);
  ASSERT_TRUE(d->FakeIPSkipper);
  // "+.lan" covers names below lan, while "skip.example" is an exact entry.
  EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("a.lan"));
  EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("skip.example"));
  EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("fb.example"));  // fallback host names
  EXPECT_FALSE(d->FakeIPSkipper->ShouldSkipped("other.example"));
  EXPECT_EQ(d->FakeIPRange.String(), "198.18.0.1/16");
}

// Checks the three value forms (one address, a list, another host name), the built-in localhost
// entry, and the two ways a table is refused.
TEST(ParseHosts, ValuesAliasesAndCycles) {
  auto hosts = ParseHosts(FromYaml(
      "hosts:\n"
      "  a.example: 10.0.0.1\n"
      "  b.example: [10.0.0.2, '::1']\n"
      "  c.example: a.example\n"));
  ASSERT_TRUE(hosts) << hosts.error().Message();
  // The YAML does not mention localhost; ParseHosts adds it on its own.
  auto local = (*hosts)->Trie().Search("localhost");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->Data().IPs.front().String(), "127.0.0.1");
  auto c = (*hosts)->Trie().Search("c.example");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Data().IsDomain);

  auto over = ParseHosts(FromYaml("hosts: {localhost: 10.1.1.1}"));
  ASSERT_TRUE(over);
  // An entry of the user replaces the built-in one instead of adding to it, so the first address
  // is 10.1.1.1.
  EXPECT_EQ((*over)->Trie().Search("localhost")->Data().IPs.front().String(), "10.1.1.1");

  auto bad = ParseHosts(FromYaml("hosts: {a.example: [10.0.0.1, nope]}"));
  ASSERT_FALSE(bad);
  // The message shows the whole list, not just the value that failed.
  EXPECT_EQ(bad.error().Message(), "[10.0.0.1 nope] is not a valid value");

  // Keys are walked in table order: the second of the pair closes the loop.
  auto cycle = ParseHosts(FromYaml("hosts: {x.example: y.example, y.example: x.example}"));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().Message(), "y.example, there is a cycle in domain name mapping");
}

TEST(ParseTun, DerivesTheIPv4AddressFromTheFakeRange) {
  struct Case {
    std::string yaml;
    std::string inet4;
  };
  const Case cases[] = {
      {"", "198.18.0.1/30"},
      {"dns: {fake-ip-range: ''}", "198.18.0.1/30"},
      {"dns: {fake-ip-range: 172.19.0.1/16}", "172.19.0.1/30"},
      {"dns: {fake-ip-range: 10.0.0.0/8, enhanced-mode: fake-ip}", "10.0.0.0/30"},
  };
  for (const auto& c : cases) {
    RawConfig raw = FromYaml(c.yaml);
    auto d = ParseDNS(raw, {});
    ASSERT_TRUE(d) << c.yaml << d.error().Message();
    auto tun = ParseTun(raw.Tun, *d);
    ASSERT_EQ(tun.Inet4Address.size(), 1u);
    EXPECT_EQ(tun.Inet4Address.front().String(), c.inet4) << c.yaml;
    // The remaining tun fields pass through ParseTun unchanged.
    EXPECT_EQ(tun.Stack, raw.Tun.Stack);
    EXPECT_EQ(tun.Inet6Address, raw.Tun.Inet6Address);
    EXPECT_EQ(tun.DNSHijack, raw.Tun.DNSHijack);
  }
}

// Covers the newer "sniff" table, the older "sniffing" list with its port whitelist, and the
// errors of both.
TEST(ParseSniffer, FormsAndErrors) {
  // The outer override-destination is the default for each sniffer: tls sets none and inherits
  // true, HTTP sets its own false. Protocol names are accepted in either case and stored in
  // capitals.
  auto s = ParseSniffer({}, FromYaml(
      "sniffer:\n"
      "  enable: true\n"
      "  override-destination: true\n"
      "  sniffing: [quic]\n"
      "  sniff:\n"
      "    tls: {ports: ['443', '8443']}\n"
      "    HTTP: {ports: ['80-90'], override-destination: false}\n"
      "  force-domain: ['+.example.com']\n"
      "  skip-dst-address: [10.0.0.0/8]\n").Sniffer);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Sniffers.size(), 2u);  // sniff wins over sniffing
  EXPECT_TRUE(s->Sniffers.at("TLS").OverrideDest);
  EXPECT_FALSE(s->Sniffers.at("HTTP").OverrideDest);
  // Port 85 lies inside the range "80-90", so this shows that ranges are expanded and not only
  // their ends matched.
  EXPECT_TRUE(s->Sniffers.at("HTTP").Ports.Check(85));
  ASSERT_EQ(s->ForceDomain.size(), 1u);
  EXPECT_TRUE(s->ForceDomain[0]->MatchDomain("a.example.com"));
  ASSERT_EQ(s->SkipDstAddress.size(), 1u);
  EXPECT_TRUE(s->SkipDstAddress[0]->MatchIp(netip::MustParseAddr("10.1.2.3")));

  auto old = ParseSniffer({}, FromYaml("sniffer: {sniffing: [tls, http], port-whitelist: ['443']}").Sniffer);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Sniffers.size(), 2u);

  struct Bad {
    std::string yaml;
    std::string error;
  };
  // Errors of the list readers are wrapped with the name of the setting they came from. With
  // "geosite:cn,google" the first name already fails, so only cn is reported.
  const Bad bad[] = {
      {"sniffer: {sniff: {ssh: {}}}", "not find the sniffer[ssh]"},
      {"sniffer: {sniffing: [tls], port-whitelist: ['x']}", ""},
      {"sniffer: {skip-dst-address: ['rule-set:x']}", "error in skip-dst-address, error:not found rule-set: x"},
      {"sniffer: {force-domain: ['geosite:cn,google']}", "error in force-domain, error:GeoSite data is not available: cn"},
  };
  for (const auto& b : bad) {
    auto r = ParseSniffer({}, FromYaml(b.yaml).Sniffer);
    ASSERT_FALSE(r) << b.yaml;
    EXPECT_TRUE(r.error().Message().starts_with(b.error)) << r.error().Message();
  }
}

// Three matchers are expected: one for cn, one for us, and one set for the three plain prefixes,
// although the plain items surround the geo item in the list.
TEST(ParseIPCIDR, GeoAndRuleSetFirstThenOneSet) {
  SetGeoBuilders(
      [](const std::string& code, const std::string&, bool, bool) -> Result<IpMatcherPtr> {
        auto set = std::make_shared<IpCidrSet>();
        (void)set->AddIpCidrForString(code == "cn" ? "1.0.0.0/8" : "2.0.0.0/8");
        return IpMatcherPtr(set);
      },
      nullptr);
  auto got = ParseIPCIDR({"10.0.0.0/8", "GEOIP:cn,us", "192.168.0.0/16", "10.1.0.0/16"}, nullptr, "t", {});
  // Cleared before the first ASSERT, because a failed ASSERT leaves the test at once and the
  // builders would stay installed for later tests.
  SetGeoBuilders(nullptr, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0]->MatchIp(netip::MustParseAddr("1.2.3.4")));
  EXPECT_TRUE((*got)[1]->MatchIp(netip::MustParseAddr("2.2.3.4")));
  EXPECT_TRUE((*got)[2]->MatchIp(netip::MustParseAddr("192.168.1.1")));
  EXPECT_TRUE((*got)[2]->MatchIp(netip::MustParseAddr("::ffff:10.9.9.9")));
  EXPECT_FALSE((*got)[2]->MatchIp(netip::MustParseAddr("11.0.0.1")));
}

}  // namespace
}  // namespace tarvok::config

namespace tarvok::config {
namespace {

// A cache-file table that only counts what is done to it.
class CountingTable final : public component::fakeip::FakeIpTable {
 public:
  std::optional<netip::Addr> GetByHost(const std::string& host) override {
    if (host == component::fakeip::kOffsetKey) return netip::MustParseAddr("10.0.0.9");
    return std::nullopt;
  }
  void PutByHost(const std::string&, const netip::Addr&) override {}
  std::optional<std::string> GetByIP(const netip::Addr&) override { return std::nullopt; }
  void PutByIP(const netip::Addr&, const std::string&) override {}
  void DelByIP(const netip::Addr&) override {}
  Status FlushFakeIP() override {
    ++flushes;
    return {};
  }
  int flushes = 0;
};

TEST(ParseDNS, StoredFakeIPMappingsWaitForTheApply) {
  // The cache file holds the state of a pool over 10.0.0.0/8; the new
  // configuration names another range, which would flush that table.
  auto table = std::make_shared<CountingTable>();
  // The lambda holds its own reference to the table and ignores its argument, so every request
  // gets the same counter.
  component::fakeip::SetFakeIpTableProvider([table](bool) { return table; });
  RawConfig raw = FromYaml(
      "profile: {store-fake-ip: true}\n"
      "dns: {enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16}\n");
  auto d = ParseDNS(raw, {});
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->FakeIPPool);
  EXPECT_TRUE(d->FakeIPPool->Persistent());
  EXPECT_EQ(table->flushes, 0);  // parsing alone touches nothing stored
  d->FakeIPPool->Restore();      // what the apply does
  EXPECT_EQ(table->flushes, 1);
  d->FakeIPPool->Restore();
  // The table still answers as before, since it drops all writes, so a second Restore that does
  // not flush shows that the pool itself remembers the first.
  EXPECT_EQ(table->flushes, 1);
  // Removes the provider so that pools built by later tests do not pick up this table.
  component::fakeip::SetFakeIpTableProvider(nullptr);
}

}  // namespace
}  // namespace tarvok::config
