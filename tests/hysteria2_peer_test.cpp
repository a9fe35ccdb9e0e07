// Two cores: one serves a "hysteria2" inbound (salamander, a masquerade)
// whose traffic goes DIRECT, the other has a "hysteria2" proxy to it. curl
// goes through the client core's mixed port to a loopback origin; kdig's
// queries go from a UDP port forward of the client core through the
// proxy's UDP session to dnsmasq.
#include <gtest/gtest.h>

#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, Hysteria2ProxyToASecondCoresHysteria2Inbound) {
  Origin origin;
  Dnsmasq upstream({"/hy2.test/10.20.30.43"});
  TempDir server_home, client_home;
  const uint16_t hy = FreePort(SOCK_DGRAM), server_mixed = FreePort();
  const std::string cert = server_home.File("cert.pem"), key = server_home.File("key.pem");
  Shell(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=hy2.test -addext subjectAltName=DNS:hy2.test -keyout {} -out {} 2>&1",
                    key, cert));
  WriteConfig(server_home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
rules:
  - MATCH,DIRECT
listeners:
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {}, users: {{alice: e2e-secret}},
     obfs: salamander, obfs-password: e2e-obfs, up: 200 Mbps, down: 200 Mbps,
     certificate: {}, private-key: {}, masquerade: 'http://127.0.0.1:{}/'}}
)",
                                       server_mixed, hy, cert, key, origin.port()));
  Core server(server_home);
  StartEngine(server, server_home);
  ASSERT_TRUE(WaitPort(server_mixed, true)) << server.Log();

  Ports p;
  const uint16_t forward = FreePort(SOCK_DGRAM);
  WriteConfig(client_home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: hy-out, type: hysteria2, server: 127.0.0.1, port: {}, password: e2e-secret,
     obfs: salamander, obfs-password: e2e-obfs, skip-cert-verify: true, up: 100 Mbps, down: 100 Mbps}}
rules:
  - MATCH,hy-out
listeners:
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                       p.mixed, hy, forward, upstream.port()));
  Core client(client_home);
  StartEngine(client, client_home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << client.Log();

  auto proxies = client.Call("getProxies");
  ASSERT_TRUE(proxies.is_object() && proxies.as_object().contains("hy-out")) << proxies;
  EXPECT_EQ(proxies.at("hy-out").at("type"), json::value("Hysteria2"));
  EXPECT_EQ(proxies.at("hy-out").at("udp"), json::value(true));

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << client.Log() << server.Log();
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << client.Log();
  EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} hy2.test A 2>&1", forward)),
            "10.20.30.43\n")
      << client.Log() << server.Log();

  EXPECT_EQ(client.Call("stopListener"), json::value(true));
  EXPECT_EQ(server.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests
