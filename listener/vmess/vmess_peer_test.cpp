// Our VMess server against v2ray 4.34 as its client: plain TCP, TLS,
// WebSocket in the clear and in TLS with early data, every security, the
// AEAD and the legacy (alterId > 0) header, TCP through its SOCKS inbound
// (curl) and UDP through a forwarding inbound, with and without v2ray's
// multiplexing. Then our own client over gun, in TLS and in the clear, with
// XUDP; and curl's view of the carrier port (not found, the WebSocket
// router's failed upgrades). Everything runs on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "adapter/outbound/vmess.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "constant/metadata.h"
#include "lib/runtime/test_util.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/vmess/server.h"

namespace tarvok::listener::vmess {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = common::net;
namespace testutil = common::testutil;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

constexpr std::string_view kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

bool HavePeers() {
  return !testutil::FindProgram("v2ray").empty() && !testutil::FindProgram("curl").empty();
}

// What cmd writes, run through the shell (bounded).
std::string Shell(const std::string& cmd) { return testutil::RunShell(cmd).output; }

component::ca::testing::TestCert& Cert() {
  static auto* cert = new component::ca::testing::TestCert(component::ca::testing::MakeCert(
      {.common_name = "vmess.test", .dns_names = {"vmess.test"}, .ip_addresses = {"127.0.0.1"}}));
  return *cert;
}

// One datagram to 127.0.0.1:port and its answer, a few bounded tries.
std::string UDPExchange(uint16_t port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::string out = "no answer";
  char buf[2048];
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      out.assign(buf, n);
      break;
    }
  }
  ::close(fd);
  return out;
}

struct V2rayCase {
  std::string name;
  std::string network;  // "tcp" or "ws"
  bool tls = false;
  std::string security;
  int alter_id = 0;
  bool mux = false;
  bool early_data = false;
};

json::object StreamSettings(const V2rayCase& c) {
  json::object s{{"network", c.network}};
  if (c.tls) {
    s["security"] = "tls";
    s["tlsSettings"] = json::object{{"serverName", "vmess.test"}, {"allowInsecure", true}};
  }
  if (c.network == "ws") {
    json::object ws{{"path", "/vm"}};
    if (c.early_data) {
      ws["maxEarlyData"] = 2048;
      ws["earlyDataHeaderName"] = "Sec-WebSocket-Protocol";
    }
    s["wsSettings"] = std::move(ws);
  }
  return s;
}

