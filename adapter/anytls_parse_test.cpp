/*
 * Checks how an AnyTLS entry goes from configuration to a working adapter. The first test feeds
 * whole JSON entries to the shared parse helper, the second wraps a parsed adapter in a Proxy and
 * reads its JSON, and the third builds adapters straight from options and looks at the client and
 * pool settings they end up with. No connection is made to a server.
 */
#include <chrono>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/anytls.h"
#include "adapter/parse_testing.h"

namespace tarvok::adapter {
namespace {

using namespace std::chrono_literals;

TEST(ParseProxy, AnyTLSEntriesAndConstructorErrors) {
  // Ends in a comma, so each use must add at least one more key. The entry without a password is
  // therefore written out in full.
  const std::string head = R"({"name":"a","type":"anytls","server":"127.0.0.1","port":443,)";
  const std::vector<testing::ParseCase> cases = {
      {head + R"("password":"p"})", ""},
      {head + R"("password":"p","udp":true,"alpn":["h2"],"sni":"s.test","min-idle-session":2,)"
              R"("idle-session-check-interval":10,"idle-session-timeout":60,"dialer-proxy":"hop"})",
       ""},
      {R"({"name":"a","type":"anytls","server":"127.0.0.1","port":443})", "key 'password' missing"},
      {head + R"("password":"p","ech-opts":{"enable":true,"config":"!"}})",
       "base64 decode ech config string failed: illegal base64 data in input"},
  };
  testing::ExpectParses(cases, constant::AdapterType::kAnyTLS);
}

// What the controller's proxy list shows of one: its type, UDP, UDP over
// TCP and the dialer proxy.
TEST(ParseProxy, AnyTLSAsTheProxyListShowsIt) {
  auto parsed = ParseProxy(
      boost::json::parse(R"({"name":"a","type":"anytls","server":"127.0.0.1","port":443,)"
                         R"("password":"p","udp":true,"dialer-proxy":"hop"})")
          .as_object());
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Goes through NewProxy because udp, uot, smux and dialer-proxy are keys that the wrapper writes
  // from the adapter's answers.
  auto o = boost::json::parse(*NewProxy(*parsed)->MarshalJSON()).as_object();
  EXPECT_EQ(o.at("type").as_string(), "AnyTLS");
  EXPECT_EQ(o.at("udp").as_bool(), true);
  // The entry never mentions UDP over TCP; the adapter reports it by itself.
  EXPECT_EQ(o.at("uot").as_bool(), true);
  EXPECT_EQ(o.at("xudp").as_bool(), false);
  EXPECT_EQ(o.at("smux").as_bool(), false);
  EXPECT_EQ(o.at("dialer-proxy").as_string(), "hop");
  (void)(*parsed)->Close();
}

// The address and server name of an IPv6 server, the idle settings as the
// pool reads them.
TEST(AnyTLSOption, AddressServerNameAndIdleSettings) {
  struct Case {
    std::string server, sni;
    int check, timeout;
    std::string want_addr, want_host;
    std::chrono::nanoseconds want_check, want_timeout;
  };
  // Short idle settings are not used: a check of 3 s and a timeout of 5 s both become 30 s, as 0
  // does, while 10 s is kept for either. The IPv6 server has brackets in its address but none in
  // the TLS host.
  const std::vector<Case> cases = {
      {"2001:db8::1", "", 0, 0, "[2001:db8::1]:443", "2001:db8::1", 30s, 30s},
      {"example.test", "front.test", 3, 10, "example.test:443", "front.test", 30s, 10s},
      {"192.0.2.1", "", 10, 5, "192.0.2.1:443", "192.0.2.1", 10s, 30s},
  };
  for (const auto& c : cases) {
    outbound::AnyTLSOption o;
    o.Name = "a";
    o.Server = c.server;
    o.Port = 443;
    o.Password = "p";
    o.SNI = c.sni;
    o.IdleSessionCheckInterval = c.check;
    o.IdleSessionTimeout = c.timeout;
    auto a = outbound::NewAnyTLS(o);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->Addr(), c.want_addr);
    EXPECT_EQ((*a)->Client()->Config().Server, c.want_addr);
    // The sni value, when given, changes only this name: the second case still dials
    // example.test:443 but presents front.test.
    EXPECT_EQ((*a)->Client()->Config().TLS.Host, c.want_host);
    EXPECT_EQ((*a)->Client()->Pool()->check_interval(), c.want_check) << c.server;
    EXPECT_EQ((*a)->Client()->Pool()->idle_timeout(), c.want_timeout) << c.server;
    EXPECT_FALSE((*a)->SupportUDP());
    (void)(*a)->Close();
  }
}

}  // namespace
}  // namespace tarvok::adapter
