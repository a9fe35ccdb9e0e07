// Two cores: one serves a "hysteria2" inbound (salamander, a masquerade)
// whose traffic goes DIRECT, the other has a "hysteria2" proxy to it. curl
// goes through the client core's mixed port to a loopback origin; kdig's
// queries go from a UDP port forward of the client core through the
// proxy's UDP session to dnsmasq.
#include <gtest/gtest.h>

#include "tests/proxy_pair_testing.h"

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
  WriteConfig(server_home,
              DirectServerConfig(server_mixed, fmt::format(R"(
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {}, users: {{alice: e2e-secret}},
     obfs: salamander, obfs-password: e2e-obfs, up: 200 Mbps, down: 200 Mbps,
     certificate: {}, private-key: {}, masquerade: 'http://127.0.0.1:{}/'}})",
                                                           hy, cert, key, origin.port())));
  Core server(server_home);
  StartEngine(server, server_home);
  ASSERT_TRUE(WaitPort(server_mixed, true)) << server.Log();

  Ports p;
  const uint16_t forward = FreePort(SOCK_DGRAM);
  WriteConfig(client_home, ProxyClientConfig(p.mixed,
                                             fmt::format(R"(
  - {{name: hy-out, type: hysteria2, server: 127.0.0.1, port: {}, password: e2e-secret,
     obfs: salamander, obfs-password: e2e-obfs, skip-cert-verify: true, up: 100 Mbps, down: 100 Mbps}})",
                                                         hy),
                                             "hy-out", forward, upstream.port()));
  Core client(client_home);
  StartEngine(client, client_home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << client.Log();

  ExpectProxy(client, "hy-out", "Hysteria2", true);
  ExpectCarries(p.mixed, forward, origin, "hy2.test", "10.20.30.43",
                [&] { return client.Log() + server.Log(); });

  EXPECT_EQ(client.Call("stopListener"), json::value(true));
  EXPECT_EQ(server.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests
