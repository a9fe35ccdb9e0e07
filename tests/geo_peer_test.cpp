// Geo routing end to end: core downloads its geo files from the configured
// locations while it parses the configuration, routes by geosite, prefix,
// autonomous system and country, lets the DNS fallback filter judge answers
// by country with two dnsmasq upstreams, and answers the control channel's
// country look-up and geo updates.
#include <gtest/gtest.h>

#include "component/geodata/router/config.pb.h"
#include "component/geodata/router/testing.h"
#include "component/http/testing.h"
#include "component/mmdb/testing.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

namespace router = component::geodata::router;
namespace mt = component::mmdb::testing;
using component::http::testing::Reply;

std::string CountryDb(const char* code) {
  mt::Writer w("GeoLite2-Country");
  w.Insert("203.0.113.0/24", mt::Map{{"country", mt::Map{{"iso_code", code}}}});
  w.Insert("127.0.0.4/32", mt::Map{{"country", mt::Map{{"iso_code", "CN"}}}});
  w.Insert("198.51.100.0/24", mt::Map{{"country", mt::Map{{"iso_code", "US"}}}});
  return w.Bytes();
}

std::string AsnDb() {
  mt::Writer w("GeoLite2-ASN");
  w.Insert("127.0.0.3/32", mt::Map{{"autonomous_system_number", mt::Value(uint32_t{64500})},
                                   {"autonomous_system_organization", "Example Org"}});
  return w.Bytes();
}

// Serves the four geo files; a path can be switched to another answer.
class GeoOrigin {
 public:
  GeoOrigin()
      : server_([this](const component::http::testing::SeenRequest& r) {
          // The test swaps answers while the server may be handling a request, so both sides take
          // the lock. A path without an entry gets a 404.
          std::lock_guard lock(mu_);
          auto it = answers_.find(r.target);
          return it == answers_.end() ? Reply(404, "Not Found", {}, "no") : it->second;
        }) {
    Ok("/mmdb", CountryDb("CN"));
    Ok("/asn", AsnDb());
    Ok("/geosite", router::testing::SiteFile(
                       {router::testing::Site("cn", {{router::Domain::Full, "home.test"}}),
                        router::testing::Site("ads", {{router::Domain::RootDomain, "ads.test"}})}));
    Ok("/geoip", router::testing::IpFile({router::testing::Ip("cn", {"203.0.113.0/24"})}));
  }
  // Stores a complete 200 reply rather than the bare body, replacing any earlier answer for the
  // path.
  void Ok(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[path] = Reply(200, "OK", {}, body);
  }
  void Gone(const std::string& path) {
    std::lock_guard lock(mu_);
    answers_.erase(path);
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  // Declared last so that it is built after the mutex and map its handler uses, and destroyed
  // before them.
  component::http::testing::Server server_;
};

// The servers and the home directory are declared before the core, so they outlive it: the core is
// closed first when the test ends.
TEST(Geo, DownloadRouteFilterAndUpdate) {
  GeoOrigin geo;
  Origin origin;
  // The two servers give different addresses for each name, so an answer shows which upstream it
  // came from.
  Dnsmasq main_ns({"/foreign.test/198.51.100.7", "/home.test/203.0.113.5"});
  Dnsmasq fallback_ns({"/foreign.test/203.0.113.99", "/home.test/203.0.113.6"});
  TempDir home;
  Ports p;
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
log-level: info
geox-url:
  mmdb: {}
  asn: {}
  geosite: {}
  geoip: {}
rules:
  - GEOSITE,ads,REJECT
  - IP-CIDR,127.0.0.2/32,REJECT,no-resolve
  - IP-ASN,64500,REJECT,no-resolve
  - GEOIP,CN,REJECT,no-resolve
  - GEOIP,lan,DIRECT
  - MATCH,REJECT
dns:
  enable: true
  listen: 127.0.0.1:{}
  default-nameserver: [127.0.0.1:{}]
  nameserver: [127.0.0.1:{}]
  fallback: [127.0.0.1:{}]
  fallback-filter: {{geoip: true, geoip-code: CN}}
)", p.mixed, geo.Url("/mmdb"), geo.Url("/asn"), geo.Url("/geosite"), geo.Url("/geoip"), p.dns,
                                main_ns.port(), main_ns.port(), fallback_ns.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  for (const char* f : {"geoip.quenzodb", "ASN.mmdb", "GeoSite.dat"}) {
    EXPECT_TRUE(fs::exists(home.File(f))) << f << core.Log();
  }

