// Two cores: one serves a "mieru" inbound whose traffic goes DIRECT, the
// other has a "mieru" proxy to it. curl goes through the client core's
// mixed port to a loopback origin; kdig's queries go from a UDP port
// forward of the client core over the mieru session to dnsmasq.
#include <gtest/gtest.h>

#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, MieruProxyToASecondCoresMieruInbound) {
  Origin origin;
  Dnsmasq upstream({"/mi.test/10.20.30.42"});
  TempDir server_home, client_home;
  const uint16_t mi = FreePort(), server_mixed = FreePort();
  WriteConfig(server_home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
rules:
  - MATCH,DIRECT
listeners:
  - {{name: mi-in, type: mieru, listen: 127.0.0.1, port: {}, transport: TCP, users: {{alice: e2e secret}}}}
)",
                                       server_mixed, mi));
  Core server(server_home);
  StartEngine(server, server_home);
  ASSERT_TRUE(WaitPort(mi, true)) << server.Log();

  Ports p;
  const uint16_t forward = FreePort(SOCK_DGRAM);
  WriteConfig(client_home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: mi-out, type: mieru, server: 127.0.0.1, port: {}, transport: TCP, udp: true,
     username: alice, password: e2e secret, multiplexing: MULTIPLEXING_LOW}}
rules:
  - MATCH,mi-out
listeners:
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                       p.mixed, mi, forward, upstream.port()));
  Core client(client_home);
  StartEngine(client, client_home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << client.Log();

  auto proxies = client.Call("getProxies");
  ASSERT_TRUE(proxies.is_object() && proxies.as_object().contains("mi-out")) << proxies;
  EXPECT_EQ(proxies.at("mi-out").at("type"), json::value("Mieru"));
  EXPECT_EQ(proxies.at("mi-out").at("udp"), json::value(true));

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << client.Log() << server.Log();
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << client.Log();
  EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} mi.test A 2>&1", forward)),
            "10.20.30.42\n")
      << client.Log() << server.Log();

  EXPECT_EQ(client.Call("stopListener"), json::value(true));
  EXPECT_EQ(server.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests
