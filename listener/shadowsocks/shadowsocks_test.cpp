#include "listener/shadowsocks/shadowsocks.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "listener/http/testing.h"
#include "common/clock/clock.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/ss2022/conn.h"
#include "transport/shadowsocks/method.h"
#include "transport/socks5/socks5.h"

namespace tarvok::listener::shadowsocks {
namespace {

namespace asio = boost::asio;
namespace ss = transport::shadowsocks::core;
namespace ss2022 = transport::shadowsocks::ss2022;
using common::net::Address;
using common::net::testing::Await;
using common::net::testing::Worker;

// An echo service on loopback: the tunnel sends every stream there.
struct EchoServer {
  explicit EchoServer(asio::any_io_executor ex) {
    ln = *common::net::ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(ex, common::net::testing::EchoAccepted(ln, 4096));
  }
  ~EchoServer() { (void)ln->Close(); }
  std::shared_ptr<common::net::Listener> ln;
};

// Default servers apply the LAN check; the tests' clients are on loopback.
const bool kLanOpen = [] {
  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
  return true;
}();

config::ShadowsocksServer Config(std::string cipher, std::string listen, bool udp) {
  config::ShadowsocksServer c;
  c.Enable = true;
  c.Cipher = std::move(cipher);
  c.Password = "secret";
  c.Listen = std::move(listen);
  c.Udp = udp;
  return c;
}

// Our own cipher core as the client: SOCKS address and data in the first
// write, the echo back.
asio::awaitable<std::string> Exchange(Address server, std::shared_ptr<const ss::Cipher> cipher,
                                      std::string target, std::string msg) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = common::net::DialTCP(ex, server);
  auto raw = co_await std::move(dialing);
  if (!raw) co_return raw.error().Message();
  auto conn = cipher->StreamConn(*raw);
  auto addr = transport::socks5::ParseAddr(target);
  std::vector<std::byte> first(addr.size() + msg.size());
  std::memcpy(first.data(), addr.data(), addr.size());
  std::memcpy(first.data() + addr.size(), msg.data(), msg.size());
  auto writing = conn->Write(first);
  if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
  std::string got;
  std::vector<std::byte> buf(256);
  (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(20));
  while (got.size() < msg.size()) {
    auto reading = conn->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return got + "|" + n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)conn->Close();
  co_return got;
}

TEST(ShadowsocksServer, TcpAndUdpThroughEveryCipherFamily) {
  Worker w;
  EchoServer echo(w.ex());
  for (const char* method : {"aes-128-gcm", "CHACHA20-IETF-POLY1305", "AES-256-CFB", "rc4-md5"}) {
    SCOPED_TRACE(method);
    auto tunnel = std::make_shared<testing::DirectTunnel>();
    auto l = New(Config(method, "127.0.0.1:0", true), tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    auto addrs = (*l)->AddrList();
    ASSERT_EQ(addrs.size(), 2u);
    auto cipher = *ss::PickCipher(method, {}, "secret");
    auto got = Await(w.ex(), Exchange(addrs[0], cipher, echo.ln->Addr().String(), "ping"));
    EXPECT_EQ(got, "ping");

    // UDP: a DNS-like exchange with a loopback echo over UDP.
    auto reply = Await(w.ex(), [](Address server,
                                  std::shared_ptr<const ss::Cipher> cipher) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto target = common::net::ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0));
      auto client = common::net::ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0));
      if (!target || !client) co_return std::string("listen failed");
      auto pc = cipher->PacketConn(*client);
      auto addr = transport::socks5::ParseAddrToSocksAddr((*target)->LocalAddr());
      std::vector<std::byte> d(addr.size() + 2);
      std::memcpy(d.data(), addr.data(), addr.size());
      d[addr.size()] = std::byte('q');
      d[addr.size() + 1] = std::byte('?');
      auto writing = pc->WriteTo(d, server);
      (void)co_await std::move(writing);
      std::vector<std::byte> buf(2048);
      (void)(*target)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(20));
      auto at_target = (*target)->ReadFrom(buf);
      auto q = co_await std::move(at_target);
      if (!q) co_return q.error().Message();
      std::string a = "answer";
      auto answering = (*target)->WriteTo(std::as_bytes(std::span(a)), q->from);
      (void)co_await std::move(answering);
      (void)pc->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(20));
      auto back = pc->ReadFrom(buf);
      auto r = co_await std::move(back);
      (void)pc->Close();
      (void)(*target)->Close();
      if (!r) co_return r.error().Message();
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->size);
      auto src = transport::socks5::SplitAddr(bytes);
      co_return src.String() + " " +
          std::string(reinterpret_cast<const char*>(bytes.data()) + src.size(), r->size - src.size());
    }(addrs[1], cipher));
    EXPECT_NE(reply.find(" answer"), std::string::npos) << reply;
    EXPECT_TRUE((*l)->Close());
    ASSERT_GE(tunnel->Count(), 2u);
    EXPECT_EQ(tunnel->Records()[0]->InName, "DEFAULT-SHADOWSOCKS");
  }
}

