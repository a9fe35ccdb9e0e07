// Two cores: one serves a "mieru" inbound whose traffic goes DIRECT, the
// other has a "mieru" proxy to it. curl goes through the client core's
// mixed port to a loopback origin; kdig's queries go from a UDP port
// forward of the client core over the mieru session to dnsmasq.
#include <gtest/gtest.h>

#include "tests/proxy_pair_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, MieruProxyToASecondCoresMieruInbound) {
  Origin origin;
  Dnsmasq upstream({"/mi.test/10.20.30.42"});
  TempDir server_home, client_home;
  const uint16_t mi = FreePort(), server_mixed = FreePort();
  WriteConfig(server_home, DirectServerConfig(server_mixed, fmt::format(R"(
  - {{name: mi-in, type: mieru, listen: 127.0.0.1, port: {}, transport: TCP, users: {{alice: e2e secret}}}})",
                                                                        mi)));
  Core server(server_home);
  StartEngine(server, server_home);
  ASSERT_TRUE(WaitPort(mi, true)) << server.Log();

  Ports p;
  const uint16_t forward = FreePort(SOCK_DGRAM);
  WriteConfig(client_home, ProxyClientConfig(p.mixed,
                                             fmt::format(R"(
  - {{name: mi-out, type: mieru, server: 127.0.0.1, port: {}, transport: TCP, udp: true,
     username: alice, password: e2e secret, multiplexing: MULTIPLEXING_LOW}})",
                                                         mi),
                                             "mi-out", forward, upstream.port()));
  Core client(client_home);
  StartEngine(client, client_home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << client.Log();

  ExpectProxy(client, "mi-out", "Mieru", true);
  ExpectCarries(p.mixed, forward, origin, "mi.test", "10.20.30.42",
                [&] { return client.Log() + server.Log(); });

  EXPECT_EQ(client.Call("stopListener"), json::value(true));
  EXPECT_EQ(server.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests
