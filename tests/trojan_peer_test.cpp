// core as a Trojan client through Debian's trojan server: a "trojan" proxy
// in the configuration, curl through the mixed port (HTTP and SOCKS5) to a
// loopback origin, and kdig's queries over UDP from a UDP port forward,
// through the proxy's UDP association, to dnsmasq.
#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, TrojanClientThroughDebiansServer) {
  if (common::testutil::FindProgram("trojan").empty() || common::testutil::FindProgram("openssl").empty()) {
    GTEST_SKIP() << "trojan or openssl not installed";
  }
  Origin origin;
  Dnsmasq upstream({"/trojan.test/10.20.30.41"});
  TempDir home, peer_dir;
  const std::string cert = peer_dir.File("cert.pem"), key = peer_dir.File("key.pem");
  Shell(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=trojan.test -addext subjectAltName=DNS:trojan.test -keyout {} -out {} 2>&1",
                    key, cert));
  const uint16_t server_port = FreePort();
  std::ofstream(peer_dir.File("server.json")) << json::serialize(json::object{
      {"run_type", "server"},
      {"local_addr", "127.0.0.1"},
      {"local_port", server_port},
      // Where strangers go; nothing here is one.
      {"remote_addr", "127.0.0.1"},
      {"remote_port", origin.port()},
      {"password", json::array{"e2e-trojan"}},
      {"log_level", 1},
      {"ssl", {{"cert", cert}, {"key", key}, {"alpn", json::array{"http/1.1"}}}}});
  common::testutil::PeerProcess server({"trojan", "-c", peer_dir.File("server.json")}, peer_dir.File("server.log"));
  ASSERT_TRUE(server.WaitForTCPPort(server_port)) << server.Log();

  Ports p;
  const uint16_t forward = FreePort(SOCK_DGRAM);
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: tj-out, type: trojan, server: 127.0.0.1, port: {}, password: e2e-trojan, sni: trojan.test,
     skip-cert-verify: true, udp: true}}
rules:
  - MATCH,tj-out
listeners:
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                p.mixed, server_port, forward, upstream.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << core.Log() << server.Log();
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << core.Log() << server.Log();
  EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} trojan.test A 2>&1", forward)),
            "10.20.30.41\n")
      << core.Log() << server.Log();
}

}  // namespace
}  // namespace tarvok::tests
