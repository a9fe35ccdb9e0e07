// "ss" proxies of one core over the "shadow-tls" (version 3) and "kcptun"
// plug-ins to a second core's "shadowsocks" listeners with the matching
// ShadowTLS front (openssl s_server as its handshake site) and kcp-tun
// carrier: curl through the mixed port and kdig through tunnel listeners,
// UDP riding over TCP on both.
#include <gtest/gtest.h>

#include "tests/engine_testing.h"
#include "transport/shadowtls/peer_testing.h"

namespace tarvok::tests {
namespace {

namespace tu = common::testutil;

// Two cores run side by side, and traffic enters the client core at a port that fixes its carrier.
// A query to dns_kcp, for instance, enters f-kcp, leaves by via-kcp, reaches ss-kcp at kcp_in and
// goes DIRECT to dnsmasq.
TEST(Engine, SsProxiesOverShadowTLSAndKcptunReachAnotherCore) {
  // Checked before any child process starts, so a machine without these tools skips the test
  // instead of failing it.
  for (const char* program : {"openssl", "curl", "kdig"}) {
    if (tu::FindProgram(program).empty()) GTEST_SKIP() << program << " not installed";
  }
  Origin origin;
  Dnsmasq upstream({"/front.test/10.20.30.42"});
  transport::shadowtls::testing::SServer site("-tls1_3");
  ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
  TempDir server_home, home;
  Ports p;
  // KCP runs over UDP, so kcp_in is picked as a datagram port, as are the two tunnel listeners
  // that carry only UDP.
  const uint16_t tls_in = FreePort(), kcp_in = FreePort(SOCK_DGRAM), kcp_mixed = FreePort(),
                 dns_tls = FreePort(SOCK_DGRAM), dns_kcp = FreePort(SOCK_DGRAM);

  // Doubled braces come out of fmt as single YAML braces, and each lone pair takes the next
  // argument: tls_in, then the site's port, then kcp_in. Ciphers, passwords and the kcp key, crypt
  // and mode must equal those of the client's proxies below.
  WriteConfig(server_home, fmt::format(R"(
bind-address: 127.0.0.1
ipv6: false
rules:
  - MATCH,DIRECT
listeners:
  - name: ss-tls
    type: shadowsocks
    listen: 127.0.0.1
    port: {}
    cipher: 2022-blake3-aes-128-gcm
    password: AAECAwQFBgcICQoLDA0ODw==
    shadow-tls: {{enable: true, version: 3, users: [{{name: u, password: front-secret}}], handshake: {{dest: '127.0.0.1:{}'}}}}
  - name: ss-kcp
    type: shadowsocks
    listen: 127.0.0.1
    port: {}
    cipher: chacha20-ietf-poly1305
    password: e2e-secret
    kcp-tun: {{enable: true, key: kcp-e2e, crypt: aes, mode: fast2}}
)",
                                       tls_in, site.port, kcp_in));
  Core server(server_home);
  StartEngine(server, server_home);
  ASSERT_TRUE(WaitPort(tls_in, true)) << server.Log();
  // Asked only after tls_in has opened, so a closed port here does not just mean that the engine
  // has yet to start.
  EXPECT_FALSE(PortOpen(kcp_in)) << "the kcp-tun listener opens no TCP port";

  // Rules match from the top, so the two IN-NAME lines must stand before MATCH, which would
  // otherwise send the kcp listeners' traffic to via-tls too. The main mixed port and f-tls have
  // no rule of their own and fall through to it.
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: via-tls, type: ss, server: 127.0.0.1, port: {}, cipher: 2022-blake3-aes-128-gcm, password: AAECAwQFBgcICQoLDA0ODw==, udp: true, udp-over-tcp: true, plugin: shadow-tls, client-fingerprint: chrome, plugin-opts: {{host: localhost, password: front-secret, version: 3, skip-cert-verify: true}}}}
  - {{name: via-kcp, type: ss, server: 127.0.0.1, port: {}, cipher: chacha20-ietf-poly1305, password: e2e-secret, udp: true, plugin: kcptun, plugin-opts: {{key: kcp-e2e, crypt: aes, mode: fast2}}}}
rules:
  - IN-NAME,m-kcp,via-kcp
  - IN-NAME,f-kcp,via-kcp
  - MATCH,via-tls
listeners:
  - {{name: m-kcp, type: mixed, listen: 127.0.0.1, port: {}}}
  - {{name: f-tls, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
  - {{name: f-kcp, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                p.mixed, tls_in, kcp_in, kcp_mixed, dns_tls, upstream.port(), dns_kcp,
                                upstream.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  ASSERT_TRUE(WaitPort(kcp_mixed, true)) << core.Log();

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  for (uint16_t mixed : {p.mixed, kcp_mixed}) {
    SCOPED_TRACE(mixed == p.mixed ? "shadow-tls" : "kcptun");
    EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", mixed, url)), "hello from origin")
        << core.Log() << server.Log();
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", mixed, url)), "hello from origin")
        << core.Log() << server.Log();
  }
  for (uint16_t port : {dns_tls, dns_kcp}) {
    // With +short a good answer is the bare address and a newline, hence the exact comparison;
    // 2>&1 puts kdig's errors into the failure message.
    EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} front.test A 2>&1", port)),
              "10.20.30.42\n")
        << core.Log() << server.Log();
  }
  // A stranger at the front sees the handshake site's certificate.
  auto r = tu::RunShell("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(tls_in) +
                            " -servername localhost </dev/null 2>&1",
                        std::chrono::seconds(30));
  EXPECT_NE(r.output.find("disguise root"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tarvok::tests
