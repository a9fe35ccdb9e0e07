#include "adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>

#include "adapter/inbound/inbound.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "constant/metadata.h"
#include "listener/http/testing.h"
#include "listener/shadowsocks/shadowsocks.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::Address;
using net::testing::Await;
using net::testing::Worker;

ShadowSocksOption Option(std::string cipher, int port, std::string password = "pw") {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = std::move(cipher);
  o.Password = std::move(password);
  o.UDP = true;
  return o;
}

TEST(ShadowSocksAdapter, ConstructionTable) {
  struct Case {
    std::function<void(ShadowSocksOption&)> edit;
    std::string error;  // empty: builds
  };
  const Case cases[] = {
      {[](auto& o) { o.Cipher = "AES-128-GCM"; },
       "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {[](auto& o) { o.Cipher = "aegis-128l"; }, ""},
      {[](auto& o) {
         o.Cipher = "2022-blake3-aes-128-gcm";
         o.Password = "c2hvcnQ=";
       },
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-128-gcm initialize error: bad key: need 16 bytes, got 5"},
      {[](auto& o) { o.Plugin = "obfs"; }, "ss 127.0.0.1:8388 obfs mode error: "},
      {[](auto& o) {
         o.Plugin = "obfs";
         o.PluginOpts["mode"] = "websocket";
       },
       "ss 127.0.0.1:8388 obfs mode error: websocket"},
      {[](auto& o) { o.UDPOverTCPVersion = 3; },
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {[](auto& o) { o.Plugin = "something-else"; }, ""},
      {[](auto& o) { o.Cipher = "none"; }, ""},
      {[](auto& o) { o.Cipher = "aes-128-gcm-siv"; }, ""},
      {[](auto& o) { o.Cipher = "rc4-md5"; }, ""},
  };
  for (const auto& c : cases) {
    auto o = Option("aes-128-gcm", 8388);
    c.edit(o);
    auto ss = NewShadowSocks(o);
    if (c.error.empty()) {
      EXPECT_TRUE(ss) << ss.error().Message();
    } else {
      ASSERT_FALSE(ss);
      EXPECT_EQ(ss.error().Message(), c.error);
    }
  }
  auto v6 = Option("aes-128-gcm", 8388);
  v6.Server = "::1";
  EXPECT_EQ((*NewShadowSocks(v6))->Addr(), "[::1]:8388");
  auto kcp = Option("aes-128-gcm", 8388);
  kcp.Plugin = "kcptun";
  EXPECT_TRUE((*NewShadowSocks(kcp))->SupportUOT());
}

// Our client against our server: every family of method, TCP and the three
// UDP paths (plain, UDP over TCP version 1 and 2).
struct Pair {
  Worker w;
  std::shared_ptr<listener::testing::DirectTunnel> tunnel =
      std::make_shared<listener::testing::DirectTunnel>();
  std::shared_ptr<listener::shadowsocks::Listener> server;
  std::shared_ptr<net::Listener> echo;
  std::shared_ptr<net::PacketConn> udp_echo;

  explicit Pair(const std::string& server_cipher) {
    adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
    listener::config::ShadowsocksServer c;
    c.Enable = true;
    c.Cipher = server_cipher;
    c.Password = "pw";
    c.Udp = true;
    // TCP and UDP on one port, as clients expect: a UDP port that is free,
    // tried until its TCP twin is free too.
    auto probe = *net::ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
    uint16_t port = probe->LocalAddr().Port();
    (void)probe->Close();
    for (int i = 0; i < 300 && !server; ++i) {
      c.Listen = "127.0.0.1:" + std::to_string(port);
      if (auto made = listener::shadowsocks::New(c, tunnel, {})) {
        server = *made;
      } else if (i % 30 == 29) {
        port = uint16_t(20000 + (port + 7919) % 40000);  // that one stays taken: another
      } else {
        // The probe's socket is released on its executor shortly after.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!server) std::abort();
    echo = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), Echo(echo));
    udp_echo = *net::ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), UdpEcho(udp_echo));
  }
  ~Pair() {
    (void)server->Close();
    (void)echo->Close();
    (void)udp_echo->Close();
  }
  int Port() const { return server->AddrList()[0].Port(); }

  static asio::awaitable<void> Echo(std::shared_ptr<net::Listener> ln) {
    for (;;) {
      auto accepting = ln->Accept();
      auto c = co_await std::move(accepting);
      if (!c) co_return;
      lib::runtime::Spawn((*c)->Executor(), [](std::shared_ptr<net::Conn> c) -> asio::awaitable<void> {
        std::vector<std::byte> buf(65536);
        for (;;) {
          auto reading = c->Read(buf);
          auto n = co_await std::move(reading);
          if (!n) break;
          auto writing = c->Write(std::span(buf).first(*n));
          if (!co_await std::move(writing)) break;
        }
        (void)c->Close();
      }(*c));
    }
  }
  static asio::awaitable<void> UdpEcho(std::shared_ptr<net::PacketConn> pc) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto reading = pc->ReadFrom(buf);
      auto got = co_await std::move(reading);
      if (!got) co_return;
      auto writing = pc->WriteTo(std::span(buf).first(got->size), got->from);
      (void)co_await std::move(writing);
    }
  }
};

std::shared_ptr<constant::Metadata> Target(const Address& a, constant::NetWork network) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->DstIP = a.AddrPort().Addr();
  m->DstPort = a.Port();
  return m;
}

asio::awaitable<std::string> TcpRoundTrip(std::shared_ptr<ShadowSocks> ss,
                                          std::shared_ptr<constant::Metadata> m, size_t size) {
  auto dialing = ss->DialContext({}, m);
  auto conn = co_await std::move(dialing);
  if (!conn) co_return conn.error().Message();
  std::string msg(size, 'z');
  for (size_t i = 0; i < size; ++i) msg[i] = char('a' + i % 23);
  auto writing = (*conn)->Write(std::as_bytes(std::span(msg)));
  if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
  std::string got;
  std::vector<std::byte> buf(8192);
  (void)(*conn)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(20));
  while (got.size() < msg.size()) {
    auto reading = (*conn)->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->Close();
  co_return got == msg ? "ok" : "mismatch";
}

asio::awaitable<std::string> UdpRoundTrip(std::shared_ptr<ShadowSocks> ss,
                                          std::shared_ptr<constant::Metadata> m) {
  auto listening = ss->ListenPacketContext({}, m);
  auto pc = co_await std::move(listening);
  if (!pc) co_return pc.error().Message();
  std::string q = "query";
  auto to = Address::IP("udp", m->DstIP, m->DstPort);
  auto writing = (*pc)->WriteTo(std::as_bytes(std::span(q)), to);
  if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
  std::vector<std::byte> buf(2048);
  (void)(*pc)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(20));
  auto reading = (*pc)->ReadFrom(buf);
  auto got = co_await std::move(reading);
  (void)(*pc)->Close();
  if (!got) co_return got.error().Message();
  co_return std::string(reinterpret_cast<const char*>(buf.data()), got->size) + "@" +
      (got->from == to ? "target" : got->from.String());
}

TEST(ShadowSocksAdapter, ClientAgainstOurServer) {
  struct Case {
    const char* client;
    const char* server;
  };
  for (const Case& c : {Case{"aes-128-gcm", "AES-128-GCM"}, Case{"aes-256-gcm", "aes-256-gcm"},
                        Case{"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
                        Case{"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
                        Case{"aes-256-ccm", "aes-256-ccm"}, Case{"aes-128-cfb", "aes-128-cfb"},
                        Case{"chacha20-ietf", "chacha20-ietf"}, Case{"none", "dummy"}}) {
    SCOPED_TRACE(c.client);
    Pair p(c.server);
    auto ss = *NewShadowSocks(Option(c.client, p.Port()));
    EXPECT_EQ(Await(p.w.ex(), TcpRoundTrip(ss, Target(p.echo->Addr(), constant::NetWork::kTCP),
                                            40000)),
              "ok");
    EXPECT_EQ(Await(p.w.ex(), UdpRoundTrip(ss, Target(p.udp_echo->LocalAddr(),
                                                       constant::NetWork::kUDP))),
              "query@target");
  }
}

TEST(ShadowSocksAdapter, UdpOverTcpBothVersions) {
  for (int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    Pair p("aes-128-gcm");
    auto o = Option("aes-128-gcm", p.Port());
    o.UDPOverTCP = true;
    o.UDPOverTCPVersion = version;
    auto ss = *NewShadowSocks(o);
    EXPECT_EQ(Await(p.w.ex(), UdpRoundTrip(ss, Target(p.udp_echo->LocalAddr(),
                                                       constant::NetWork::kUDP))),
              "query@target");
    auto records = p.tunnel->Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0]->NetWork, constant::NetWork::kUDP);
  }
}

TEST(ShadowSocksAdapter, WrongPasswordReachesNothing) {
  Pair p("aes-128-gcm");
  auto ss = *NewShadowSocks(Option("aes-128-gcm", p.Port(), "other"));
  auto got = Await(p.w.ex(), TcpRoundTrip(ss, Target(p.echo->Addr(), constant::NetWork::kTCP), 10));
  EXPECT_NE(got, "ok");
  EXPECT_EQ(p.tunnel->Count(), 0u);
}

}  // namespace
}  // namespace tarvok::adapter::outbound
