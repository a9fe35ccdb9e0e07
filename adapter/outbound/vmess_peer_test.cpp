// The "vmess" outbound against v2ray 4.x as the VMess server: one v2ray
// process with an inbound per carrier (plain TCP, TCP with the HTTP
// disguise, TLS, WebSocket with early data, HTTP/2), two users (AEAD
// headers, and legacy headers with alternate ids), and every security; a
// TCP stream to a loopback echo and a UDP datagram to a loopback UDP echo
// through its freedom outbound. The config and a throw-away certificate
// are written to a temporary directory; v2ray is stopped by its process
// group.
#include <gtest/gtest.h>

#include "adapter/outbound/testing.h"
#include "adapter/outbound/vmess.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "constant/metadata.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::Address;
using net::testing::Await;
using net::testing::Worker;
using outbound::testing::Datagram;
using outbound::testing::Stream;

constexpr std::string_view kAeadUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kLegacyUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// Pairs an inbound with the client settings that match it. configure is a plain function pointer,
// so the lambdas below cannot capture anything.
struct Carrier {
  std::string name;
  std::string stream_settings;  // v2ray's, for the inbound
  uint16_t port = 0;
  void (*configure)(VmessOption&);
};

// Starts the server once with an inbound for each carrier in the first list, then runs every
// combination of carrier, user and cipher through a new adapter. A missing program skips the test
// instead of failing it.
TEST(VmessPeer, OurClientAgainstV2ray) {
  if (testutil::FindProgram("v2ray").empty()) GTEST_SKIP() << "v2ray not installed";
  if (testutil::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl not installed";
  testutil::TempDir dir("vmess-peer");
  auto cert = dir.File("cert.pem").string();
  auto key = dir.File("key.pem").string();
  // "-nodes" leaves the key unencrypted, so the server can load it without a passphrase.
  auto made = testutil::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                    "-days", "2", "-subj", "/CN=vmess.test", "-addext",
                                    "subjectAltName=DNS:vmess.test"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  // Doubled braces are fmt's escape for single ones. The result is a fragment without outer
  // braces, to be spliced into the stream settings of "tls" and "h2".
  const std::string tls = fmt::format(R"("security": "tls", "tlsSettings": {{"certificates": [
      {{"certificateFile": "{}", "keyFile": "{}"}}]}})",
                                      cert, key);
  // Plain TCP must stay the first entry, because the relay below forwards to carriers[0].port.
  // Paths and hosts in the settings strings have to agree with those the lambdas set on the
  // client.
  std::vector<Carrier> carriers = {
      {"tcp", R"({"network": "tcp"})", 0, [](VmessOption&) {}},
      {"http", R"({"network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/"]}}}})",
       0,
       [](VmessOption& o) {
         o.Network = "http";
         o.HTTPOpts.Method = "GET";
         o.HTTPOpts.Path = {"/"};
         o.HTTPOpts.Headers["Host"] = {"www.example.com"};
       }},
      {"tls", "{\"network\": \"tcp\", " + tls + "}", 0,
       [](VmessOption& o) {
         o.TLS = true;
         o.ServerName = "vmess.test";
         // The certificate is self-signed, so verification against the system's roots would fail.
         o.SkipCertVerify = true;
       }},
      {"ws", R"({"network": "ws", "wsSettings": {"path": "/ws"}})", 0,
       [](VmessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/ws";
       }},
      {"h2", "{\"network\": \"http\", \"httpSettings\": {\"path\": \"/h2\", \"host\": [\"www.example.com\"]}, " +
                 tls + "}",
       0,
       [](VmessOption& o) {
         o.Network = "h2";
         o.TLS = true;
         o.ServerName = "vmess.test";
         o.SkipCertVerify = true;
         o.HTTP2Opts.Host = {"www.example.com"};
         o.HTTP2Opts.Path = "/h2";
       }},
  };
  std::string inbounds;
  for (auto& c : carriers) {
    // Written back through the reference: the inbound's config, the wait for the server and the
    // client option all use this one port.
    c.port = testutil::FreeTCPPort();
    if (!inbounds.empty()) inbounds += ",\n";
    // Both users are listed in every inbound. Their alterId values, 0 and 4, must match the ones
    // the client loop uses.
    inbounds += fmt::format(R"({{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
      "settings": {{"clients": [{{"id": "{}", "alterId": 0}}, {{"id": "{}", "alterId": 4}}]}},
      "streamSettings": {}}})",
                            c.port, kAeadUser, kLegacyUser, c.stream_settings);
  }
  auto config = dir.Write("v2ray.json", fmt::format(R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
                                                     inbounds));
  testutil::PeerProcess server({"v2ray", "-config", config.string()}, dir.File("v2ray.log"));
  // Every inbound has its own listener, so one open port does not show that the others are ready.
  for (auto& c : carriers) ASSERT_TRUE(server.WaitForTCPPort(c.port)) << server.Log();

  // v2ray 4.34 reads no early data: WebSocket with early data goes through
  // a relay (python3-websockets) that hands it to the plain TCP inbound.
  const bool have_relay =
      testutil::RunCommand({"/usr/bin/python3", "-c", "import websockets"}).exit_code == 0;
  // Without the Python module the early-data carrier is left out and the other carriers still run.
  const uint16_t relay_port = testutil::FreeTCPPort();
  // Declared outside the if block so that the relay process keeps running through the loop below.
  std::optional<testutil::PeerProcess> relay;
  if (have_relay) {
    relay.emplace(std::vector<std::string>{"/usr/bin/python3",
                                           std::string(TARVOK_SOURCE_DIR) + "/transport/vmess/testdata/ws_peer.py",
                                           "relay", std::to_string(relay_port), std::to_string(carriers[0].port)},
                  dir.File("relay.log"));
    ASSERT_TRUE(relay->WaitForTCPPort(relay_port)) << relay->Log();
    // Added after the config was written, so v2ray gets no inbound for it and the empty stream
    // settings are not used. The client connects to the relay's port.
    carriers.push_back({"ws early data", "", relay_port, [](VmessOption& o) {
                          o.Network = "ws";
                          o.WSOpts.Path = "/ws";
                          o.WSOpts.MaxEarlyData = 2048;
                          o.WSOpts.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
                        }});
  }

  Worker w;
  net::testing::EchoOrigins origins(w.ex());

  // Compared whole with what comes back, so a truncated or altered datagram fails the test.
  const std::string datagram(1200, 'd');
  struct User {
    std::string_view id;
    int alter_id;
  };
  for (const auto& c : carriers) {
    for (User user : {User{kAeadUser, 0}, User{kLegacyUser, 4}}) {
      for (const char* cipher : {"auto", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none", "zero",
                                 "aes-128-gcm+padding", "chacha20-poly1305+padding"}) {
        SCOPED_TRACE(fmt::format("{} alterId {} {}", c.name, user.alter_id, cipher));
        std::string name = cipher;
        // "+padding" is the test's own marker and not part of a cipher name. Cutting its 8
        // characters turns "aes-128-gcm+padding" into "aes-128-gcm", and GlobalPadding carries the
        // rest.
        const bool padding = name.ends_with("+padding");
        if (padding) name.resize(name.size() - 8);
        VmessOption o;
        o.Name = "vmess";
        o.Server = "127.0.0.1";
        o.Port = c.port;
        o.UUID = std::string(user.id);
        o.AlterID = user.alter_id;
        o.Cipher = name;
        o.GlobalPadding = padding;
        o.UDP = true;
        // Runs after the common fields are set, so a carrier has the last word on the network and
        // TLS options.
        c.configure(o);
        auto vmess = NewVmess(o);
        ASSERT_TRUE(vmess) << vmess.error().Message();
        EXPECT_EQ(Await(w.ex(), Stream(*vmess, origins.tcp())), "ok") << server.Log();
        EXPECT_EQ(Await(w.ex(), Datagram(*vmess, origins.udp(), datagram)), datagram)
            << server.Log();
        (void)(*vmess)->Close();
      }
    }
  }
}

