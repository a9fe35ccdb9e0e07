// Our Shadowsocks server against real clients: ss-local of shadowsocks-libev
// for every method both know and v2ray (4.x) for the AEAD methods, each
// offering a SOCKS5 port on 127.0.0.1 that our own SOCKS5 outbound drives,
// TCP to a loopback echo origin and UDP to a loopback UDP echo. The peers
// are stopped by their process groups.

#include <gtest/gtest.h>

#include "adapter/inbound/inbound.h"
#include "adapter/outbound/socks5.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "constant/metadata.h"
#include "lib/runtime/runtime.h"
#include "listener/http/testing.h"
#include "listener/shadowsocks/shadowsocks.h"

namespace tarvok::listener::shadowsocks {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::Address;
using net::testing::Await;
using net::testing::Worker;

asio::awaitable<void> TcpEcho(std::shared_ptr<net::Listener> ln) {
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

asio::awaitable<void> UdpEcho(std::shared_ptr<net::PacketConn> pc) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto reading = pc->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return;
    auto writing = pc->WriteTo(std::span(buf).first(got->size), got->from);
    (void)co_await std::move(writing);
  }
}

std::shared_ptr<constant::Metadata> To(const Address& a, constant::NetWork n) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = n;
  m->DstIP = a.AddrPort().Addr();
  m->DstPort = a.Port();
  return m;
}

asio::awaitable<std::string> Stream(std::shared_ptr<adapter::outbound::Socks5> socks,
                                    Address origin) {
  auto dialing = socks->DialContext({}, To(origin, constant::NetWork::kTCP));
  auto c = co_await std::move(dialing);
  if (!c) co_return c.error().Message();
  std::string msg(100000, 'x');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + i % 26);
  auto writing = (*c)->Write(std::as_bytes(std::span(msg)));
  if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
  std::string got;
  std::vector<std::byte> buf(16384);
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(20));
  while (got.size() < msg.size()) {
    auto reading = (*c)->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return "read: " + n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  co_return got == msg ? "ok" : "mismatch";
}

asio::awaitable<std::string> Datagram(std::shared_ptr<adapter::outbound::Socks5> socks,
                                      Address target) {
  auto listening = socks->ListenPacketContext({}, To(target, constant::NetWork::kUDP));
  auto pc = co_await std::move(listening);
  if (!pc) co_return pc.error().Message();
  std::string q = "datagram";
  std::vector<std::byte> buf(2048);
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto writing = (*pc)->WriteTo(std::as_bytes(std::span(q)), target);
    if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
    (void)(*pc)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(4));
    auto reading = (*pc)->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) continue;
    (void)(*pc)->Close();
    co_return std::string(reinterpret_cast<const char*>(buf.data()), got->size);
  }
  (void)(*pc)->Close();
  co_return "no answer";
}

struct Origins {
  Worker w;
  std::shared_ptr<net::Listener> tcp;
  std::shared_ptr<net::PacketConn> udp;
  Origins() {
    adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
    tcp = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), TcpEcho(tcp));
    udp = *net::ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), UdpEcho(udp));
  }
  ~Origins() {
    (void)tcp->Close();
    (void)udp->Close();
  }
};

// Our server on one free port for TCP and UDP.
std::shared_ptr<Listener> Serve(std::string method, uint16_t* port) {
  config::ShadowsocksServer c;
  c.Enable = true;
  c.Cipher = std::move(method);
  c.Password = "peer-secret";
  c.Udp = true;
  for (int i = 0; i < 20; ++i) {
    *port = testutil::FreeUDPPort();
    c.Listen = "127.0.0.1:" + std::to_string(*port);
    if (auto l = New(c, std::make_shared<listener::testing::DirectTunnel>(), {})) return *l;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

std::shared_ptr<adapter::outbound::Socks5> SocksTo(uint16_t port) {
  adapter::outbound::Socks5Option o;
  o.Name = "local";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return *adapter::outbound::NewSocks5(o);
}

TEST(ShadowSocksServerPeer, SsLocalAgainstOurServer) {
  if (testutil::FindProgram("ss-local").empty()) GTEST_SKIP() << "shadowsocks-libev not installed";
  Origins origins;
  testutil::TempDir dir("ss-local-peer");
  for (const char* method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
        "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-256-cfb", "aes-192-ctr", "chacha20-ietf",
        "chacha20", "rc4-md5"}) {
    SCOPED_TRACE(method);
    uint16_t port = 0;
    auto server = Serve(method, &port);
    ASSERT_TRUE(server);
    const uint16_t local = testutil::FreeTCPPort();
    testutil::PeerProcess client({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                  std::to_string(local), "-b", "127.0.0.1", "-k", "peer-secret",
                                  "-m", method, "-u"},
                                 dir.File(std::string(method) + ".log"));
    ASSERT_TRUE(client.WaitForTCPPort(local)) << client.Log();
    auto socks = SocksTo(local);
    EXPECT_EQ(Await(origins.w.ex(), Stream(socks, origins.tcp->Addr())), "ok") << client.Log();
    EXPECT_EQ(Await(origins.w.ex(), Datagram(socks, origins.udp->LocalAddr())), "datagram")
        << client.Log();
    (void)server->Close();
  }
}

TEST(ShadowSocksServerPeer, V2rayAgainstOurServer) {
  if (testutil::FindProgram("v2ray").empty()) GTEST_SKIP() << "v2ray not installed";
  Origins origins;
  testutil::TempDir dir("ss-v2ray-peer");
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    // v2ray's name for the IETF ChaCha AEAD is ours without "-ietf".
    const std::string ours =
        std::string(method) == "chacha20-poly1305" ? "chacha20-ietf-poly1305" : method;
    uint16_t port = 0;
    auto server = Serve(ours, &port);
    ASSERT_TRUE(server);
    const uint16_t local = testutil::FreeTCPPort();
    auto config = dir.Write(std::string(method) + ".json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks",
                 "settings": {{"udp": true, "ip": "127.0.0.1"}}}}],
  "outbounds": [{{"protocol": "shadowsocks", "settings": {{"servers": [
      {{"address": "127.0.0.1", "port": {}, "method": "{}", "password": "peer-secret"}}]}}}}]
}})",
                                                                       local, port, method));
    testutil::PeerProcess client({"v2ray", "-config", config.string()},
                                 dir.File(std::string(method) + ".log"));
    ASSERT_TRUE(client.WaitForTCPPort(local)) << client.Log();
    auto socks = SocksTo(local);
    EXPECT_EQ(Await(origins.w.ex(), Stream(socks, origins.tcp->Addr())), "ok") << client.Log();
    EXPECT_EQ(Await(origins.w.ex(), Datagram(socks, origins.udp->LocalAddr())), "datagram")
        << client.Log();
    (void)server->Close();
  }
}

}  // namespace
}  // namespace tarvok::listener::shadowsocks
