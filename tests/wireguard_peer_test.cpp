// core as a WireGuard client: a "wireguard" proxy in a select group, with
// core and curl in the client namespace and wireguard-go with the
// origins in the server namespace (adapter/outbound/wireguard/peer_testing.h).
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "adapter/outbound/wireguard/peer_testing.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

namespace wgtest = adapter::outbound::testing;

TEST(Engine, WireGuardProxyInASelectGroup) {
  wgtest::Lab lab;
  if (!lab.Up()) {
    if (!common::testutil::IsRoot()) GTEST_SKIP() << lab.why;
    FAIL() << lab.why;
  }
  TempDir home;
  const uint16_t mixed = 7890;
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
hosts:
  origin.wg.test: 172.16.0.1
proxies:
  - {{name: wg-out, type: wireguard, server: 10.203.0.2, port: 51820, ip: 172.16.0.2, udp: true,
     private-key: "{}", public-key: "{}"}}
proxy-groups:
  - {{name: Sel, type: select, proxies: [DIRECT, wg-out]}}
rules:
  - MATCH,Sel
)",
                                mixed, wgtest::B64(wgtest::KeyBytes(10)), wgtest::PubB64(50)));
  Core core(home, lab.cli.get());
  StartEngine(core, home);
  ASSERT_TRUE(lab.cli->WaitForTCPPort(mixed, nullptr, 10s)) << core.Log();

  auto proxies = core.Call("getProxies");
  ASSERT_TRUE(proxies.is_object()) << proxies;
  EXPECT_EQ(proxies.at("wg-out").at("type"), json::value("WireGuard")) << proxies.at("wg-out");
  // Configured but unused: no handshake has reached the server.
  auto before = lab.srv->Run({"wg", "show", lab.dev, "latest-handshakes"});
  EXPECT_NE(before.output.find("\t0"), std::string::npos) << before.output;

  EXPECT_EQ(core.CallText("changeProxy", json::object{{"group-name", "Sel"}, {"proxy-name", "wg-out"}}),
            json::value(""));
  auto curl = lab.cli->Run({"curl", "-s", "-S", "--noproxy", "", "--max-time", "20", "-x",
                            fmt::format("http://127.0.0.1:{}", mixed), "http://172.16.0.1:8080/engine"},
                           40s);
  EXPECT_EQ(curl.output, "through the tunnel /engine") << core.Log();
  auto socks = lab.cli->Run({"curl", "-s", "-S", "--max-time", "20", "--socks5",
                             fmt::format("127.0.0.1:{}", mixed), "http://172.16.0.1:8080/socks"},
                            40s);
  EXPECT_EQ(socks.output, "through the tunnel /socks") << core.Log();
  // A name is resolved by the engine, then connected through the tunnel.
  auto named = lab.cli->Run({"curl", "-s", "-S", "--max-time", "20", "--socks5-hostname",
                             fmt::format("127.0.0.1:{}", mixed), "http://origin.wg.test:8080/named"},
                            40s);
  EXPECT_EQ(named.output, "through the tunnel /named") << core.Log();
}

// "remote-dns-resolve": a name only dnsmasq behind the tunnel knows, which
// the engine's own name server refuses, is resolved through the tunnel.
TEST(Engine, WireGuardResolvesNamesThroughTheTunnel) {
  if (common::testutil::FindProgram("dnsmasq").empty() && ::access("/usr/sbin/dnsmasq", X_OK) != 0) {
    GTEST_SKIP() << "dnsmasq not installed";
  }
  wgtest::Lab lab;
  if (!lab.Up()) {
    if (!common::testutil::IsRoot()) GTEST_SKIP() << lab.why;
    FAIL() << lab.why;
  }
  common::testutil::PeerProcess dnsmasq(
      lab.srv->Command({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                        "--bind-interfaces", "--listen-address=172.16.0.1", "--user=root",
                        "--pid-file=" + lab.dir.File("dnsmasq.pid").string(), "--address=/secret.wg.test/172.16.0.1"}),
      lab.dir.File("dnsmasq.log"));
  bool answering = false;
  for (int i = 0; i < 50 && !answering; ++i) {
    answering = lab.srv->Run({"kdig", "@172.16.0.1", "+short", "+time=1", "secret.wg.test"}, 5s).output.find(
                    "172.16.0.1") != std::string::npos;
    if (!answering) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answering) << dnsmasq.Log();

  TempDir home;
  const uint16_t mixed = 7890;
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
dns:
  enable: true
  nameserver: ["rcode://refused"]
proxies:
  - {{name: wg-out, type: wireguard, server: 10.203.0.2, port: 51820, ip: 172.16.0.2, udp: true,
     private-key: "{}", public-key: "{}", remote-dns-resolve: true, dns: [172.16.0.1]}}
rules:
  - MATCH,wg-out
)",
                                mixed, wgtest::B64(wgtest::KeyBytes(10)), wgtest::PubB64(50)));
  Core core(home, lab.cli.get());
  StartEngine(core, home);
  ASSERT_TRUE(lab.cli->WaitForTCPPort(mixed, nullptr, 10s)) << core.Log();
  auto named = lab.cli->Run({"curl", "-s", "-S", "--max-time", "20", "--socks5-hostname",
                             fmt::format("127.0.0.1:{}", mixed), "http://secret.wg.test:8080/remote"},
                            40s);
  EXPECT_EQ(named.output, "through the tunnel /remote") << core.Log() << dnsmasq.Log();
  dnsmasq.Stop();
}

}  // namespace
}  // namespace tarvok::tests
