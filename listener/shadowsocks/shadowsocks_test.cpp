#include "listener/shadowsocks/shadowsocks.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "listener/http/testing.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/method.h"
#include "transport/socks5/socks5.h"

namespace tarvok::listener::shadowsocks {
namespace {

namespace asio = boost::asio;
namespace ss = transport::shadowsocks::core;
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

TEST(ShadowsocksServer, ReplayedConnectionIsClosedSilently) {
  Worker w;
  EchoServer echo(w.ex());
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto l = *New(Config("aes-256-gcm", "127.0.0.1:0", false), tunnel, {});
  // Record one client's bytes, then send them twice.
  auto cipher = *ss::PickCipher("aes-256-gcm", {}, "secret");
  struct Rec final : common::net::Conn {
    explicit Rec(asio::any_io_executor ex) : ex_(ex) {}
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
  auto rec = std::make_shared<Rec>(w.ex());
  auto addr = transport::socks5::ParseAddr(echo.ln->Addr().String());
  Await(w.ex(), [](std::shared_ptr<common::net::Conn> c, transport::socks5::Addr a) -> asio::awaitable<void> {
    std::vector<uint8_t> first(a.Bytes().begin(), a.Bytes().end());
    first.push_back('h');
    first.push_back('i');
    auto writing = c->Write(std::as_bytes(std::span(first)));
    (void)co_await std::move(writing);
  }(cipher->StreamConn(rec), addr.Clone()));
  auto send = [&](std::vector<std::byte> bytes) {
    return Await(w.ex(), [](Address server, std::vector<std::byte> bytes) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto dialing = common::net::DialTCP(ex, server);
      auto c = co_await std::move(dialing);
      if (!c) co_return c.error().Message();
      auto writing = (*c)->Write(bytes);
      (void)co_await std::move(writing);
      (void)(*c)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(20));
      std::vector<std::byte> buf(64);
      auto reading = (*c)->Read(buf);
      auto n = co_await std::move(reading);
      (void)(*c)->Close();
      co_return n ? std::string("data") : n.error().Message();
    }(l->AddrList()[0], std::move(bytes)));
  };
  EXPECT_EQ(send(rec->bytes), "data");
  EXPECT_EQ(tunnel->Count(), 1u);
  EXPECT_EQ(send(rec->bytes), "EOF");
  EXPECT_EQ(tunnel->Count(), 1u);
  (void)l->Close();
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

  EXPECT_EQ(New(Config("none", "127.0.0.1:0", false), tunnel, {}).error().Message(),
            "cipher not supported");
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
