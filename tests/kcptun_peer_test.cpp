// An "ss" proxy over the "kcptun" plug-in in a running core: curl through
// the mixed port rides KCP to kcptun-server, which hands the stream to
// ss-server and on to a loopback origin. kdig's queries, carried as UDP
// over TCP, take a second kcptun-server to a second core's Shadowsocks
// listener, which reads UDP over TCP (ss-server does not).
#include <gtest/gtest.h>

#include "tests/proxy_pair_testing.h"

namespace tarvok::tests {
namespace {

namespace tu = common::testutil;

// Starts a kcptun-server that takes KCP on UDP `port` and opens TCP streams to `target`, both on
// loopback. It returns once the UDP port is bound or the wait has failed. A gtest ASSERT needs a
// void function, so this uses EXPECT: a failed wait is recorded and the caller still gets the
// process.
std::unique_ptr<tu::PeerProcess> KcptunServer(const TempDir& dir, uint16_t port, uint16_t target,
                                              const std::string& name) {
  auto p = std::make_unique<tu::PeerProcess>(
      std::vector<std::string>{"kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                               "127.0.0.1:" + std::to_string(target), "--key", "kcp-e2e", "--crypt", "twofish",
                               "--mode", "fast2", "--quiet"},
      dir.File(name + ".log"));
  EXPECT_TRUE(p->WaitForUDPPort(port)) << p->Log();
  return p;
}

TEST(Engine, SsProxyOverKcptunReachesSsServerAndAnotherCore) {
  for (const char* program : {"kcptun-server", "ss-server", "curl", "kdig"}) {
    if (tu::FindProgram(program).empty()) GTEST_SKIP() << program << " not installed";
  }
  Origin origin;
  Dnsmasq upstream({"/kcp.test/10.20.30.41"});
  TempDir peers, server_home, home;
  Ports p;
  // `ss` is a TCP port, because ss-server runs here without -u; the kcptun ports are datagram
  // ones, since KCP runs over UDP.
  const uint16_t ss = FreePort(), core_ss = FreeTCPAndUDPPort(), kcp_ss = FreePort(SOCK_DGRAM),
                 kcp_core = FreePort(SOCK_DGRAM), forward = FreePort(SOCK_DGRAM);

  tu::PeerProcess ss_server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "e2e-secret", "-m",
                             "aes-256-gcm"},
                            peers.File("ss-server.log"));
  ASSERT_TRUE(ss_server.WaitForTCPPort(ss)) << ss_server.Log();

  WriteConfig(server_home, fmt::format(R"(
bind-address: 127.0.0.1
ipv6: false
rules:
  - MATCH,DIRECT
listeners:
  - {{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: e2e-secret}}
)",
                                       core_ss));
  Core server(server_home);
  StartEngine(server, server_home);
  ASSERT_TRUE(WaitPort(core_ss, true)) << server.Log();

  // Both targets already listen at this point, so a stream that arrives can be handed on straight
  // away.
  auto to_ss = KcptunServer(peers, kcp_ss, ss, "kcptun-ss");
  auto to_core = KcptunServer(peers, kcp_core, core_ss, "kcptun-core");

  // key and crypt must equal what KcptunServer passes, or neither end could read the other's
  // packets. The text is an argument of fmt::format, so its braces stay single while those in the
  // format string are doubled.
  const std::string opts = "{key: kcp-e2e, crypt: twofish, mode: fast2, conn: 2}";
  // Rules are tried in order: the first sends what enters at listener f, the kdig queries, to
  // via-core, and the catch-all leaves curl's connections to via-ss-server. With MATCH first, the
  // queries would go to ss-server as well.
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: via-ss-server, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: e2e-secret, udp: true, plugin: kcptun, plugin-opts: {}}}
  - {{name: via-core, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: e2e-secret, udp: true, plugin: kcptun, plugin-opts: {}}}
rules:
  - IN-NAME,f,via-core
  - MATCH,via-ss-server
listeners:
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                p.mixed, kcp_ss, opts, kcp_core, opts, forward, upstream.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();

  ExpectCarries(p.mixed, forward, origin, "kcp.test", "10.20.30.41", [&] {
    return core.Log() + to_ss->Log() + ss_server.Log() + to_core->Log() + server.Log();
  });
}

}  // namespace
}  // namespace tarvok::tests