  // A second parse downloads a missing file again, now through the running
  // dispatcher, from the control channel's worker.
  fs::remove(home.File("ASN.mmdb"));
  // The call returns only once the reply has arrived, so the file can be checked at once without
  // polling.
  EXPECT_EQ(core.CallText("setupConfig", json::object{{"test-url", "http://127.0.0.1:1/"}}),
            json::value(""));
  EXPECT_TRUE(fs::exists(home.File("ASN.mmdb"))) << core.Log();

  const std::string via = fmt::format("-x http://127.0.0.1:{} ", p.mixed);
  EXPECT_EQ(Curl(via + fmt::format("http://127.0.0.1:{}/", origin.port())), "hello from origin");
  // Each host is meant for a different REJECT rule, in the order of the configuration.
  for (const char* host : {"www.ads.test", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    auto out = Curl(via + fmt::format("http://{}:{}/", host, origin.port()));
    EXPECT_EQ(out.find("hello"), std::string::npos) << host << ": " << out;
  }
  for (const char* line : {"match GeoSite(ads) using REJECT", "match IPCIDR(127.0.0.2/32) using REJECT",
                           "match IPASN(64500) using REJECT", "match GeoIP(cn) using REJECT",
                           "match GeoIP(lan) using DIRECT"}) {
    EXPECT_NE(core.Log().find(line), std::string::npos) << line << "\n" << core.Log();
  }

  // The main server's foreign answer gives way to the fallback's; an answer
  // in the country stays.
  auto dig = [&](const std::string& name) {
    return Shell(fmt::format("kdig +short +time=3 +retry=1 @127.0.0.1 -p {} {} A 2>&1", p.dns, name));
  };
  EXPECT_EQ(dig("foreign.test"), "203.0.113.99\n") << core.Log();
  EXPECT_EQ(dig("home.test"), "203.0.113.5\n");

  // Codes come back in lower case. An address outside the database and text that is no address
  // both give an empty string.
  EXPECT_EQ(core.Call("getCountryCode", json::string("203.0.113.9")), json::value("cn"));
  EXPECT_EQ(core.Call("getCountryCode", json::string("10.0.0.1")), json::value(""));
  EXPECT_EQ(core.Call("getCountryCode", json::string("not an address")), json::value(""));

  // The new file must be served before the update is requested. The same address then has to
  // change from cn to jp in the running core.
  geo.Ok("/mmdb", CountryDb("JP"));
  EXPECT_EQ(core.CallText("updateGeoData", json::object{{"geo-type", "MMDB"}, {"geo-name", "geoip.quenzodb"}}),
            json::value(""));
  EXPECT_EQ(core.Call("getCountryCode", json::string("203.0.113.9")), json::value("jp"));
  // With the entry erased the origin answers 404; the failure comes back as the reply's data, and
  // no file may be left behind.
  geo.Gone("/geoip");
  EXPECT_EQ(core.CallText("updateGeoData", json::object{{"geo-type", "GEOIP"}, {"geo-name", "GeoIP.dat"}}),
            json::value("can't download GeoIP database file: 404 Not Found"));
  EXPECT_FALSE(fs::exists(home.File("GeoIP.dat")));
  // An absolute name outside the home directory is refused. Only the start of the message is
  // compared.
  EXPECT_EQ(core.CallText("updateGeoData", json::object{{"geo-type", "MMDB"}, {"geo-name", "/etc/x.mmdb"}})
                .as_string()
                .starts_with("path is not subpath of home directory"),
            true);
}

}  // namespace
}  // namespace tarvok::tests