// Keeps what a client writes; reads end at once.
struct Recorder final : common::net::Conn {
  explicit Recorder(asio::any_io_executor ex) : ex_(ex) {}
  std::vector<std::byte> bytes;
  asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    co_return lib::runtime::Fail(lib::runtime::ErrEOF());
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    co_return b.size();
  }
  Status Close() override { return Status(); }
  Address LocalAddr() const override { return {}; }
  Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(common::net::Deadline) override { return Status(); }
  Status SetWriteDeadline(common::net::Deadline) override { return Status(); }
  asio::any_io_executor Executor() const override { return ex_; }
  asio::any_io_executor ex_;
};

// The bytes a client of method and password puts on the wire for one
// request to target carrying "hi".
std::vector<std::byte> RecordedRequest(Worker& w, std::string method, std::string password,
                                       Address target) {
  auto rec = std::make_shared<Recorder>(w.ex());
  auto addr = transport::socks5::ParseAddr(target.String());
  std::vector<uint8_t> dest(addr.Bytes().begin(), addr.Bytes().end());
  std::shared_ptr<common::net::Conn> client;
  std::vector<uint8_t> first;
  if (ss2022::Method::Known(method)) {
    client = ss2022::NewClientConn(rec, *ss2022::Method::New(method, password), dest, &common::clock::Now);
  } else {
    client = (*ss::PickCipher(method, {}, password))->StreamConn(rec);
    first = dest;
  }
  first.push_back('h');
  first.push_back('i');
  Await(w.ex(), [](std::shared_ptr<common::net::Conn> c, std::vector<uint8_t> first) -> asio::awaitable<void> {
    auto writing = c->Write(std::as_bytes(std::span(first)));
    (void)co_await std::move(writing);
  }(client, std::move(first)));
  return rec->bytes;
}

// Sends bytes to server and ends its own side: "data" when an answer came,
// else how the read ended.
std::string Send(Worker& w, Address server, std::vector<std::byte> bytes) {
  return Await(w.ex(), [](Address server, std::vector<std::byte> bytes) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto dialing = common::net::DialTCP(ex, server);
    auto c = co_await std::move(dialing);
    if (!c) co_return c.error().Message();
    auto writing = (*c)->Write(bytes);
    (void)co_await std::move(writing);
    // The end lets a server that drains a refused request close at once.
    if (auto* wc = common::net::FindCapability<common::net::WriteCloser>(c->get())) (void)wc->CloseWrite();
    (void)(*c)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(20));
    std::vector<std::byte> buf(64);
    auto reading = (*c)->Read(buf);
    auto n = co_await std::move(reading);
    (void)(*c)->Close();
    co_return n ? std::string("data") : n.error().Message();
  }(server, std::move(bytes)));
}

TEST(ShadowsocksServer, ReplayedConnectionIsClosedSilently) {
  Worker w;
  EchoServer echo(w.ex());
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto l = *New(Config("aes-256-gcm", "127.0.0.1:0", false), tunnel, {});
  auto recorded = RecordedRequest(w, "aes-256-gcm", "secret", echo.ln->Addr());
  EXPECT_EQ(Send(w, l->AddrList()[0], recorded), "data");
  EXPECT_EQ(tunnel->Count(), 1u);
  EXPECT_EQ(Send(w, l->AddrList()[0], recorded), "EOF");
  EXPECT_EQ(tunnel->Count(), 1u);
  (void)l->Close();
}

