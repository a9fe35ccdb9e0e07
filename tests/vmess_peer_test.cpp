// core as its own VMess client and server: two "vmess" proxies in the
// configuration, one over WebSocket in TLS to a named "vmess" inbound of the
// same process (UDP as XUDP), one over plain TCP to the fixed server of
// "vmess-config" (alterId 1, UDP per destination). curl goes through the
// mixed port and a named SOCKS port, kdig through two UDP port forwards;
// the rules send each to its proxy, whose server's connections go DIRECT
// to loopback servers.
#include <gtest/gtest.h>

#include <fstream>

#include "component/ca/testing.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, VmessClientsThroughTheEnginesOwnServers) {
  Origin origin;
  Dnsmasq upstream({"/vm.test/10.20.30.42"});
  TempDir home;
  auto cert = component::ca::testing::MakeCert(
      {.common_name = "vmess.test", .dns_names = {"vmess.test"}, .ip_addresses = {"127.0.0.1"}});
  std::ofstream(home.File("vmess.crt")) << cert.pem;
  std::ofstream(home.File("vmess.key")) << cert.key_pem;
  Ports p;
  const uint16_t ws = FreePort(), fixed = FreePort(), socks = FreePort();
  const uint16_t forward_ws = FreePort(SOCK_DGRAM), forward_fixed = FreePort(SOCK_DGRAM);
  const std::string id = "3b1a1d5c-58f8-4c2e-9f55-1d0e0b6b9d2e";
  WriteConfig(home, fmt::format(R"(
mixed-port: {mixed}
bind-address: 127.0.0.1
ipv6: false
vmess-config: vmess://fixed:{id}@127.0.0.1:{fixed}
proxies:
  - {{name: vm-ws, type: vmess, server: 127.0.0.1, port: {ws}, uuid: e2e user id, alterId: 0, cipher: auto,
     tls: true, skip-cert-verify: true, servername: vmess.test, network: ws, ws-opts: {{path: /vm}},
     udp: true, xudp: true}}
  - {{name: vm-fixed, type: vmess, server: 127.0.0.1, port: {fixed}, uuid: {id}, alterId: 1,
     cipher: aes-128-gcm, udp: true}}
rules:
  - IN-NAME,vm-in,DIRECT
  - IN-NAME,DEFAULT-VMESS,DIRECT
  - IN-NAME,s,vm-fixed
  - IN-NAME,ff,vm-fixed
  - MATCH,vm-ws
listeners:
  - {{name: vm-in, type: vmess, listen: 127.0.0.1, port: {ws}, certificate: vmess.crt, private-key: vmess.key,
     ws-path: /vm, users: [{{username: e2e, uuid: e2e user id, alterId: 0}}]}}
  - {{name: s, type: socks, listen: 127.0.0.1, port: {socks}, udp: false}}
  - {{name: fw, type: tunnel, listen: 127.0.0.1, port: {fw}, network: [udp], target: '127.0.0.1:{dns}'}}
  - {{name: ff, type: tunnel, listen: 127.0.0.1, port: {ff}, network: [udp], target: '127.0.0.1:{dns}'}}
)",
                                fmt::arg("mixed", p.mixed), fmt::arg("id", id), fmt::arg("fixed", fixed),
                                fmt::arg("ws", ws), fmt::arg("socks", socks), fmt::arg("fw", forward_ws),
                                fmt::arg("ff", forward_fixed), fmt::arg("dns", upstream.port())));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  ASSERT_TRUE(WaitPort(ws, true)) << core.Log();
  ASSERT_TRUE(WaitPort(fixed, true)) << core.Log();
  EXPECT_NE(core.Log().find("Vmess proxy listening at: 127.0.0.1:" + std::to_string(fixed)), std::string::npos)
      << core.Log();
  // The user id never reaches the log.
  EXPECT_EQ(core.Log().find(id), std::string::npos) << core.Log();

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin") << core.Log();
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", socks, url)), "hello from origin")
      << core.Log();
  for (uint16_t forward : {forward_ws, forward_fixed}) {
    EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} vm.test A 2>&1", forward)),
              "10.20.30.42\n")
        << forward << "\n" << core.Log();
  }

  EXPECT_EQ(core.Call("stopListener"), json::value(true));
  EXPECT_TRUE(WaitPort(fixed, false));
}

}  // namespace
}  // namespace tarvok::tests
