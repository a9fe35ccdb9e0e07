// core as a VMess client through Debian's v2ray as the VMess server: a
// "vmess" proxy over TLS (AEAD header) and one over WebSocket (legacy
// header with alternate ids, chacha20-poly1305) in the configuration; curl
// through the mixed port (HTTP and SOCKS5) to a loopback origin and kdig's
// queries from UDP port forwards, through each proxy's UDP stream, to
// dnsmasq; v2ray's freedom outbound reaches both on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "common/testutil/peer.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, VmessClientThroughV2ray) {
  if (common::testutil::FindProgram("v2ray").empty() || common::testutil::FindProgram("openssl").empty()) {
    GTEST_SKIP() << "v2ray or openssl not installed";
  }
  Origin origin;
  Dnsmasq upstream({"/vm2.test/10.20.30.43"});
  TempDir home, peer_dir;
  const std::string cert = peer_dir.File("cert.pem"), key = peer_dir.File("key.pem");
  Shell(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=vmess.test -addext subjectAltName=DNS:vmess.test -keyout {} -out {} 2>&1",
                    key, cert));
  const std::string aead_id = "6f0c3b1e-2d4a-4e8b-9c7d-5a1b2c3d4e5f";
  const std::string legacy_id = "0a9b8c7d-6e5f-4a3b-8c1d-0e9f8a7b6c5d";
  const uint16_t tls_port = FreePort(), ws_port = FreePort();
  std::ofstream(peer_dir.File("server.json")) << fmt::format(R"({{"log": {{"loglevel": "warning"}},
 "inbounds": [
  {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
    "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}},
    "streamSettings": {{"network": "tcp", "security": "tls",
      "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}}}}}},
  {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
    "settings": {{"clients": [{{"id": "{}", "alterId": 8}}]}},
    "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/vm"}}}}}}],
 "outbounds": [{{"protocol": "freedom"}}]}})",
                                                             tls_port, aead_id, cert, key, ws_port, legacy_id);
  common::testutil::PeerProcess server({"v2ray", "-config", peer_dir.File("server.json")},
                                       peer_dir.File("server.log"));
  ASSERT_TRUE(server.WaitForTCPPort(tls_port)) << server.Log();
  ASSERT_TRUE(server.WaitForTCPPort(ws_port)) << server.Log();

  Ports p;
  const uint16_t socks = FreePort();
  const uint16_t forward_tls = FreePort(SOCK_DGRAM), forward_ws = FreePort(SOCK_DGRAM);
  WriteConfig(home, fmt::format(R"(
mixed-port: {mixed}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: vm-tls, type: vmess, server: 127.0.0.1, port: {tls}, uuid: {aead}, alterId: 0, cipher: auto,
     tls: true, servername: vmess.test, skip-cert-verify: true, udp: true}}
  - {{name: vm-ws, type: vmess, server: 127.0.0.1, port: {ws}, uuid: {legacy}, alterId: 8,
     cipher: CHACHA20-POLY1305, network: ws, ws-opts: {{path: /vm}}, udp: true}}
rules:
  - IN-NAME,s,vm-ws
  - IN-NAME,f-ws,vm-ws
  - MATCH,vm-tls
listeners:
  - {{name: s, type: socks, listen: 127.0.0.1, port: {socks}, udp: false}}
  - {{name: f-tls, type: tunnel, listen: 127.0.0.1, port: {ftls}, network: [udp], target: '127.0.0.1:{dns}'}}
  - {{name: f-ws, type: tunnel, listen: 127.0.0.1, port: {fws}, network: [udp], target: '127.0.0.1:{dns}'}}
)",
                                fmt::arg("mixed", p.mixed), fmt::arg("tls", tls_port), fmt::arg("aead", aead_id),
                                fmt::arg("ws", ws_port), fmt::arg("legacy", legacy_id), fmt::arg("socks", socks),
                                fmt::arg("ftls", forward_tls), fmt::arg("fws", forward_ws),
                                fmt::arg("dns", upstream.port())));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  ASSERT_TRUE(WaitPort(socks, true)) << core.Log();

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << core.Log() << server.Log();
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", socks, url)), "hello from origin")
      << core.Log() << server.Log();
  for (uint16_t forward : {forward_tls, forward_ws}) {
    EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} vm2.test A 2>&1", forward)),
              "10.20.30.43\n")
        << core.Log() << server.Log();
  }
  // The user ids are secrets: neither reaches the engine's log.
  EXPECT_EQ(core.Log().find(aead_id), std::string::npos);
  EXPECT_EQ(core.Log().find(legacy_id), std::string::npos);
}

}  // namespace
}  // namespace tarvok::tests
