// core as a Trojan client through Debian's trojan server: a "trojan" proxy
// in the configuration, curl through the mixed port (HTTP and SOCKS5) to a
// loopback origin, and kdig's queries over UDP from a UDP port forward,
// through the proxy's UDP association, to dnsmasq.
#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "tests/proxy_pair_testing.h"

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
  WriteConfig(home, ProxyClientConfig(p.mixed,
                                      fmt::format(R"(
  - {{name: tj-out, type: trojan, server: 127.0.0.1, port: {}, password: e2e-trojan, sni: trojan.test,
     skip-cert-verify: true, udp: true}})",
                                                  server_port),
                                      "tj-out", forward, upstream.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();

  ExpectCarries(p.mixed, forward, origin, "trojan.test", "10.20.30.41",
                [&] { return core.Log() + server.Log(); });
}

}  // namespace
}  // namespace tarvok::tests
