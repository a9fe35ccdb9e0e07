// Our Shadowsocks server against real peers on 127.0.0.1: ss-local of
// shadowsocks-libev for its AEAD methods (TCP and UDP), ss-local through
// kcptun-client into the kcp-tun carrier, and our own "shadow-tls" plug-in
// through the ShadowTLS front with openssl s_server as the handshake site.
#include "listener/sing_shadowsocks/sing_shadowsocks.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "adapter/inbound/inbound.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "constant/metadata.h"
#include "listener/http/testing.h"
#include "transport/shadowtls/peer_testing.h"

namespace tarvok::listener::sing_shadowsocks {
namespace {

namespace net = common::net;
namespace testutil = common::testutil;
namespace outbound = adapter::outbound;
using net::Address;
using net::testing::Await;
using net::testing::Worker;
using outbound::testing::Datagram;
using outbound::testing::Stream;

constexpr char kPassword[] = "peer-secret";

// The echo servers that stand for the final destination, one for TCP and one for UDP, both running
// on the worker. The worker is declared first and so destroyed last, after the sockets that use
// its executor.
struct Origins {
  Worker w;
  std::shared_ptr<net::Listener> tcp;
  std::shared_ptr<net::PacketConn> udp;
  Origins() {
    // Admits every IPv4 source. This is set through a free function and the destructor does not
    // undo it.
    adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
    // Port 0 lets the system choose, so the tests have to ask the socket for its address.
    tcp = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), net::testing::EchoAccepted(tcp));
    udp = *net::ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), net::testing::EchoPackets(udp));
  }
  ~Origins() {
    (void)tcp->Close();
    (void)udp->Close();
  }
};

// Leaves Listen empty, because Serve picks the port and fills it in.
config::ShadowsocksServer Config(std::string method, bool udp) {
  config::ShadowsocksServer c;
  c.Enable = true;
  c.Cipher = std::move(method);
  c.Password = kPassword;
  c.Udp = udp;
  return c;
}