// A reload that re-creates the server with the same keys (here only the UDP
// switch changed) must not forget what it accepted: the connection recorded
// before is refused after, for the classic and the 2022 methods alike.
TEST(ShadowsocksServer, ReplayMemoryOutlivesARecreationWithTheSameKeys) {
  Worker w;
  EchoServer echo(w.ex());
  const struct {
    const char* method;
    const char* password;
  } cases[] = {{"aes-128-gcm", "recreated-secret"},
               {"AES-256-GCM", "recreated-secret"},
               {"2022-blake3-aes-128-gcm", "AQIDBAUGBwgJCgsMDQ4PEA=="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto tunnel = std::make_shared<testing::DirectTunnel>();
    auto config = Config(c.method, "127.0.0.1:0", false);
    config.Password = c.password;
    auto first = New(config, tunnel, {});
    ASSERT_TRUE(first) << first.error().Message();
    auto recorded = RecordedRequest(w, c.method, c.password, echo.ln->Addr());
    EXPECT_EQ(Send(w, (*first)->AddrList()[0], recorded), "data");
    EXPECT_TRUE((*first)->Close());
    first->reset();

    config.Udp = true;
    auto second = New(config, tunnel, {});
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(Send(w, (*second)->AddrList()[0], recorded), "EOF");
    EXPECT_EQ(tunnel->Count(), 1u);
    // A fresh request of the same client still goes through.
    EXPECT_EQ(Send(w, (*second)->AddrList()[0],
                   RecordedRequest(w, c.method, c.password, echo.ln->Addr())),
              "data");
    EXPECT_TRUE((*second)->Close());
  }
}

// How a probe of the bound and drain tests fared: whether the server closed
// on it (else the probe's own wait ran out), after how long, and whether
// it was still open a moment after its first bytes.
struct Probed {
  bool open_at_first = false;
  bool closed = false;
  std::chrono::milliseconds after{0};
};

// Sends first, checks after 500 ms that the server still holds the
// connection, then sends more (when given) and waits up to 14 s from the
// start for the server to close.
asio::awaitable<Probed> Probe(Address server, std::vector<uint8_t> first, std::vector<uint8_t> more) {
  const auto start = common::net::DeadlineClock::now();
  Probed out;
  auto ex = co_await asio::this_coro::executor;
  auto dialing = common::net::DialTCP(ex, server);
  auto c = co_await std::move(dialing);
  if (!c) co_return out;
  if (!first.empty()) {
    auto writing = (*c)->Write(std::as_bytes(std::span(first)));
    (void)co_await std::move(writing);
  }
  std::vector<std::byte> buf(64);
  (void)(*c)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::milliseconds(500));
  auto peeking = (*c)->Read(buf);
  auto peeked = co_await std::move(peeking);
  out.open_at_first = !peeked && peeked.error().Timeout();
  if (!more.empty()) {
    auto writing = (*c)->Write(std::as_bytes(std::span(more)));
    (void)co_await std::move(writing);
  }
  (void)(*c)->SetReadDeadline(start + std::chrono::seconds(14));
  for (;;) {
    auto reading = (*c)->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) {
      out.closed = !n.error().Timeout();
      break;
    }
  }
  out.after = std::chrono::duration_cast<std::chrono::milliseconds>(common::net::DeadlineClock::now() - start);
  (void)(*c)->Close();
  co_return out;
}

// Clients that stall before their request is whole are closed at the
// 10-second bound; a request that fails its check (a wrong key, a replay)
// is not closed at the byte where the check failed but read on: the close
// comes only after more bytes than any check takes, or later.
TEST(ShadowsocksServer, StalledAndRefusedHandshakes) {
  Worker w;
  EchoServer echo(w.ex());
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto classic = *New(Config("aes-128-gcm", "127.0.0.1:0", false), tunnel, {});
  auto modern_config = Config("2022-blake3-aes-128-gcm", "127.0.0.1:0", false);
  modern_config.Password = "AAECAwQFBgcICQoLDA0ODw==";
  auto modern = *New(modern_config, tunnel, {});
  auto recorded = RecordedRequest(w, "aes-128-gcm", "secret", echo.ln->Addr());
  ASSERT_EQ(Send(w, classic->AddrList()[0], recorded), "data");
  std::vector<uint8_t> replay;
  for (std::byte b : recorded) replay.push_back(uint8_t(b));

  // More than the largest drain takes.
  const std::vector<uint8_t> flood(4096, 'x');
  struct Case {
    const char* name;
    Address server;
    std::vector<uint8_t> first;
    std::vector<uint8_t> more;
    bool stalled;  // else refused
  } cases[] = {
      {"classic, nothing", classic->AddrList()[0], {}, {}, true},
      {"classic, one byte", classic->AddrList()[0], {7}, {}, true},
      {"classic, salt only", classic->AddrList()[0], std::vector<uint8_t>(16, 7), {}, true},
      {"2022, one byte", modern->AddrList()[0], {7}, {}, true},
      {"2022, salt only", modern->AddrList()[0], std::vector<uint8_t>(16, 7), {}, true},
      // Salt and sealed length (16 + 18) fail the key; for 2022 salt and
      // sealed fixed header (16 + 27).
      {"classic, wrong key", classic->AddrList()[0], std::vector<uint8_t>(34, 'A'), flood, false},
      {"2022, wrong key", modern->AddrList()[0], std::vector<uint8_t>(43, 'A'), flood, false},
      {"classic, replay", classic->AddrList()[0], replay, flood, false},
  };
  std::vector<std::future<Probed>> probes;
  for (const Case& c : cases) {
    probes.push_back(asio::co_spawn(w.ex(), Probe(c.server, c.first, c.more), asio::use_future));
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(probes[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Probed p = probes[i].get();
    EXPECT_TRUE(p.open_at_first);
    EXPECT_TRUE(p.closed);
    if (cases[i].stalled) {
      EXPECT_GE(p.after, std::chrono::seconds(9));
      EXPECT_LT(p.after, std::chrono::seconds(13));
    }
  }
  EXPECT_EQ(tunnel->Count(), 1u);
  (void)classic->Close();
  (void)modern->Close();
}

TEST(ShadowsocksServer, AddressesAndFailedStarts) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto l = New(Config("aes-128-gcm", "127.0.0.1:0,127.0.0.1:0", true), tunnel, {});
  ASSERT_TRUE(l);
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 4u);
  EXPECT_EQ(addrs[0].Network(), "tcp");
  EXPECT_EQ(addrs[1].Network(), "tcp");
  EXPECT_EQ(addrs[2].Network(), "udp");
  EXPECT_NE((*l)->Config().find("aes-128-gcm"), std::string::npos) << (*l)->Config();
  (void)(*l)->Close();

  // An unknown method is named, so the setting to mend is plain; the
  // cipher core's error stays the cause.
  for (const char* unknown : {"none", "aes-999-gcm", ""}) {
    auto refused = New(Config(unknown, "127.0.0.1:0", false), tunnel, {});
    ASSERT_FALSE(refused) << unknown;
    EXPECT_EQ(refused.error().Message(), fmt::format("cipher not supported: \"{}\"", unknown));
    EXPECT_TRUE(Is(refused.error(), ss::ErrCipherNotSupported()));
  }
  // A later address that cannot be opened leaves nothing of the earlier one.
  Worker w;
  auto probe = *common::net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  const auto port = probe->Addr().Port();
  (void)probe->Close();
  auto listen = "127.0.0.1:" + std::to_string(port) + ",example.com:1";
  EXPECT_FALSE(New(Config("aes-128-gcm", listen, true), tunnel, {}));
  // Sockets close on their own executors: allow a moment for that.
  auto again = New(Config("aes-128-gcm", "127.0.0.1:" + std::to_string(port), true), tunnel, {});
  for (int i = 0; i < 500 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    again = New(Config("aes-128-gcm", "127.0.0.1:" + std::to_string(port), true), tunnel, {});
  }
  ASSERT_TRUE(again) << again.error().Message();
  if (again) (void)(*again)->Close();
}

TEST(ShadowsocksServer, ParseSSURL) {
  auto u = *ParseSSURL("ss://aes-128-gcm:p%40ss@0.0.0.0:8388");
  EXPECT_EQ(u.address, "0.0.0.0:8388");
  EXPECT_EQ(u.cipher, "aes-128-gcm");
  EXPECT_EQ(u.password, "p@ss");
  auto bare = *ParseSSURL("ss://0.0.0.0:8388");
  EXPECT_EQ(bare.address, "0.0.0.0:8388");
  EXPECT_TRUE(bare.cipher.empty());
  EXPECT_TRUE(bare.password.empty());
  EXPECT_FALSE(ParseSSURL("ss://[bad"));
}

}  // namespace
}  // namespace tarvok::listener::shadowsocks

