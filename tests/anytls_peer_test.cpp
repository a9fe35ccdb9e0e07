// Two cores: one serves an "anytls" inbound with a padding scheme of its
// own whose traffic goes DIRECT, the other has an "anytls" proxy to it.
// curl goes through the client core's mixed port to a loopback origin,
// several times over the pooled session; kdig's queries go from a UDP port
// forward of the client core, as UDP over a stream of the session, to
// dnsmasq. The proxy's TLS connections go through a "dialer-proxy": a
// "socks5" proxy to microsocks, which then holds the pooled session's
// connection to the inbound.
#include <fstream>

#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "tests/proxy_pair_testing.h"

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
  WriteConfig(server_home, DirectServerConfig(server_mixed, fmt::format(R"(
  - {{name: at-in, type: anytls, listen: 127.0.0.1, port: {}, certificate: at.crt, private-key: at.key,
     users: {{alice: e2e secret}}, padding-scheme: "stop=4\n0=20-20\n1=150-300\n2=300-600,c,600-900\n3=500-800"}})",
                                                                        at)));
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
  WriteConfig(client_home,
              ProxyClientConfig(p.mixed,
                                fmt::format(R"(
  - {{name: hop, type: socks5, server: 127.0.0.1, port: {}}}
  - {{name: at-out, type: anytls, server: 127.0.0.1, port: {}, password: e2e secret, sni: anytls.test,
     skip-cert-verify: true, udp: true, min-idle-session: 1, dialer-proxy: hop}})",
                                            socks, at),
                                "at-out", forward, upstream.port(), "log-level: debug"));
  Core client(client_home);
  StartEngine(client, client_home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << client.Log();

  ExpectProxy(client, "at-out", "AnyTLS", true);
  EXPECT_EQ(client.Call("getProxies").at("at-out").at("dialer-proxy"), json::value("hop"));

  // Later requests take the pooled session again.
  ExpectCarries(p.mixed, forward, origin, "at.test", "10.20.30.43",
                [&] { return client.Log() + server.Log(); });
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
        << client.Log() << server.Log();
  }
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
