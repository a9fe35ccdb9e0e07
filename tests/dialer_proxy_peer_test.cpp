// A proxy that reaches its own server through another proxy named by
// "dialer-proxy": a "socks5" proxy whose server, microsocks, is dialled
// through an "ss" proxy to the engine's own Shadowsocks listener. curl goes
// through the mixed port; the connections list shows the Shadowsocks
// listener's connection to microsocks.
#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, DialerProxyReachesTheServerThroughTheNamedProxy) {
  if (common::testutil::FindProgram("microsocks").empty()) GTEST_SKIP() << "microsocks not installed";
  Origin origin;
  TempDir home, peer_dir;
  Ports p;
  const uint16_t ss = FreeTCPAndUDPPort(), socks = FreePort();
  common::testutil::PeerProcess microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)},
                                           peer_dir.File("microsocks.log"));
  ASSERT_TRUE(microsocks.WaitForTCPPort(socks)) << microsocks.Log();
  WriteConfig(home, fmt::format(R"(
mixed-port: {mixed}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: hop, type: ss, server: 127.0.0.1, port: {ss}, cipher: aes-256-gcm, password: hop-secret}}
  - {{name: outer, type: socks5, server: 127.0.0.1, port: {socks}, dialer-proxy: hop}}
rules:
  - IN-NAME,ss-in,DIRECT
  - MATCH,outer
listeners:
  - {{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {ss}, cipher: aes-256-gcm, password: hop-secret}}
)",
                                fmt::arg("mixed", p.mixed), fmt::arg("ss", ss), fmt::arg("socks", socks)));
  Core core(home);
  StartEngine(core, home);
  for (uint16_t port : {p.mixed, ss}) ASSERT_TRUE(WaitPort(port, true)) << core.Log();

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin") << core.Log();

  std::thread slow([&] { (void)Curl(fmt::format("-x http://127.0.0.1:{} {}slow", p.mixed, url)); });
  bool via_hop = false, via_outer = false;
  json::value conns;
  for (int i = 0; i < 500 && !(via_hop && via_outer); ++i) {
    conns = json::parse(core.Call("getConnections").as_string());
    via_hop = via_outer = false;
    if (conns.at("connections").is_array()) {
      for (const auto& c : conns.at("connections").as_array()) {
        const auto& m = c.at("metadata");
        // The Shadowsocks listener's connection goes to microsocks.
        via_hop = via_hop || (m.at("inboundName") == json::value("ss-in") &&
                              m.at("destinationPort") == json::value(std::to_string(socks)));
        for (const auto& hop : c.at("chains").as_array()) via_outer = via_outer || hop == json::value("outer");
      }
    }
    if (!(via_hop && via_outer)) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(via_hop) << conns;
  EXPECT_TRUE(via_outer) << conns;
  origin.ReleaseSlow();
  slow.join();
}

}  // namespace
}  // namespace tarvok::tests