TEST(VmessV2rayPeer, V2rayClientThroughOurServer) {
  if (!HavePeers()) GTEST_SKIP() << "v2ray or curl not installed";
  testutil::TempDir dir("vmess-v2ray-client");
  testing::HelloOrigin origin;
  listener::testing::Echo udp_echo(SOCK_DGRAM, "U:");
  const V2rayCase cases[] = {
      {"tcp aes-128-gcm", "tcp", false, "aes-128-gcm"},
      {"tcp chacha20-poly1305", "tcp", false, "chacha20-poly1305"},
      {"tcp none", "tcp", false, "none"},
      {"tcp zero", "tcp", false, "zero"},
      {"tcp legacy header", "tcp", false, "auto", 4},
      {"tls", "tcp", true, "auto"},
      {"ws in the clear", "ws", false, "auto"},
      {"ws in tls with early data", "ws", true, "aes-128-gcm", 0, false, true},
      {"tcp with mux", "tcp", false, "auto", 0, true},
      {"ws in tls with mux and the legacy header", "ws", true, "auto", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = std::make_shared<testing::LiteralTunnel>();
    config::VmessServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = std::vector<config::VmessUser>{{"alice", std::string(kId), 4}};
    if (c.tls) {
      cfg.Certificate = Cert().pem;
      cfg.PrivateKey = Cert().key_pem;
    }
    if (c.network == "ws") cfg.WsPath = "/vm";
    auto server = New(cfg, tunnel, {});
    ASSERT_TRUE(server) << server.error().Message();
    const uint16_t port = (*server)->AddrList().at(0).Port();
    const uint16_t socks = testutil::FreeTCPPort();
    const uint16_t forward = testutil::FreeTCPPort();  // its UDP twin serves the forwarder
    json::object outbound{
        {"protocol", "vmess"},
        {"settings",
         {{"vnext", json::array{{{"address", "127.0.0.1"},
                                 {"port", port},
                                 {"users", json::array{{{"id", std::string(kId)},
                                                        {"alterId", c.alter_id},
                                                        {"security", c.security}}}}}}}}},
        {"streamSettings", StreamSettings(c)}};
    if (c.mux) outbound["mux"] = json::object{{"enabled", true}, {"concurrency", 8}};
    json::object config{
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         json::array{{{"listen", "127.0.0.1"}, {"port", socks}, {"protocol", "socks"}, {"settings", {{"udp", false}}}},
                     {{"listen", "127.0.0.1"},
                      {"port", forward},
                      {"protocol", "dokodemo-door"},
                      {"settings", {{"address", "127.0.0.1"}, {"port", udp_echo.port()}, {"network", "udp"}}}}}},
        {"outbounds", json::array{outbound}}};
    auto path = dir.Write("v2ray.json", json::serialize(config));
    testutil::PeerProcess client({"v2ray", "-config", path.string()}, dir.File("v2ray.log"));
    ASSERT_TRUE(client.WaitForTCPPort(socks)) << client.Log();

    std::string body = Shell(fmt::format("curl -s -S --noproxy '' --max-time 10 --socks5-hostname 127.0.0.1:{} "
                                         "http://127.0.0.1:{}/ 2>&1",
                                         socks, origin.Port()));
    EXPECT_EQ(body, "hello") << client.Log();
    EXPECT_EQ(UDPExchange(forward, "ping " + c.name), "U:ping " + c.name) << client.Log();

    auto records = tunnel->Records();
    ASSERT_GE(records.size(), 2u);
    bool saw_tcp = false, saw_udp = false;
    for (const auto& m : records) {
      EXPECT_EQ(m->InUser, "alice");
      EXPECT_EQ(m->InName, "DEFAULT-VMESS");
      if (m->NetWork == constant::NetWork::kTCP && m->DstPort == origin.Port()) saw_tcp = true;
      if (m->NetWork == constant::NetWork::kUDP && m->DstPort == udp_echo.port()) saw_udp = true;
    }
    EXPECT_TRUE(saw_tcp);
    EXPECT_TRUE(saw_udp);
    (void)(*server)->Close();
  }
}

asio::awaitable<std::string> ThroughOurClient(std::shared_ptr<adapter::outbound::Vmess> client,
                                              uint16_t tcp_port, uint16_t udp_port) {
  std::string out;
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = tcp_port;
  auto dial = client->DialContext({}, m);
  auto c = co_await std::move(dial);
  if (!c) co_return "dial: " + c.error().Message();
  (void)(*c)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto w = (*c)->Write(std::as_bytes(std::span(request)));
  if (!co_await std::move(w)) co_return "write failed";
  std::string got;
  std::vector<std::byte> buf(4096);
  while (got.find("hello") == std::string::npos) {
    auto r = (*c)->Read(buf);
    auto n = co_await std::move(r);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  out += got.ends_with("hello") ? "tcp ok" : "tcp: " + got;

  auto um = std::make_shared<constant::Metadata>(*m);
  um->NetWork = constant::NetWork::kUDP;
  um->DstPort = udp_port;
  um->SrcIP = lib::netip::MustParseAddr("127.0.0.1");
  um->SrcPort = 40000;
  auto listening = client->ListenPacketContext({}, um);
  auto pc = co_await std::move(listening);
  if (!pc) co_return out + ", udp: " + pc.error().Message();
  const auto target = net::Address::IP("udp", "127.0.0.1", udp_port);
  std::string q = "xudp datagram";
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto writing = (*pc)->WriteTo(std::as_bytes(std::span(q)), target);
    if (auto st = co_await std::move(writing); !st) co_return out + ", udp write: " + st.error().Message();
    (void)(*pc)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(3));
    auto reading = (*pc)->ReadFrom(buf);
    auto reply = co_await std::move(reading);
    if (!reply) continue;
    (void)(*pc)->Close();
    const std::string text(reinterpret_cast<const char*>(buf.data()), reply->size);
    co_return out + (text == "U:" + q && reply->from.String() == target.String() ? ", udp ok"
                                                                                   : ", udp: " + text);
  }
  (void)(*pc)->Close();
  co_return out + ", udp: no answer";
}

// Our client over gun, in TLS and in cleartext HTTP/2, with XUDP: the
// multiplexing server on the far side of the VMess mux command.
TEST(VmessOwnPeer, OurClientOverGunWithXudp) {
  testing::HelloOrigin origin;
  listener::testing::Echo udp_echo(SOCK_DGRAM, "U:");
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "gun in tls" : "gun in the clear");
    auto tunnel = std::make_shared<testing::LiteralTunnel>();
    config::VmessServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = std::vector<config::VmessUser>{{"alice", std::string(kId), 0}};
    cfg.GrpcServiceName = "svc";
    cfg.WsPath = "/vm";
    if (tls) {
      cfg.Certificate = Cert().pem;
      cfg.PrivateKey = Cert().key_pem;
    }
    auto server = New(cfg, tunnel, {});
    ASSERT_TRUE(server) << server.error().Message();
    adapter::outbound::VmessOption o;
    o.Name = "vm";
    o.Server = "127.0.0.1";
    o.Port = (*server)->AddrList().at(0).Port();
    o.UUID = std::string(kId);
    o.Cipher = "auto";
    o.UDP = true;
    o.XUDP = true;
    o.Network = "grpc";
    o.GrpcOpts.GrpcServiceName = "svc";
    o.TLS = tls;
    o.SkipCertVerify = true;
    o.ServerName = "vmess.test";
    auto client = adapter::outbound::NewVmess(o);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(RunOn(SharedRuntime().Next(), ThroughOurClient(*client, origin.Port(), udp_echo.port())),
              "tcp ok, udp ok");
    auto records = tunnel->Records();
    ASSERT_GE(records.size(), 2u);
    for (const auto& m : records) EXPECT_EQ(m->InUser, "alice");
    (void)(*client)->Close();
    (void)(*server)->Close();
  }
}

// curl's view of a carrier port: only the tunnels are served.
TEST(VmessV2rayPeer, CarrierPortAnswersOthersNotFound) {
  if (testutil::FindProgram("curl").empty()) GTEST_SKIP() << "curl not installed";
  auto tunnel = std::make_shared<testing::LiteralTunnel>();
  config::VmessServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = std::vector<config::VmessUser>{{"alice", std::string(kId), 0}};
  cfg.Certificate = Cert().pem;
  cfg.PrivateKey = Cert().key_pem;
  // The WebSocket path is the tunnel path, so a POST there that is no gun
  // stream visibly reaches the WebSocket router.
  cfg.GrpcServiceName = "svc";
  cfg.WsPath = "/svc/Tun";
  auto server = New(cfg, tunnel, {});
  ASSERT_TRUE(server) << server.error().Message();
  const uint16_t port = (*server)->AddrList().at(0).Port();
  auto status = [&](const std::string& args, const std::string& path) {
    return Shell(fmt::format("curl -k -s -o /dev/null -w '%{{http_code}}' --noproxy '' --max-time 10 {} "
                             "https://127.0.0.1:{}{}",
                             args, port, path));
  };
  EXPECT_EQ(status("--http2", "/other"), "404");
  EXPECT_EQ(status("--http1.1", "/other"), "404");
  EXPECT_EQ(status("--http2 -X POST -H 'Content-Type: text/plain' --data x", "/svc/Tun"), "500");
  EXPECT_EQ(tunnel->Count(), 0u);

  // gun alone in the clear: everything else is not found, over HTTP/1.1
  // and over HTTP/2 with prior knowledge.
  config::VmessServer bare = cfg;
  bare.Certificate.clear();
  bare.PrivateKey.clear();
  bare.WsPath.clear();
  auto clear = New(bare, tunnel, {});
  ASSERT_TRUE(clear) << clear.error().Message();
  const uint16_t clear_port = (*clear)->AddrList().at(0).Port();
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    EXPECT_EQ(Shell(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --noproxy '' --max-time 10 {} "
                                "http://127.0.0.1:{}/svc/Tun",
                                mode, clear_port)),
              "404")
        << mode;
  }
  (void)(*clear)->Close();
  (void)(*server)->Close();
}

}  // namespace
}  // namespace tarvok::listener::vmess