// The TLS layer under "ws" and "grpc" never goes below TLS 1.2: against a
// server that speaks TLS 1.1 at most, the dial fails in the handshake.
TEST(VmessPeer, TlsUnderWebsocketAndGrpcRefusesVersionsBelow12) {
  if (testutil::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl not installed";
  testutil::TempDir dir("vmess-tls-floor");
  auto cert = dir.File("cert.pem").string();
  auto key = dir.File("key.pem").string();
  auto made = testutil::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                    "-out", cert, "-days", "2", "-subj", "/CN=vmess.test"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const uint16_t port = testutil::FreeTCPPort();
  // "-tls1_1" restricts the server to that version. Security level 0 is needed because current
  // OpenSSL releases do not negotiate TLS 1.1 at their default level, and the server itself would
  // then be the one to refuse.
  testutil::PeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                cert, "-key", key, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-www"},
                               dir.File("s_server.log"));
  ASSERT_TRUE(server.WaitForTCPPort(port)) << server.Log();
  Worker w;
  for (std::string network : {"ws", "grpc"}) {
    SCOPED_TRACE(network);
    VmessOption o;
    o.Name = "vmess";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = std::string(kAeadUser);
    o.Cipher = "auto";
    o.Network = network;
    o.TLS = true;
    o.ServerName = "vmess.test";
    // Keeps the self-signed certificate from being the reason the dial fails.
    o.SkipCertVerify = true;
    auto vmess = NewVmess(o);
    ASSERT_TRUE(vmess) << vmess.error().Message();
    // The destination does not matter: the handshake with the server fails before a VMess request
    // could name it.
    std::string got = Await(w.ex(), Stream(*vmess, Address::IP("tcp", "127.0.0.1", 9)));
    EXPECT_NE(got, "ok");
    // Looks for the cause in the text, since a refused connection or another fault would also
    // differ from "ok".
    EXPECT_NE(got.find("version"), std::string::npos) << got;
    (void)(*vmess)->Close();
  }
}

}  // namespace
}  // namespace tarvok::adapter::outbound