// Our server on one free port for TCP and UDP.
std::shared_ptr<shadowsocks::Listener> Serve(config::ShadowsocksServer c, uint16_t* port,
                                             std::shared_ptr<listener::testing::DirectTunnel> tunnel =
                                                 std::make_shared<listener::testing::DirectTunnel>()) {
  // Another process can take the port between the search and the bind, so a failed start is tried
  // again with a new one, up to 20 times with 20 ms between. A config that New refuses for other
  // reasons is retried just the same and ends as nullptr, without its error message.
  for (int i = 0; i < 20; ++i) {
    *port = testutil::FreeTCPAndUDPPort();
    c.Listen = "127.0.0.1:" + std::to_string(*port);
    if (auto l = New(c, tunnel, {})) return *l;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// UDP is switched on for every caller, though only the ss-local test sends datagrams.
std::shared_ptr<outbound::Socks5> SocksTo(uint16_t port) {
  outbound::Socks5Option o;
  o.Name = "local";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return *outbound::NewSocks5(o);
}

// The data goes from our SOCKS5 client to ss-local, which encrypts it for our server, which in
// turn connects to the echo origin. An "ok" therefore needs both sides to agree on key derivation
// and framing for the method.
TEST(SingShadowsocksPeer, SsLocalAeadMethods) {
  if (testutil::FindProgram("ss-local").empty()) GTEST_SKIP() << "shadowsocks-libev not installed";
  Origins origins;
  testutil::TempDir dir("sing-ss-local");
  for (const char* method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    uint16_t port = 0;
    auto server = Serve(Config(method, true), &port);
    ASSERT_TRUE(server);
    const uint16_t local = testutil::FreeTCPPort();
    // With -u ss-local relays UDP beside TCP, which the datagram check below needs; the server has
    // Udp set for the same reason.
    testutil::PeerProcess client({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                  std::to_string(local), "-b", "127.0.0.1", "-k", kPassword, "-m",
                                  method, "-u"},
                                 dir.File(std::string(method) + ".log"));
    // The process starts on its own time, so connecting before its port is open would fail at
    // random. A failed ASSERT leaves the whole test, and the remaining methods are then not tried.
    ASSERT_TRUE(client.WaitForTCPPort(local)) << client.Log();
    auto socks = SocksTo(local);
    EXPECT_EQ(Await(origins.w.ex(), Stream(socks, origins.tcp->Addr())), "ok") << client.Log();
    EXPECT_EQ(Await(origins.w.ex(), Datagram(socks, origins.udp->LocalAddr(), "datagram")), "datagram")
        << client.Log();
    (void)server->Close();
  }
}

// Two peers in a row: ss-local connects over TCP to kcptun-client, which carries the stream as KCP
// over UDP to our server. The table pairs each cipher with one choice of compression, smux version
// and mode instead of running every combination.
TEST(SingShadowsocksPeer, SsLocalThroughKcptunClient) {
  if (testutil::FindProgram("ss-local").empty() || testutil::FindProgram("kcptun-client").empty()) {
    GTEST_SKIP() << "shadowsocks-libev or kcptun not installed";
  }
  struct Variant {
    const char* crypt;
    bool nocomp;
    int smuxver;
    const char* mode;
  } variants[] = {
      {"aes", false, 1, "fast"},      {"aes-128", true, 2, "fast2"}, {"aes-192", false, 2, "normal"},
      {"blowfish", true, 1, "fast3"}, {"cast5", false, 1, "fast"},   {"3des", true, 2, "fast"},
      {"tea", false, 2, "fast"},      {"xtea", true, 1, "fast"},     {"salsa20", false, 1, "fast"},
      {"none", true, 2, "fast"},      {"twofish", false, 2, "fast2"},
  };
  Origins origins;
  testutil::TempDir dir("sing-ss-kcptun");
  for (const auto& v : variants) {
    SCOPED_TRACE(v.crypt);
    // Shadowsocks over UDP stays off here; the UDP port of the server carries the KCP sessions.
    auto c = Config("aes-256-gcm", false);
    c.KcpTun.Enable = true;
    c.KcpTun.Key = "kcp-secret";
    c.KcpTun.Crypt = v.crypt;
    c.KcpTun.Mode = v.mode;
    // Compression and smux version are not negotiated between kcptun peers, so the same values
    // must also reach the client's command line below.
    c.KcpTun.NoComp = v.nocomp;
    c.KcpTun.SmuxVer = v.smuxver;
    uint16_t port = 0;
    auto server = Serve(c, &port);
    ASSERT_TRUE(server);
    const uint16_t kcp_local = testutil::FreeTCPPort();
    std::vector<std::string> argv = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(kcp_local),
                                     "-r", "127.0.0.1:" + std::to_string(port), "--key", "kcp-secret",
                                     "--crypt", v.crypt, "--mode", v.mode, "--smuxver",
                                     std::to_string(v.smuxver), "--quiet"};
    // A flag without a value, so it is added only for the rows where the server has NoComp set
    // too.
    if (v.nocomp) argv.push_back("--nocomp");
    testutil::PeerProcess kcp(argv, dir.File(std::string("kcptun-") + v.crypt + ".log"));
    ASSERT_TRUE(kcp.WaitForTCPPort(kcp_local)) << kcp.Log();
    const uint16_t local = testutil::FreeTCPPort();
    // The server port given to ss-local is the local end of kcptun-client, not the port of our
    // listener.
    testutil::PeerProcess ss({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(kcp_local), "-l",
                              std::to_string(local), "-b", "127.0.0.1", "-k", kPassword, "-m",
                              "aes-256-gcm"},
                             dir.File(std::string("ss-local-") + v.crypt + ".log"));
    ASSERT_TRUE(ss.WaitForTCPPort(local)) << ss.Log();
    auto socks = SocksTo(local);
    // One byte shows that a tiny write is not held back; 300000 bytes have to be split over many
    // KCP segments and put together again.
    for (size_t size : {size_t(1), size_t(300000)}) {
      EXPECT_EQ(Await(origins.w.ex(), Stream(socks, origins.tcp->Addr(), size)), "ok")
          << size << "\n" << kcp.Log() << ss.Log();
    }
    (void)server->Close();
  }
}

// Takes the password of the front as an argument, while the Shadowsocks key is fixed and equal to
// the one in FrontConfig. A test can thus get the front wrong and keep the inner service right.
std::shared_ptr<outbound::ShadowSocks> ShadowTLSClient(uint16_t port, int version, std::string host,
                                                       std::string password) {
  outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = "2022-blake3-aes-128-gcm";
  o.Password = "AAECAwQFBgcICQoLDA0ODw==";
  o.Plugin = "shadow-tls";
  // Certificate checks are skipped because the handshake site is a local test server.
  o.PluginOpts = {{"host", host}, {"password", password}, {"version", version},
                  {"skip-cert-verify", true}};
  auto a = outbound::NewShadowSocks(o);
  // The message is only evaluated when the check fails, so error() is not called on a good result.
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : nullptr;
}

// Version 2 gets the single password and any other version a user list, both with the same secret,
// so callers can use one client password throughout.
config::ShadowsocksServer FrontConfig(int version, uint16_t site_port, std::string wildcard = "") {
  auto c = Config("2022-blake3-aes-128-gcm", false);
  c.Password = "AAECAwQFBgcICQoLDA0ODw==";
  c.ShadowTLS.Enable = true;
  c.ShadowTLS.Version = version;
  if (version == 2) {
    c.ShadowTLS.Password = "front secret";
  } else {
    c.ShadowTLS.Users = {{{"alice", "front secret"}}};
  }
  c.ShadowTLS.Handshake.Dest = "localhost:" + std::to_string(site_port);
  c.ShadowTLS.WildcardSNI = std::move(wildcard);
  return c;
}

TEST(SingShadowsocksPeer, ShadowTLSFront) {
  Origins origins;
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    // The site is held to one TLS version, 1.3 for ShadowTLS 3 and 1.2 for ShadowTLS 2.
    transport::shadowtls::testing::SServer site(version == 3 ? "-tls1_3" : "-tls1_2");
    ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
    uint16_t port = 0;
    auto server = Serve(FrontConfig(version, site.port), &port);
    ASSERT_TRUE(server);
    auto client = ShadowTLSClient(port, version, "localhost", "front secret");
    // A TLS record holds at most 16384 bytes of plaintext, so the sizes cover a tiny record, that
    // limit, and a stream that needs at least 13 records.
    for (size_t size : {size_t(1), size_t(16384), size_t(200000)}) {
      EXPECT_EQ(Await(origins.w.ex(), Stream(client, origins.tcp->Addr(), size)), "ok") << size;
    }
    // The wrong front password never reaches the Shadowsocks service.
    auto stranger = ShadowTLSClient(port, version, "localhost", "guess");
    EXPECT_NE(Await(origins.w.ex(), Stream(stranger, origins.tcp->Addr(), 100)), "ok");
    (void)server->Close();
  }
}

