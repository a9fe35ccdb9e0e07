// core as its own VLESS client and server: a "vless" proxy in the
// configuration and a named "vless" inbound of the same process, over TLS
// with the WebSocket carrier. curl goes through the mixed port, the rules
// send it to the "vless" proxy, which reaches the engine's own VLESS server,
// whose connections go DIRECT to a loopback origin; kdig's queries take the
// same road over UDP (packet addresses) from a UDP port forward to dnsmasq.
#include <fstream>

#include <gtest/gtest.h>

#include "component/ca/testing.h"
#include "tests/proxy_pair_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, VlessClientThroughTheEnginesOwnServer) {
  Origin origin;
  Dnsmasq upstream({"/vl.test/10.20.30.41"});
  TempDir home;
  auto cert = component::ca::testing::MakeCert(
      {.common_name = "vless.test", .dns_names = {"vless.test"}, .ip_addresses = {"127.0.0.1"}});
  std::ofstream(home.File("vless.crt")) << cert.pem;
  std::ofstream(home.File("vless.key")) << cert.key_pem;
  Ports p;
  const uint16_t vl = FreePort(), forward = FreePort(SOCK_DGRAM);
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: vl-out, type: vless, server: 127.0.0.1, port: {}, uuid: e2e user id, tls: true,
     skip-cert-verify: true, network: ws, ws-opts: {{path: /vl}}, udp: true, packet-encoding: packetaddr}}
rules:
  - IN-NAME,vl-in,DIRECT
  - MATCH,vl-out
listeners:
  - {{name: vl-in, type: vless, listen: 127.0.0.1, port: {}, certificate: vless.crt, private-key: vless.key,
     ws-path: /vl, users: [{{username: e2e, uuid: e2e user id}}]}}
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                p.mixed, vl, vl, forward, upstream.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  ASSERT_TRUE(WaitPort(vl, true)) << core.Log();
  EXPECT_NE(core.Log().find("Vless[vl-in] proxy listening at: 127.0.0.1:"), std::string::npos) << core.Log();

  ExpectCarries(p.mixed, forward, origin, "vl.test", "10.20.30.41", [&] { return core.Log(); });

  EXPECT_EQ(core.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests
