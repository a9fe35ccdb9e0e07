// Our Shadowsocks server against real clients: ss-local of shadowsocks-libev
// for every method both know and v2ray (4.x) for the AEAD methods, each
// offering a SOCKS5 port on 127.0.0.1 that our own SOCKS5 outbound drives,
// TCP to a loopback echo origin and UDP to a loopback UDP echo. The peers
// are stopped by their process groups.

#include <gtest/gtest.h>

#include "adapter/inbound/inbound.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/testing.h"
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
using adapter::outbound::testing::Datagram;
using adapter::outbound::testing::Stream;
using net::Address;
using net::testing::Await;
using net::testing::EchoAccepted;
using net::testing::EchoPackets;
using net::testing::Worker;

// Both echo ends run on one worker, declared first so that it is destroyed last: the destructor
// body closes the sockets while their executor still exists. Members start out null and are filled
// in the constructor, which dereferences each result unchecked, so a failed listen is not reported
// as a test failure.
struct Origins {
  Worker w;
  std::shared_ptr<net::Listener> tcp;
  std::shared_ptr<net::PacketConn> udp;
  Origins() {
    // Servers started with empty additions apply the LAN check, and the peers connect to them from
    // 127.0.0.1. This must therefore be set before the first Serve; the prefix covers every IPv4
    // source.
    adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
    // Port 0 lets the system choose, so the tests ask the socket for its real address.
    tcp = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), EchoAccepted(tcp));
    udp = *net::ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), EchoPackets(udp));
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
  // The port is only known to be free for UDP, and only at the moment of asking, while New needs
  // it for TCP too. A failed New leaves nothing open, so each try can start over with another
  // port. Any error is retried, an unknown method included: after 20 tries, at least 400 ms, the
  // caller gets null without the reason.
  for (int i = 0; i < 20; ++i) {
    *port = testutil::FreeUDPPort();
    c.Listen = "127.0.0.1:" + std::to_string(*port);
    if (auto l = New(c, std::make_shared<listener::testing::DirectTunnel>(), {})) return *l;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// Builds the outbound that drives a peer's SOCKS5 port. UDP has to be on for the Datagram half of
// each round.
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
  // Each name goes unchanged to both Serve and ss-local, so only names the two spell alike fit
  // here.
  for (const char* method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
        "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-256-cfb", "aes-192-ctr", "chacha20-ietf",
        "chacha20", "rc4-md5"}) {
    SCOPED_TRACE(method);
    uint16_t port = 0;
    auto server = Serve(method, &port);
    // ASSERT ends the whole test, leaving the remaining methods untried; the EXPECTs below let the
    // loop go on to the next one.
    ASSERT_TRUE(server);
    const uint16_t local = testutil::FreeTCPPort();
    // The -k value must equal the password set in Serve, and -u turns on the UDP relay that
    // Datagram needs.
    testutil::PeerProcess client({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                  std::to_string(local), "-b", "127.0.0.1", "-k", "peer-secret",
                                  "-m", method, "-u"},
                                 dir.File(std::string(method) + ".log"));
    // The process starts in its own time; dialling before it listens would be refused.
    ASSERT_TRUE(client.WaitForTCPPort(local)) << client.Log();
    auto socks = SocksTo(local);
    EXPECT_EQ(Await(origins.w.ex(), Stream(socks, origins.tcp->Addr())), "ok") << client.Log();
    EXPECT_EQ(Await(origins.w.ex(), Datagram(socks, origins.udp->LocalAddr(), "datagram")),
              "datagram")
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
    // Doubled braces are literal ones to fmt; the three single pairs take local, port and method
    // in that order. The method is v2ray's own spelling: for "chacha20-poly1305" the file says
    // just that, while Serve was given "chacha20-ietf-poly1305".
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
    // The reply must come back through v2ray's SOCKS side with exactly the payload sent.
    EXPECT_EQ(Await(origins.w.ex(), Datagram(socks, origins.udp->LocalAddr(), "datagram")),
              "datagram")
        << client.Log();
    (void)server->Close();
  }
}

}  // namespace
}  // namespace tarvok::listener::shadowsocks