// The handshake server picked by the client's server name: "authed" and
// "all" send a proven client to that name (which the test tunnel cannot
// reach, so the dial fails), anything else, "Authed" too, keeps the
// configured site.
TEST(SingShadowsocksPeer, WildcardServerName) {
  Origins origins;
  transport::shadowtls::testing::SServer site("-tls1_3");
  ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
  struct Case {
    const char* mode;
    bool to_sni;
  } cases[] = {{"", false}, {"Authed", false}, {"off", false}, {"authed", true}, {"all", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new tunnel for each case, so that its first record belongs to this case.
    auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
    uint16_t port = 0;
    auto server = Serve(FrontConfig(3, site.port, c.mode), &port, tunnel);
    ASSERT_TRUE(server);
    // Names under .invalid are reserved and do not resolve, so a dial to this one cannot succeed
    // by accident.
    auto client = ShadowTLSClient(port, 3, "sni.invalid", "front secret");
    const auto got = Await(origins.w.ex(), Stream(client, origins.tcp->Addr(), 100));
    // Compares two truths: the stream has to work exactly when the configured site is kept. For
    // "authed" got must differ from "ok", for "off" it must equal it.
    EXPECT_EQ(got == "ok", !c.to_sni) << got;
    // Guards the index below, which would be out of range if nothing had been dialled.
    ASSERT_GE(tunnel->Count(), 1u);
    // The first dial is the one to the handshake server, since the Shadowsocks target is only
    // known once the front has let the client through.
    EXPECT_EQ(tunnel->Records()[0]->Host, c.to_sni ? "sni.invalid" : "localhost");
    (void)server->Close();
  }
}

// Handshake servers by server name: used from version 2 on, ignored by
// version 1, whose clients then meet the default (here: nothing listens).
TEST(SingShadowsocksPeer, HandshakeServerByName) {
  Origins origins;
  for (int version : {1, 3}) {
    SCOPED_TRACE(version);
    transport::shadowtls::testing::SServer site(version == 1 ? "-tls1_2" : "-tls1_3");
    ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
    auto c = FrontConfig(version, site.port);
    // Replaces the working site set by FrontConfig, so only the entry by name can still lead to
    // it.
    c.ShadowTLS.Handshake.Dest = "127.0.0.1:1";
    // The key has to equal the server name the client sends, here "localhost"; the empty second
    // value means no proxy is named for the dial.
    c.ShadowTLS.HandshakeForServerName = {{{"localhost", {"localhost:" + std::to_string(site.port), ""}}}};
    uint16_t port = 0;
    auto server = Serve(c, &port);
    ASSERT_TRUE(server);
    auto client = ShadowTLSClient(port, version, "localhost", "front secret");
    // Version 3 finds the site through the map and must succeed. For version 1 AddFront skips the
    // map, the handshake goes to port 1, and the stream must fail.
    EXPECT_EQ(Await(origins.w.ex(), Stream(client, origins.tcp->Addr(), 1000)) == "ok", version == 3);
    (void)server->Close();
  }
}

}  // namespace
}  // namespace tarvok::listener::sing_shadowsocks