namespace tarvok::listener::shadowsocks {
namespace {

// The engine's own client (the method library) through this server, TCP to
// the echo service and UDP to a loopback responder: the 2022 methods and the
// long-tail AEADs, which the server takes from the same library.
TEST(ShadowsocksServer, MethodLibraryClientThroughServer) {
  Worker w;
  EchoServer echo(w.ex());
  const struct {
    const char* method;
    const char* key;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
      {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"aez-384", "secret"},
      {"aegis-256", "secret"},
      {"deoxys-ii-256-128", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto tunnel = std::make_shared<testing::DirectTunnel>();
    auto config = Config(c.method, "127.0.0.1:0", true);
    config.Password = c.key;
    auto l = New(config, tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    auto addrs = (*l)->AddrList();
    ASSERT_EQ(addrs.size(), 2u);
    auto method = transport::shadowsocks::Method::New(c.method, c.key);
    ASSERT_TRUE(method) << method.error().Message();

    auto got = Await(w.ex(), [](Address server, std::shared_ptr<const transport::shadowsocks::Method> m,
                                Address target) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto dialing = common::net::DialTCP(ex, server);
      auto raw = co_await std::move(dialing);
      if (!raw) co_return raw.error().Message();
      auto opening = m->DialConn(*raw, transport::socks5::ParseAddr(target.String()), true);
      auto conn = co_await std::move(opening);
      if (!conn) co_return conn.error().Message();
      std::string msg = "ping";
      auto writing = (*conn)->Write(std::as_bytes(std::span(msg)));
      if (auto sent = co_await std::move(writing); !sent) co_return sent.error().Message();
      (void)(*conn)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(20));
      auto reading = common::net::testing::ReadN(*conn, 4);
      auto back = co_await std::move(reading);
      (void)(*conn)->Close();
      co_return back;
    }(addrs[0], *method, echo.ln->Addr()));
    EXPECT_EQ(got, "ping");

    auto reply = Await(w.ex(), [](Address server, std::shared_ptr<const transport::shadowsocks::Method> m)
                                   -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto target = common::net::ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0));
      auto client = common::net::ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0));
      if (!target || !client) co_return std::string("listen failed");
      auto pc = m->DialPacketConn(*client, server);
      std::string q = "q?";
      auto writing = pc->WriteTo(std::as_bytes(std::span(q)), (*target)->LocalAddr());
      if (auto sent = co_await std::move(writing); !sent) co_return sent.error().Message();
      std::vector<std::byte> buf(2048);
      (void)(*target)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(20));
      auto at_target = (*target)->ReadFrom(buf);
      auto asked = co_await std::move(at_target);
      if (!asked) co_return asked.error().Message();
      std::string a = "answer";
      auto answering = (*target)->WriteTo(std::as_bytes(std::span(a)), asked->from);
      (void)co_await std::move(answering);
      (void)pc->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(20));
      auto back = pc->ReadFrom(buf);
      auto r = co_await std::move(back);
      std::string from = (*target)->LocalAddr().String();
      (void)pc->Close();
      (void)(*target)->Close();
      if (!r) co_return r.error().Message();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), r->size) +
          (r->from.String() == from ? " from target" : " from " + r->from.String());
    }(addrs[1], *method));
    EXPECT_EQ(reply, "answer from target");
    EXPECT_TRUE((*l)->Close());
  }

  // Key errors end New; a server takes one key.
  auto bad = Config("2022-blake3-aes-128-gcm", "127.0.0.1:0", false);
  EXPECT_EQ(New(bad, std::make_shared<testing::DirectTunnel>(), {}).error().Message(),
            "decode psk: illegal base64 data at input byte 6");
  bad.Password = "AAECAwQFBgcICQoLDA0ODw==:AAECAwQFBgcICQoLDA0ODw==";
  EXPECT_EQ(New(bad, std::make_shared<testing::DirectTunnel>(), {}).error().Message(),
            "2022-blake3-aes-128-gcm: a server takes one key");
}

}  // namespace
}  // namespace tarvok::listener::shadowsocks
