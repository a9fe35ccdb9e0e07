// The carriers as a configuration names them, end to end: "vmess" proxies
// over the HTTP/2 stream in TLS and over the HTTP/1.1 disguise to Debian's
// v2ray as the server, and a "vless" proxy over gRPC in TLS to a named
// "vless" inbound of the same process. curl goes through one SOCKS port
// per proxy to a loopback origin.
#include <gtest/gtest.h>

#include <fstream>

#include "common/testutil/peer.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, CarriersFromTheConfiguration) {
  // Both programs are looked up before any process or port is used, so a machine lacking either
  // skips the test instead of failing it.
  if (common::testutil::FindProgram("v2ray").empty() || common::testutil::FindProgram("openssl").empty()) {
    GTEST_SKIP() << "v2ray or openssl not installed";
  }
  Origin origin;
  // These directories are declared before the two processes, so they are destroyed after them and
  // the configurations, keys and logs stay in place while v2ray and core run.
  TempDir home, peer_dir;
  const std::string cert = peer_dir.File("cert.pem"), key = peer_dir.File("key.pem");
  // The -nodes option leaves the key unencrypted, so both servers can load it without a
  // passphrase. The certificate is self-signed, which is why the TLS proxies below set
  // skip-cert-verify.
  Shell(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=carrier.test -addext subjectAltName=DNS:carrier.test -keyout {} -out {} 2>&1",
                    key, cert));
  // The vless listener names its certificate and key by bare file name, so they are copied into
  // the core's home. Each temporary stream closes at the end of its statement, so the files are
  // complete before core starts.
  std::ofstream(home.File("carrier.crt")) << std::ifstream(cert).rdbuf();
  std::ofstream(home.File("carrier.key")) << std::ifstream(key).rdbuf();
  // One id serves the v2ray clients, the three proxies and the vless listener's user, so a single
  // search of the log at the end covers them all.
  const std::string id = "5d2c1b0a-9e8f-4d7c-8b6a-1f2e3d4c5b6a";
  const uint16_t h2_port = FreePort(), http_port = FreePort(), grpc_port = FreePort();
  // Doubled braces come out as single JSON braces, while {h2}, {id} and the like are filled in by
  // name. The file is closed before v2ray is started on it.
  std::ofstream(peer_dir.File("server.json")) << fmt::format(R"({{"log": {{"loglevel": "warning"}},
 "inbounds": [
  {{"listen": "127.0.0.1", "port": {h2}, "protocol": "vmess",
    "settings": {{"clients": [{{"id": "{id}", "alterId": 0}}]}},
    "streamSettings": {{"network": "http", "httpSettings": {{"path": "/tunnel/h2", "host": ["h2.carrier.test"]}},
      "security": "tls", "tlsSettings": {{"certificates": [{{"certificateFile": "{cert}", "keyFile": "{key}"}}]}}}}}},
  {{"listen": "127.0.0.1", "port": {http}, "protocol": "vmess",
    "settings": {{"clients": [{{"id": "{id}", "alterId": 0}}]}},
    "streamSettings": {{"network": "tcp",
      "tcpSettings": {{"header": {{"type": "http", "request": {{"path": ["/disguise"]}}}}}}}}}}],
 "outbounds": [{{"protocol": "freedom"}}]}})",
                                                             fmt::arg("h2", h2_port), fmt::arg("http", http_port),
                                                             fmt::arg("id", id), fmt::arg("cert", cert),
                                                             fmt::arg("key", key));
  common::testutil::PeerProcess server({"v2ray", "-config", peer_dir.File("server.json")},
                                       peer_dir.File("server.log"));
  // Waiting for both inbounds keeps the first curl from racing v2ray's startup.
  ASSERT_TRUE(server.WaitForTCPPort(h2_port)) << server.Log();
  ASSERT_TRUE(server.WaitForTCPPort(http_port)) << server.Log();

  Ports p;
  const uint16_t s_h2 = FreePort(), s_http = FreePort(), s_grpc = FreePort();
  // IN-NAME ties each SOCKS listener to one proxy. A request on s-grpc goes to vl-grpc, which
  // dials the {grpc} port, enters the same core again at vl-in and leaves by DIRECT. The closing
  // MATCH,REJECT makes a connection that misses its rule fail, so it cannot reach the origin
  // without a carrier.
  WriteConfig(home, fmt::format(R"(
mixed-port: {mixed}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: vm-h2, type: vmess, server: 127.0.0.1, port: {h2}, uuid: {id}, alterId: 0, cipher: auto,
     tls: true, servername: carrier.test, skip-cert-verify: true, network: h2,
     h2-opts: {{host: [h2.carrier.test], path: /tunnel/h2}}}}
  - {{name: vm-http, type: vmess, server: 127.0.0.1, port: {http}, uuid: {id}, alterId: 0, cipher: auto,
     network: http, http-opts: {{method: GET, path: [/disguise], headers: {{Host: [www.carrier.test]}}}}}}
  - {{name: vl-grpc, type: vless, server: 127.0.0.1, port: {grpc}, uuid: {id}, tls: true,
     servername: carrier.test, skip-cert-verify: true, network: grpc,
     grpc-opts: {{grpc-service-name: carrier.Tunnel}}}}
rules:
  - IN-NAME,vl-in,DIRECT
  - IN-NAME,s-h2,vm-h2
  - IN-NAME,s-http,vm-http
  - IN-NAME,s-grpc,vl-grpc
  - MATCH,REJECT
listeners:
  - {{name: vl-in, type: vless, listen: 127.0.0.1, port: {grpc}, certificate: carrier.crt,
     private-key: carrier.key, grpc-service-name: carrier.Tunnel, users: [{{username: e2e, uuid: {id}}}]}}
  - {{name: s-h2, type: socks, listen: 127.0.0.1, port: {sh2}, udp: false}}
  - {{name: s-http, type: socks, listen: 127.0.0.1, port: {shttp}, udp: false}}
  - {{name: s-grpc, type: socks, listen: 127.0.0.1, port: {sgrpc}, udp: false}}
)",
                                fmt::arg("mixed", p.mixed), fmt::arg("h2", h2_port), fmt::arg("http", http_port),
                                fmt::arg("grpc", grpc_port), fmt::arg("id", id), fmt::arg("sh2", s_h2),
                                fmt::arg("shttp", s_http), fmt::arg("sgrpc", s_grpc)));
  Core core(home);
  StartEngine(core, home);
  // The gRPC port is waited for here, not with v2ray's, because the core itself listens on it.
  for (uint16_t port : {s_h2, s_http, s_grpc, grpc_port}) ASSERT_TRUE(WaitPort(port, true)) << core.Log();

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  for (uint16_t socks : {s_h2, s_http, s_grpc}) {
    SCOPED_TRACE(socks == s_h2 ? "h2" : socks == s_http ? "http" : "grpc");
    // Two requests: the second rides an HTTP/2 connection the first opened
    // (h2 and grpc), or a fresh disguised one.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", socks, url)), "hello from origin")
          << core.Log() << server.Log();
    }
    // The body is discarded and curl prints only its size, so a stream cut short shows as a number
    // below 256 * 1024 = 262144. Doubled braces keep curl's own %{size_download} out of fmt's
    // hands.
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} -o /dev/null -w %{{size_download}} {}big", socks,
                               url)),
              std::to_string(256 * 1024))
        << core.Log();
  }
  // The id is what clients authenticate with, so it must not appear in the core's log.
  EXPECT_EQ(core.Log().find(id), std::string::npos);
}

}  // namespace
}  // namespace tarvok::tests
