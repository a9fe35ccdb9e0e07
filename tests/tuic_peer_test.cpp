// TUIC between engines: a second core's fixed "tuic-server" record serves
// a "tuic" proxy of the first (version 5 native, version 4 quic relay, and
// UDP over a TUIC stream), and one core is its own client of a "tuic"
// inbound. curl goes through the client core's mixed port to a loopback
// origin; kdig's queries go from a UDP port forward to dnsmasq.
#include <fstream>

#include <gtest/gtest.h>

#include "component/ca/testing.h"
#include "tests/proxy_pair_testing.h"

namespace tarvok::tests {
namespace {

// Used on both sides, as the key in the server's "users" map and as the proxy's "uuid"; a version
// 5 login works only while the two are equal.
constexpr std::string_view kUser = "2b1e6a1c-0d5e-4f0a-9a52-3f3a1c9d7e01";

TEST(Engine, TuicProxiesToASecondCoresTuicServer) {
  Origin origin;
  Dnsmasq upstream({"/tu.test/10.20.30.43"});
  TempDir server_home, client_home;
  // TUIC runs over QUIC, so its port is picked among UDP ports. The mixed port is there to give
  // the test a TCP port it can wait for.
  const uint16_t tu = FreePort(SOCK_DGRAM), server_mixed = FreePort();
  // The record has a token as well as users, so one listener takes both the version 4 and the
  // version 5 clients of the cases below.
  WriteConfig(server_home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
tuic-server:
  enable: true
  listen: 127.0.0.1:{}
  token: [e2e token]
  users: {{{}: e2e password}}
rules:
  - MATCH,DIRECT
)",
                                       server_mixed, tu, kUser));
  Core server(server_home);
  StartEngine(server, server_home);
  ASSERT_TRUE(WaitPort(server_mixed, true)) << server.Log();

  // proxy is YAML text pasted into the flow map after the keys that the cases share, so it must
  // not start or end with a comma.
  struct Case {
    std::string name, proxy;
  };
  // No version is named: a token makes the proxy speak version 4, a uuid with a password version
  // 5.
  const std::vector<Case> cases = {
      {"v5 native", fmt::format("uuid: {}, password: e2e password", kUser)},
      {"v4 quic", "token: e2e token, udp-relay-mode: quic"},
      {"v5 udp over stream", fmt::format("uuid: {}, password: e2e password, udp-over-stream: true", kUser)},
  };
  // Each case rewrites the configuration in the same client_home and starts a fresh client core on
  // it, which is destroyed at the end of the iteration. The server core stays up throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ports p;
    const uint16_t forward = FreePort(SOCK_DGRAM);
    WriteConfig(client_home,
                ProxyClientConfig(
                    p.mixed,
                    fmt::format("  - {{name: tu-out, type: tuic, server: 127.0.0.1, port: {}, "
                                "skip-cert-verify: true, {}}}",
                                tu, c.proxy),
                    "tu-out", forward, upstream.port()));
    Core client(client_home);
    StartEngine(client, client_home);
    ASSERT_TRUE(WaitPort(p.mixed, true)) << client.Log();
    ExpectProxy(client, "tu-out", "Tuic", true);
    // The logs are passed as a function, so they are read when it is called and not before the
    // transfers have run.
    ExpectCarries(p.mixed, forward, origin, "tu.test", "10.20.30.43",
                  [&] { return client.Log() + server.Log(); });
    EXPECT_EQ(client.Call("stopListener"), json::value(true));
  }
  EXPECT_EQ(server.Call("stopListener"), json::value(true));
}

TEST(Engine, TuicClientThroughTheEnginesOwnTuicInbound) {
  Origin origin;
  Dnsmasq upstream({"/tu.test/10.20.30.44"});
  TempDir home;
  auto cert = component::ca::testing::MakeCert(
      {.common_name = "tuic.test", .dns_names = {"tuic.test"}, .ip_addresses = {"127.0.0.1"}});
  // Both files go into the home directory, where the listener's relative names point, and must
  // exist before the engine starts. Each temporary stream is flushed and closed at the end of its
  // statement.
  std::ofstream(home.File("tuic.crt")) << cert.pem;
  std::ofstream(home.File("tuic.key")) << cert.key_pem;
  Ports p;
  const uint16_t tu = FreePort(SOCK_DGRAM), forward = FreePort(SOCK_DGRAM);
  // The order of the rules matters. What comes out of tu-in must match DIRECT first; with
  // MATCH,tu-out ahead it would be sent into the proxy again and loop. Listener f names no proxy,
  // so a query goes from f by MATCH to tu-out, then to tu-in and DIRECT to dnsmasq.
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: tu-out, type: tuic, server: 127.0.0.1, port: {}, skip-cert-verify: true, uuid: {}, password: pw}}
rules:
  - IN-NAME,tu-in,DIRECT
  - MATCH,tu-out
listeners:
  - {{name: tu-in, type: tuic, listen: 127.0.0.1, port: {}, certificate: tuic.crt, private-key: tuic.key,
     users: {{{}: pw}}}}
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                p.mixed, tu, kUser, tu, kUser, forward, upstream.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << core.Log();
  EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} tu.test A 2>&1", forward)),
            "10.20.30.44\n")
      << core.Log();
  EXPECT_EQ(core.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests
