// Two cores: one serves an "anytls" inbound with a padding scheme of its
// own whose traffic goes DIRECT, the other has an "anytls" proxy to it.
// curl goes through the client core's mixed port to a loopback origin,
// several times over the pooled session; kdig's queries go from a UDP port
// forward of the client core, as UDP over a stream of the session, to
// dnsmasq. The proxy's TLS connections go through a "dialer-proxy": a
// "socks5" proxy to microsocks, which then holds the pooled session's
// connection to the inbound.
#include <gtest/gtest.h>

#include <fstream>

#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, AnyTLSProxyToASecondCoresAnyTLSInbound) {
  if (common::testutil::FindProgram("microsocks").empty()) GTEST_SKIP() << "microsocks not installed";
  Origin origin;
  Dnsmasq upstream({"/at.test/10.20.30.43"});
  TempDir server_home, client_home;
  auto cert = component::ca::testing::MakeCert(
      {.common_name = "anytls.test", .dns_names = {"anytls.test"}, .ip_addresses = {"127.0.0.1"}});
  std::ofstream(server_home.File("at.crt")) << cert.pem;
  std::ofstream(server_home.File("at.key")) << cert.key_pem;
  const uint16_t at = FreePort(), server_mixed = FreePort();
  WriteConfig(server_home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
rules:
  - MATCH,DIRECT
listeners:
  - {{name: at-in, type: anytls, listen: 127.0.0.1, port: {}, certificate: at.crt, private-key: at.key,
     users: {{alice: e2e secret}}, padding-scheme: "stop=4\n0=20-20\n1=150-300\n2=300-600,c,600-900\n3=500-800"}}
)",
                                       server_mixed, at));
  Core server(server_home);
  StartEngine(server, server_home);
  ASSERT_TRUE(WaitPort(at, true)) << server.Log();
  EXPECT_NE(server.Log().find("AnyTLS[at-in] proxy listening at: 127.0.0.1:"), std::string::npos)
      << server.Log();

  TempDir peer_dir;
  const uint16_t socks = FreePort();
  common::testutil::PeerProcess microsocks(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)}, peer_dir.File("microsocks.log"));
  ASSERT_TRUE(microsocks.WaitForTCPPort(socks)) << microsocks.Log();

  Ports p;
  const uint16_t forward = FreePort(SOCK_DGRAM);
  WriteConfig(client_home, fmt::format(R"(
mixed-port: {}
log-level: debug
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: hop, type: socks5, server: 127.0.0.1, port: {}}}
  - {{name: at-out, type: anytls, server: 127.0.0.1, port: {}, password: e2e secret, sni: anytls.test,
     skip-cert-verify: true, udp: true, min-idle-session: 1, dialer-proxy: hop}}
rules:
  - MATCH,at-out
listeners:
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                       p.mixed, socks, at, forward, upstream.port()));
  Core client(client_home);
  StartEngine(client, client_home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << client.Log();

  auto proxies = client.Call("getProxies");
  ASSERT_TRUE(proxies.is_object() && proxies.as_object().contains("at-out")) << proxies;
  EXPECT_EQ(proxies.at("at-out").at("type"), json::value("AnyTLS"));
  EXPECT_EQ(proxies.at("at-out").at("udp"), json::value(true));
  EXPECT_EQ(proxies.at("at-out").at("dialer-proxy"), json::value("hop"));

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
        << client.Log() << server.Log();
  }
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << client.Log();
  EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} at.test A 2>&1", forward)),
            "10.20.30.43\n")
      << client.Log() << server.Log();
  // The pooled sessions' TLS connections went through microsocks.
  bool via_hop = false;
  for (int i = 0; i < 200 && !via_hop; ++i) {
    via_hop = microsocks.Log().find(fmt::format("connected to 127.0.0.1:{}", at)) != std::string::npos;
    if (!via_hop) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(via_hop) << microsocks.Log();
  // The server's scheme replaced the built-in one in the client.
  EXPECT_NE(client.Log().find("[Update padding succeed]"), std::string::npos) << client.Log();

  EXPECT_EQ(client.Call("stopListener"), json::value(true));
  EXPECT_EQ(server.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests
