#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/vmess.h"
#include "common/convert/base64.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "component/ech/ech.h"
#include "component/tls/conn.h"
#include "lib/tls/ech.h"
#include "constant/metadata.h"
#include "lib/runtime/test_util.h"
#include "lib/vmess/mux.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/tls/reality/reality_testing.h"
#include "listener/vmess/server.h"
#include "listener/vmess/testing.h"
#include "transport/gun/gun.h"
#include "transport/mux/pump.h"
#include "transport/vmess/client.h"
#include "transport/vmess/websocket.h"

namespace tarvok::listener::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace vm = lib::vmess;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using listener::testing::Echo;
using listener::testing::Exchange;
using listener::testing::ReadN;
using testing::NewClientConn;
using testing::Request;

constexpr std::string_view kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kCarol = "27848739-7e62-4138-9fd3-098a63964b6b";

component::ca::testing::TestCert& Cert() {
  static auto* cert = new component::ca::testing::TestCert(component::ca::testing::MakeCert(
      {.common_name = "vmess.test", .dns_names = {"vmess.test"}, .ip_addresses = {"127.0.0.1"}}));
  return *cert;
}

config::VmessServer ServerConfig() {
  config::VmessServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = std::vector<config::VmessUser>{
      {"alice", std::string(kAlice), 0}, {"bob", "not-a-uuid", 0}, {"carol", std::string(kCarol), 4}};
  return c;
}

struct Server {
  std::shared_ptr<listener::testing::DirectTunnel> tunnel =
      std::make_shared<listener::testing::DirectTunnel>();
  std::shared_ptr<Listener> listener;
  uint16_t port = 0;
  explicit Server(config::VmessServer cfg = ServerConfig(), adapter::inbound::Additions add = {}) {
    auto s = New(cfg, tunnel, std::move(add));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    listener = *s;
    port = listener->AddrList().at(0).Port();
  }
  ~Server() {
    if (listener) (void)listener->Close();
  }
};

// Dials the server, speaks r and echoes message through it.
asio::awaitable<std::string> EchoThrough(uint16_t port, Request r, std::string message) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dial);
  if (!raw) co_return "dial failed";
  (void)(*raw)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto conn = NewClientConn(*raw, r);
  if (!conn) co_return conn.error().Message();
  auto exchange = Exchange(*conn, message);
  auto got = co_await std::move(exchange);
  (void)(*conn)->Close();
  co_return got;
}

TEST(VmessServer, EveryUserFormAndSecurityOverTCP) {
  Echo echo(SOCK_STREAM);
  Server s;
  ASSERT_TRUE(s.listener);
  const std::string bob = vm::FormatUuid(vm::UserId("not-a-uuid"));
  struct Case {
    std::string id, security;
    int alter;
    std::string user;
  } cases[] = {
      {std::string(kAlice), "aes-128-gcm", 0, "alice"},
      {std::string(kAlice), "chacha20-poly1305", 0, "alice"},
      {std::string(kAlice), "none", 0, "alice"},
      {std::string(kAlice), "zero", 0, "alice"},
      {std::string(kAlice), "aes-128-cfb", 0, "alice"},
      // The name-based UUID of a non-UUID id text authenticates as it.
      {bob, "auto", 0, "bob"},
      // Users with alternate ids take both header forms.
      {std::string(kCarol), "aes-128-gcm", 4, "carol"},
      {std::string(kCarol), "aes-128-cfb", 4, "carol"},
      {std::string(kCarol), "chacha20-poly1305", 0, "carol"},
  };
  for (const auto& c : cases) {
    Request r{.id = c.id, .security = c.security, .alter_id = c.alter, .port = echo.port()};
    const std::string message = "hello over " + c.security;
    EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(s.port, r, message)), message)
        << c.user << " " << c.security << " alter " << c.alter;
  }
  auto records = s.tunnel->Records();
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->InUser, cases[i].user);
    EXPECT_EQ(records[i]->InName, "DEFAULT-VMESS");
    EXPECT_EQ(records[i]->Type, constant::Type::kVMESS);
    EXPECT_EQ(records[i]->DstPort, echo.port());
  }
}

// Our own client (the one the "vmess" proxy uses) to an echo through our
// server: writes that end just before, on and after chunk boundaries, and
// bulk ones of many chunks, must come back whole. "ok", or what failed.
asio::awaitable<std::string> OwnClientEchoes(uint16_t server_port, uint16_t echo_port, std::string id,
                                             std::string security, int alter, vm::ClientOptions options) {
  const size_t sizes[] = {1, vm::kMaxChunkPayload - 1, vm::kMaxChunkPayload, vm::kMaxChunkPayload + 1,
                          3 * vm::kMaxChunkPayload + 5, 70000};
  auto client = vm::Client::New(id, security, alter, options);
  if (!client) co_return client.error().Message();
  auto session = client->NewSession(vm::Command::kTcp, vm::Address::FromHost("127.0.0.1", echo_port),
                                    testing::UnixNow());
  if (!session) co_return session.error().Message();
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", server_port));
  auto raw = co_await std::move(dial);
  if (!raw) co_return "dial failed";
  (void)(*raw)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto opening = transport::vmess::StreamConn(*raw, std::move(*session), false);
  auto conn = co_await std::move(opening);
  if (!conn) co_return conn.error().Message();
  std::string failed;
  for (size_t n : sizes) {
    std::string message(n, '\0');
    for (size_t i = 0; i < n; ++i) message[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    auto exchange = Exchange(*conn, message);
    auto got = co_await std::move(exchange);
    if (got != message) failed += " " + std::to_string(n);
  }
  (void)(*conn)->Close();
  co_return failed.empty() ? "ok" : "differs at" + failed;
}

TEST(VmessServer, OurClientWritesAcrossChunkBoundaries) {
  Echo echo(SOCK_STREAM);
  Server s;
  ASSERT_TRUE(s.listener);
  struct Case {
    std::string_view security;
    int alter;
    vm::ClientOptions options;
  } cases[] = {
      {"aes-128-gcm", 0, {}},
      {"aes-128-gcm", 0, {.global_padding = true, .authenticated_length = true}},
      {"chacha20-poly1305", 0, {.global_padding = true}},
      {"aes-128-cfb", 4, {}},
      {"none", 0, {}},
      {"zero", 0, {}},
  };
  for (const auto& c : cases) {
    std::string id(c.alter ? kCarol : kAlice);
    EXPECT_EQ(RunOn(SharedRuntime().Next(), OwnClientEchoes(s.port, echo.port(), id, std::string(c.security),
                                                            c.alter, c.options)),
              "ok")
        << c.security << " alter " << c.alter;
  }
}

TEST(VmessServer, OwnAdditionsNameTheInbound) {
  Echo echo(SOCK_STREAM);
  Server s(ServerConfig(), {adapter::inbound::WithInName("vm-in"), adapter::inbound::WithSpecialRules("")});
  ASSERT_TRUE(s.listener);
  Request r{.id = std::string(kAlice), .port = echo.port()};
  EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(s.port, r, "x")), "x");
  ASSERT_EQ(s.tunnel->Count(), 1u);
  EXPECT_EQ(s.tunnel->Records()[0]->InName, "vm-in");
}

TEST(VmessServer, UdpCommandIsOneFlowToItsDestination) {
  Echo echo(SOCK_DGRAM, "U:");
  Server s;
  ASSERT_TRUE(s.listener);
  Request r{.id = std::string(kAlice), .command = vm::Command::kUdp, .port = echo.port()};
  auto got = RunOn(SharedRuntime().Next(), [](uint16_t port, Request r) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
    auto raw = co_await std::move(dial);
    if (!raw) co_return "dial failed";
    (void)(*raw)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
    auto conn = NewClientConn(*raw, r);
    if (!conn) co_return conn.error().Message();
    std::string out;
    for (std::string d : {"one", "two"}) {
      auto w = (*conn)->Write(std::as_bytes(std::span(d)));
      if (!co_await std::move(w)) co_return "write failed";
      std::vector<std::byte> buf(2048);
      auto rd = (*conn)->Read(buf);
      auto n = co_await std::move(rd);
      if (!n) co_return out + "|" + n.error().Message();
      out += std::string(reinterpret_cast<const char*>(buf.data()), *n) + ";";
    }
    (void)(*conn)->Close();
    co_return out;
  }(s.port, r));
  EXPECT_EQ(got, "U:one;U:two;");
  auto records = s.tunnel->Records();
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0]->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(records[0]->InUser, "alice");
}

// The mux command: sessions of the multiplexing codec inside one VMess
// stream, a TCP one and an XUDP one, each dispatched on its own.
TEST(VmessServer, MuxCommandCarriesTcpAndXudpSessions) {
  Echo tcp(SOCK_STREAM);
  Echo udp(SOCK_DGRAM, "U:");
  Server s;
  ASSERT_TRUE(s.listener);
  auto got = RunOn(SharedRuntime().Next(), [](uint16_t port, uint16_t tcp_port,
                                              uint16_t udp_port) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
    auto raw = co_await std::move(dial);
    if (!raw) co_return "dial failed";
    (void)(*raw)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
    auto conn = NewClientConn(*raw, Request{.id = std::string(kAlice), .command = vm::Command::kMux});
    if (!conn) co_return conn.error().Message();
    vm::mux::SessionConfig cfg;
    cfg.client = true;
    auto pump = transport::mux::Pump::Start(*conn, vm::mux::NewSession(cfg), {});
    std::string out;

    auto stream = pump->Open();
    if (!stream) co_return "open";
    vm::mux::SocksAddr target;
    target.type = vm::mux::SocksAddr::kIPv4;
    target.ip = {127, 0, 0, 1};
    target.port = tcp_port;
    auto head = vm::mux::EncodeStreamHead({vm::mux::StreamKind::kTCP, {}, target});
    std::string first(head->begin(), head->end());
    first += "through mux";
    auto w = (*stream)->Write(std::as_bytes(std::span(first)));
    if (!co_await std::move(w)) co_return "write";
    auto reading = ReadN(**stream, 11);
    out += co_await std::move(reading);

    auto flow = pump->Open();
    if (!flow) co_return "open flow";
    target.port = udp_port;
    auto uhead = vm::mux::EncodeStreamHead({vm::mux::StreamKind::kXUDP, {1, 2, 3, 4, 5, 6, 7, 8}, target});
    const std::string payload = "dgram";
    auto record = vm::mux::EncodePacketRecord(
        target, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    std::string bytes(uhead->begin(), uhead->end());
    bytes.append(record->begin(), record->end());
    auto wu = (*flow)->Write(std::as_bytes(std::span(bytes)));
    if (!co_await std::move(wu)) co_return "write flow";
    // The reply record: the echo's address, then "U:dgram".
    auto answer = vm::mux::EncodePacketRecord(target, std::span(reinterpret_cast<const uint8_t*>("U:dgram"), 7));
    auto ureading = ReadN(**flow, answer->size());
    std::string reply = co_await std::move(ureading);
    out += reply == std::string(answer->begin(), answer->end()) ? "|xudp ok" : "|xudp bad";
    pump->Close();
    co_return out;
  }(s.port, tcp.port(), udp.port()));
  EXPECT_EQ(got, "through mux|xudp ok");
  auto records = s.tunnel->Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& m : records) {
    EXPECT_EQ(m->InUser, "alice");
    EXPECT_EQ(m->InName, "DEFAULT-VMESS");
  }
}

// Raw bytes to the server: what comes back before it closes.
asio::awaitable<std::string> RawExchange(uint16_t port, std::vector<uint8_t> bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto c = co_await std::move(dial);
  if (!c) co_return "dial failed";
  (void)(*c)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto w = (*c)->Write(std::as_bytes(std::span(bytes)));
  (void)co_await std::move(w);
  std::vector<std::byte> buf(64);
  auto r = (*c)->Read(buf);
  auto n = co_await std::move(r);
  (void)(*c)->Close();
  if (n) co_return "got " + std::to_string(*n) + " bytes";
  co_return n.error().Timeout() ? "timed out" : "closed";
}

// Many fresh requests at once all pass; the same header sent again is
// read on and closed without an answer, as is an unknown user's.
TEST(VmessServer, ReplaysAndStrangersAreDrainedFreshRequestsPass) {
  Echo echo(SOCK_STREAM);
  Server s;
  ASSERT_TRUE(s.listener);
  constexpr int kClients = 32;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Request r{.id = std::string(i % 2 ? kAlice : kCarol), .alter_id = i % 4 == 0 ? 4 : 0,
                .port = echo.port()};
      const std::string m = "client " + std::to_string(i);
      if (RunOn(SharedRuntime().Next(), EchoThrough(s.port, r, m)) == m) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients);

  auto header = RunOn(SharedRuntime().Next(), [](uint16_t port, uint16_t echo_port) -> asio::awaitable<std::vector<uint8_t>> {
    auto ex = co_await asio::this_coro::executor;
    auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
    auto raw = co_await std::move(dial);
    if (!raw) co_return std::vector<uint8_t>{};
    auto conn = NewClientConn(*raw, Request{.id = std::string(kAlice), .port = echo_port});
    auto exchange = Exchange(*conn, "first");
    (void)co_await std::move(exchange);
    (void)(*conn)->Close();
    co_return (*conn)->RequestHeader();
  }(s.port, echo.port()));
  ASSERT_FALSE(header.empty());
  const size_t before = s.tunnel->Count();
  // More than the drain takes, so the close comes at once.
  std::vector<uint8_t> replay = header;
  replay.resize(header.size() + 4096, 0x55);
  EXPECT_EQ(RunOn(SharedRuntime().Next(), RawExchange(s.port, replay)), "closed");
  std::vector<uint8_t> stranger(4096 + 64, 0x33);
  EXPECT_EQ(RunOn(SharedRuntime().Next(), RawExchange(s.port, stranger)), "closed");
  EXPECT_EQ(s.tunnel->Count(), before);
}

// A reload that re-creates the server with the same users (here with a
// changed multiplexing option) keeps the replay set: a header recorded
// before it is refused after it.
TEST(VmessServer, ReplaySetOutlivesARecreationWithTheSameUsers) {
  Echo echo(SOCK_STREAM);
  std::vector<uint8_t> header;
  {
    Server first;
    ASSERT_TRUE(first.listener);
    header = RunOn(SharedRuntime().Next(), [](uint16_t port, uint16_t echo_port) -> asio::awaitable<std::vector<uint8_t>> {
      auto ex = co_await asio::this_coro::executor;
      auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
      auto raw = co_await std::move(dial);
      if (!raw) co_return std::vector<uint8_t>{};
      (void)(*raw)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
      auto conn = NewClientConn(*raw, Request{.id = std::string(kCarol), .port = echo_port});
      auto exchange = Exchange(*conn, "first");
      auto echoed = co_await std::move(exchange);
      if (echoed != "first") co_return std::vector<uint8_t>{};
      (void)(*conn)->Close();
      co_return (*conn)->RequestHeader();
    }(first.port, echo.port()));
    ASSERT_FALSE(header.empty());
  }
  auto changed = ServerConfig();
  changed.MuxOption.Padding = true;
  Server second(changed);
  ASSERT_TRUE(second.listener);
  std::vector<uint8_t> replay = header;
  replay.resize(header.size() + 4096, 0x55);
  EXPECT_EQ(RunOn(SharedRuntime().Next(), RawExchange(second.port, replay)), "closed");
  EXPECT_EQ(second.tunnel->Count(), 0u);
  // Fresh requests of the same users pass.
  Request r{.id = std::string(kCarol), .port = echo.port()};
  EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(second.port, r, "fresh")), "fresh");
}

TEST(VmessServer, CloseStopsAcceptingButServedConnectionsGoOn) {
  Echo echo(SOCK_STREAM);
  Server s;
  ASSERT_TRUE(s.listener);
  auto got = RunOn(SharedRuntime().Next(), [](Server* s, uint16_t echo_port) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", s->port));
    auto raw = co_await std::move(dial);
    if (!raw) co_return "dial failed";
    (void)(*raw)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
    auto conn = NewClientConn(*raw, Request{.id = std::string(kAlice), .port = echo_port});
    auto first = Exchange(*conn, "before");
    std::string out = co_await std::move(first);
    (void)s->listener->Close();
    auto second = Exchange(*conn, "after");
    std::string after = co_await std::move(second);
    out += "," + after;
    // The socket goes away on its own executor: a dial may still land in
    // its backlog, but nobody serves it.
    auto again = EchoThrough(s->port, Request{.id = std::string(kAlice), .port = echo_port}, "late");
    auto late = co_await std::move(again);
    out += late == "late" ? ",served" : ",not served";
    (void)(*conn)->Close();
    co_return out;
  }(&s, echo.port()));
  EXPECT_EQ(got, "before,after,not served");
}

TEST(VmessServer, SettingsErrorsAndAFailedLaterAddress) {
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  config::VmessServer reality = ServerConfig();
  reality.RealityConfig.Dest = "127.0.0.1:1";
  reality.RealityConfig.ServerNames = {"vmess.test"};
  reality.RealityConfig.PrivateKey = "SMKbQ1idxb9lBhLxsYd7jKstQXJnZqUJnS8KjzYo1Xo";
  config::VmessServer with_cert = reality;
  with_cert.Certificate = Cert().pem;
  with_cert.PrivateKey = Cert().key_pem;
  auto r1 = New(with_cert, tunnel, {});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(), "certificate is unavailable in reality");
  config::VmessServer with_auth = reality;
  with_auth.ClientAuthType = "request";
  auto r2 = New(with_auth, tunnel, {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "client-auth is unavailable in reality");

  // ECH keys without a certificate have nothing to do: a plain server.
  config::VmessServer ech = ServerConfig();
  ech.EchKey = "not even a key";
  auto r3 = New(ech, tunnel, {});
  ASSERT_TRUE(r3) << r3.error().Message();
  (void)(*r3)->Close();

  // The second address is taken: the first one is given up again.
  uint16_t free_port = common::testutil::FreeTCPPort();
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  config::VmessServer two = ServerConfig();
  two.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", free_port, ntohs(a.sin_port));
  auto r4 = New(two, tunnel, {});
  EXPECT_FALSE(r4);
  ::close(taken);
  config::VmessServer again = ServerConfig();
  again.Listen = fmt::format("127.0.0.1:{}", free_port);
  auto r5 = New(again, tunnel, {});
  ASSERT_TRUE(r5) << r5.error().Message();
  (void)(*r5)->Close();
}

TEST(VmessServer, RecordTextsKeepIdsOutOfTheRedactedForm) {
  Server s;
  ASSERT_TRUE(s.listener);
  EXPECT_NE(s.listener->Config().find(kAlice), std::string::npos);
  EXPECT_EQ(s.listener->RedactedConfig().find(kAlice), std::string::npos) << s.listener->RedactedConfig();
  EXPECT_EQ(s.listener->RedactedConfig().find(kCarol), std::string::npos);
}

TEST(ParseVmessURL, WithAndWithoutUserInformation) {
  struct Case {
    std::string text;
    std::string address, username, uuid;
  } cases[] = {
      {"vmess://alice:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086", "127.0.0.1:10086", "alice",
       std::string(kAlice)},
      {"vmess://127.0.0.1:10086", "127.0.0.1:10086", "", ""},
      {"anything://a:b@[::1]:1", "[::1]:1", "a", "b"},
  };
  for (const auto& c : cases) {
    auto got = ParseVmessURL(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->address, c.address) << c.text;
    EXPECT_EQ(got->username, c.username) << c.text;
    EXPECT_EQ(got->uuid, c.uuid) << c.text;
  }
  auto bad = ParseVmessURL("vmess://alice:secret-id@[bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("secret-id"), std::string::npos) << bad.error().Message();
}

// WebSocket and gun on one TLS port: the ALPN list, both carriers reaching
// the service, and everything else not found.
TEST(VmessServer, WebSocketAndGunShareOneTLSPort) {
  Echo echo(SOCK_STREAM);
  config::VmessServer cfg = ServerConfig();
  cfg.Certificate = Cert().pem;
  cfg.PrivateKey = Cert().key_pem;
  cfg.WsPath = "/ws";
  cfg.GrpcServiceName = "svc";
  Server s(cfg);
  ASSERT_TRUE(s.listener);
  auto got = RunOn(SharedRuntime().Next(), [](uint16_t port, uint16_t echo_port) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::string out;
    // ALPN: h2 first, then http/1.1.
    for (std::vector<std::string> offer : {std::vector<std::string>{"http/1.1", "h2"},
                                           std::vector<std::string>{"http/1.1"}}) {
      auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
      auto raw = co_await std::move(dial);
      if (!raw) co_return "dial failed";
      auto tcfg = std::make_shared<component::ca::Config>();
      tcfg->insecure_skip_verify = true;
      tcfg->next_protos = offer;
      auto tc = component::tls::Client(*raw, tcfg);
      auto shake = (*tc)->Handshake({});
      if (!co_await std::move(shake)) co_return "handshake failed";
      out += (*tc)->State().negotiated_protocol + ",";
      (void)(*tc)->Close();
    }
    const Request r{.id = std::string(kAlice), .port = echo_port};
    {
      auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
      auto raw = co_await std::move(dial);
      if (!raw) co_return "dial failed";
      (void)(*raw)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
      transport::vmess::WebsocketConfig wc;
      wc.Host = "vmess.test";
      wc.Path = "/ws?ed=2048";
      wc.TLS = true;
      auto tcfg = std::make_shared<component::ca::Config>();
      tcfg->insecure_skip_verify = true;
      tcfg->server_name = "vmess.test";
      tcfg->next_protos = {"http/1.1"};
      wc.TLSConfig = tcfg;
      auto upgrade = transport::vmess::StreamWebsocketConn({}, *raw, wc);
      auto ws = co_await std::move(upgrade);
      if (!ws) co_return out + "ws: " + ws.error().Message();
      auto conn = NewClientConn(*ws, r);
      auto exchange = Exchange(*conn, "over ws");
      out += co_await std::move(exchange);
      (void)(*conn)->Close();
    }
    {
      auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
      auto raw = co_await std::move(dial);
      if (!raw) co_return "dial failed";
      (void)(*raw)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
      auto tcfg = std::make_shared<component::ca::Config>();
      tcfg->insecure_skip_verify = true;
      tcfg->server_name = "vmess.test";
      tcfg->next_protos = {"h2"};
      auto gun = transport::gun::StreamGunWithConn(*raw, tcfg, {.ServiceName = "svc", .Host = "vmess.test"},
                                                   nullptr, nullptr);
      auto conn = NewClientConn(gun, r);
      auto exchange = Exchange(*conn, "|over gun");
      out += co_await std::move(exchange);
      (void)(*conn)->Close();
    }
    co_return out;
  }(s.port, echo.port()));
  EXPECT_EQ(got, "h2,http/1.1,over ws|over gun");
  EXPECT_EQ(s.tunnel->Count(), 2u);
}

// Our client's stream through a VMess server, for the TLS layer tests.
asio::awaitable<std::string> EchoThroughClient(std::shared_ptr<adapter::outbound::Vmess> client, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = port;
  auto dial = client->DialContext({}, m);
  auto c = co_await std::move(dial);
  if (!c) co_return c.error().Message();
  (void)(*c)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto exchange = Exchange(*c, "through the layer");
  auto got = co_await std::move(exchange);
  (void)(*c)->Close();
  co_return got;
}

adapter::outbound::VmessOption ClientOption(uint16_t port) {
  adapter::outbound::VmessOption o;
  o.Name = "vm";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = std::string(kAlice);
  o.Cipher = "auto";
  return o;
}

// VMess over REALITY, bare and inside the gun tunnel beside a WebSocket
// path: our client with the server's public key gets through; one with
// another key is relayed to the REALITY Dest and never reaches VMess.
TEST(VmessServer, OverREALITY) {
  namespace rt = listener::tls::reality::testing;
  Echo echo(SOCK_STREAM);
  Echo site(SOCK_STREAM);
  auto server_cfg = [&](bool carriers) {
    auto cfg = ServerConfig();
    cfg.RealityConfig.Dest = fmt::format("127.0.0.1:{}", site.port());
    cfg.RealityConfig.PrivateKey = rt::KeyText(rt::Key());
    cfg.RealityConfig.ServerNames = std::vector<std::string>{rt::kServerName};
    cfg.RealityConfig.ShortID = std::vector<std::string>{"abcd"};
    if (carriers) {
      cfg.WsPath = "/vm";
      cfg.GrpcServiceName = "svc";
    }
    return cfg;
  };
  auto key_text = [](std::array<uint8_t, 32> k) {
    return common::convert::EncodeBase64URLRaw(std::string(reinterpret_cast<const char*>(k.data()), k.size()));
  };
  for (bool carriers : {false, true}) {
    SCOPED_TRACE(carriers ? "gun" : "bare");
    Server s(server_cfg(carriers));
    ASSERT_TRUE(s.listener);
    auto o = ClientOption(s.port);
    o.ServerName = rt::kServerName;
    o.ClientFingerprint = "chrome";
    o.TLS = true;
    o.RealityOpts = {key_text(rt::Key().pub), "abcd"};
    if (carriers) {
      o.Network = "grpc";
      o.GrpcOpts.GrpcServiceName = "svc";
    }
    auto client = adapter::outbound::NewVmess(o);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThroughClient(*client, echo.port())), "through the layer");
    auto records = s.tunnel->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Type, constant::Type::kVMESS);
    EXPECT_EQ(records[0]->InUser, "alice");
    (void)(*client)->Close();
  }

  Server s(server_cfg(false));
  ASSERT_TRUE(s.listener);
  auto other = rt::Key().pub;
  other[0] ^= 1;
  auto o = ClientOption(s.port);
  o.ServerName = rt::kServerName;
  o.ClientFingerprint = "chrome";
  o.TLS = true;
  o.RealityOpts = {key_text(other), "abcd"};
  auto stranger = adapter::outbound::NewVmess(o);
  ASSERT_TRUE(stranger) << stranger.error().Message();
  EXPECT_NE(RunOn(SharedRuntime().Next(), EchoThroughClient(*stranger, echo.port())), "through the layer");
  auto records = s.tunnel->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Type, constant::Type::kINNER);
  EXPECT_EQ(records[0]->DstPort, site.port());
}

// A client CA without a mode means the certificate is required and
// verified.
TEST(VmessServer, ClientCertificateAuthoritiesWithoutAModeRequireOne) {
  Echo echo(SOCK_STREAM);
  auto client_cert = component::ca::testing::MakeCert(
      {.common_name = "client.test", .dns_names = {"client.test"}, .ip_addresses = {}, .client_auth = true});
  auto cfg = ServerConfig();
  cfg.Certificate = Cert().pem;
  cfg.PrivateKey = Cert().key_pem;
  cfg.ClientAuthCert = client_cert.pem;
  Server s(cfg);
  ASSERT_TRUE(s.listener);
  for (bool with_cert : {true, false}) {
    auto o = ClientOption(s.port);
    o.TLS = true;
    o.SkipCertVerify = true;
    o.ServerName = "vmess.test";
    if (with_cert) {
      o.Certificate = client_cert.pem;
      o.PrivateKey = client_cert.key_pem;
    }
    auto client = adapter::outbound::NewVmess(o);
    ASSERT_TRUE(client) << client.error().Message();
    auto got = RunOn(SharedRuntime().Next(), EchoThroughClient(*client, echo.port()));
    if (with_cert) {
      EXPECT_EQ(got, "through the layer");
    } else {
      EXPECT_NE(got, "through the layer");
    }
  }
  EXPECT_EQ(s.tunnel->Count(), 1u);
}

// With ECH keys the engine's TLS serves the port, bare and with both
// carriers; it offers their protocols itself.
TEST(VmessServer, ECHBareAndWithCarriers) {
  Echo echo(SOCK_STREAM);
  auto key = *lib::tls::GenerateECHKeyPair(9, "public.test", 32);
  auto list = lib::tls::MarshalECHConfigList({key.config.raw});
  // Standard padded base64, as "ech-opts" takes the list.
  std::string text = common::convert::EncodeBase64URLRaw(
      std::string(reinterpret_cast<const char*>(list.data()), list.size()));
  for (char& ch : text) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (text.size() % 4) text += '=';
  for (std::string network : {"tcp", "grpc", "ws"}) {
    SCOPED_TRACE(network);
    auto cfg = ServerConfig();
    cfg.Certificate = Cert().pem;
    cfg.PrivateKey = Cert().key_pem;
    cfg.EchKey = component::ech::MarshalECHKeysPEM({{key.config.raw, key.private_key, false}});
    if (network != "tcp") {
      cfg.WsPath = "/vm";
      cfg.GrpcServiceName = "svc";
    }
    Server s(cfg);
    ASSERT_TRUE(s.listener);
    auto o = ClientOption(s.port);
    o.TLS = true;
    o.SkipCertVerify = true;
    o.ServerName = "vmess.test";
    o.ECHOpts.Enable = true;
    o.ECHOpts.Config = text;
    if (network == "grpc") {
      o.Network = "grpc";
      o.GrpcOpts.GrpcServiceName = "svc";
    } else if (network == "ws") {
      o.Network = "ws";
      o.WSOpts.Path = "/vm";
    }
    auto client = adapter::outbound::NewVmess(o);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThroughClient(*client, echo.port())), "through the layer");
    EXPECT_EQ(s.tunnel->Count(), 1u);
    (void)(*client)->Close();
  }
}

}  // namespace
}  // namespace tarvok::listener::vmess
