/*
 * Tests the listener inside one process, with our own outbound client and no outside programs.
 * Config asks for port 0, New opens the listener, and the test reads the real port from AddrList
 * to give it to Client, which takes cipher and password from the same config. Streams then run
 * through the listener and a DirectTunnel to the echo server in Origin, and the tunnel's records
 * show what the listener passed on. Refused settings, released sockets and log lines are checked
 * without any client traffic, except where a refused front is shown to be ignored.
 */
#include "listener/sing_shadowsocks/sing_shadowsocks.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "adapter/inbound/inbound.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/structure/record.h"
#include "common/testutil/peer.h"
#include "listener/http/testing.h"
#include "log/testing.h"

namespace tarvok::listener::sing_shadowsocks {
namespace {

namespace net = common::net;
namespace outbound = adapter::outbound;
using net::Address;
using net::testing::Await;
using net::testing::Worker;

// The echo server the streams end at. The worker comes first, so it is destroyed after the
// listener that runs on it.
struct Origin {
  Worker w;
  std::shared_ptr<net::Listener> tcp;
  Origin() {
    // Lets every IPv4 source in, loopback clients included; the setting is not taken back
    // afterwards.
    adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
    tcp = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), net::testing::EchoAccepted(tcp));
  }
  ~Origin() { (void)tcp->Close(); }
};

// A base64 key of n bytes for the 2022 methods.
std::string Key(size_t n) { return common::structure::detail::EncodeBase64(std::vector<uint8_t>(n, 0x5a)); }

// The default password suits the methods that accept any text; the 2022 methods need a base64 key
// from Key instead.
config::ShadowsocksServer Config(std::string cipher, std::string password = "secret") {
  config::ShadowsocksServer c;
  c.Enable = true;
  c.Cipher = std::move(cipher);
  c.Password = std::move(password);
  c.Listen = "127.0.0.1:0";
  return c;
}

// method: the client's name for the server's method when the two differ.
std::shared_ptr<outbound::ShadowSocks> Client(const config::ShadowsocksServer& c, uint16_t port,
                                              std::string plugin = "",
                                              boost::json::object opts = {}, std::string method = "") {
  outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  // An empty method means the server's own name for it. The row "AES-128-GCM" passes
  // "aes-128-gcm", so the client uses the same cipher under its lower-case name.
  o.Cipher = method.empty() ? c.Cipher : method;
  o.Password = c.Password;
  o.Plugin = std::move(plugin);
  o.PluginOpts = std::move(opts);
  auto a = outbound::NewShadowSocks(o);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : nullptr;
}

// Which server takes a method is seen in what else it serves: the front
// and the carrier only come with the plain, AEAD and 2022 services.
TEST(SingShadowsocks, MethodTable) {
  struct Case {
    const char* method;
    bool here;
    const char* client = "";
  } cases[] = {
      {"none", true},
      {"aes-128-gcm", true},
      {"chacha20-ietf-poly1305", true},
      {"2022-blake3-aes-128-gcm", true},
      {"AES-128-GCM", false, "aes-128-gcm"},  // same cipher, the classic server's spelling
      {"aes-128-cfb", false},
      {"rc4-md5", false},
  };
  Origin origin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(ServedHere(c.method), c.here);
    // 16 bytes fit the one 2022 row, which is an AES-128 method; a row for a 256-bit method would
    // need a longer key, as RefusedSettings shows.
    auto cfg = Config(c.method, std::string(c.method).starts_with("2022") ? Key(16) : "secret");
    auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
    auto l = New(cfg, tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    auto client = Client(cfg, (*l)->AddrList()[0].Port(), "", {}, c.client);
    ASSERT_TRUE(client);
    // An AEAD chunk carries at most 16383 bytes, so 40000 bytes take at least three and the nonce
    // has to advance correctly on both sides.
    EXPECT_EQ(Await(origin.w.ex(), outbound::testing::Stream(client, origin.tcp->Addr(), 40000)), "ok");
    // Both servers report the same inbound name, so rules that match on it do not depend on which
    // one took the method.
    EXPECT_EQ(tunnel->Records().at(0)->InName, "DEFAULT-SHADOWSOCKS");
    EXPECT_TRUE((*l)->Close());
  }
}

TEST(SingShadowsocks, RefusedSettings) {
  // An empty want is found in any message, so those rows only check that New fails. The last row
  // gives a 16-byte key to a method that needs 32.
  struct Case {
    const char* name;
    config::ShadowsocksServer cfg;
    const char* want;  // part of the message
  } cases[] = {
      {"unknown method", Config("no-such-cipher"), "cipher not supported"},
      {"2022 empty key", Config("2022-blake3-aes-128-gcm", ""), ""},
      {"2022 not base64", Config("2022-blake3-aes-128-gcm", "not base64!"), ""},
      {"2022 short key", Config("2022-blake3-aes-256-gcm", Key(16)), ""},
  };
  for (const auto& c : cases) {
    auto l = New(c.cfg, std::make_shared<listener::testing::DirectTunnel>(), {});
    ASSERT_FALSE(l) << c.name;
    EXPECT_NE(l.error().Message().find(c.want), std::string::npos) << c.name << ": " << l.error().Message();
  }
  // A bad handshake server address is refused when the front is made.
  auto cfg = Config("aes-128-gcm");
  cfg.ShadowTLS.Enable = true;
  cfg.ShadowTLS.Version = 3;
  cfg.ShadowTLS.Password = "pw";
  // Without a port the address already fails in Target, before the ShadowTLS server is made.
  cfg.ShadowTLS.Handshake.Dest = "no port";
  EXPECT_FALSE(New(cfg, std::make_shared<listener::testing::DirectTunnel>(), {}));
  // A stream cipher leaves the front alone: its settings are not even read.
  cfg.Cipher = "aes-128-cfb";
  // The config still has the front enabled with the bad address, so success here proves that New
  // returned before reading it.
  auto plain = New(cfg, std::make_shared<listener::testing::DirectTunnel>(), {});
  ASSERT_TRUE(plain) << plain.error().Message();
  Origin origin;
  auto client = Client(cfg, (*plain)->AddrList()[0].Port());
  EXPECT_EQ(Await(origin.w.ex(), outbound::testing::Stream(client, origin.tcp->Addr(), 1000)), "ok");
  (void)(*plain)->Close();
}

// New must be all or nothing: when one address in the list cannot be opened, those opened before
// it have to be closed again.
TEST(SingShadowsocks, SecondAddressInUseClosesTheFirst) {
  Worker w;
  auto busy = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  const uint16_t first = common::testutil::FreeTCPAndUDPPort();
  auto cfg = Config("aes-128-gcm");
  // With UDP on, the first address takes a TCP and a UDP socket, and both have to be released.
  cfg.Udp = true;
  // The second entry is the port held by busy, so opening it is bound to fail.
  cfg.Listen = "127.0.0.1:" + std::to_string(first) + ",127.0.0.1:" + std::to_string(busy->Addr().Port());
  auto l = New(cfg, std::make_shared<listener::testing::DirectTunnel>(), {});
  ASSERT_FALSE(l);
  // Both sockets of the first address were let go.
  EXPECT_TRUE(net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", first)));
  // Checked apart from TCP, because a UDP socket left open would not stop a TCP bind on the same
  // port.
  EXPECT_TRUE(net::ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", first)));
  (void)busy->Close();
}

// kcp-tun with udp off: UDP sockets only, carrying KCP; our own kcptun
// plug-in reaches the service through them, streams of every size.
TEST(SingShadowsocks, KcpTunCarrier) {
  Origin origin;
  auto cfg = Config("chacha20-ietf-poly1305");
  cfg.Udp = false;
  cfg.KcpTun.Enable = true;
  cfg.KcpTun.Key = "kcp key";
  cfg.KcpTun.Crypt = "aes";
  cfg.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto l = New(cfg, std::make_shared<listener::testing::DirectTunnel>(), {});
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  // Two addresses give two entries, both UDP: with the carrier on, no TCP socket is opened even
  // though Udp is false.
  for (const auto& a : addrs) EXPECT_EQ(a.Network(), "udp") << a.String();
  // Key and crypt have to match the server's, or neither side can read the other's packets.
  boost::json::object opts{{"key", "kcp key"}, {"crypt", "aes"}};
  // Uses the second address, which shows that the carrier serves every entry of the list and not
  // just the first.
  auto client = Client(cfg, addrs[1].Port(), "kcptun", opts);
  ASSERT_TRUE(client);
  for (size_t size : {size_t(1), size_t(16384), size_t(200000)}) {
    EXPECT_EQ(Await(origin.w.ex(), outbound::testing::Stream(client, origin.tcp->Addr(), size)), "ok")
        << size;
  }
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE((*l)->Close());
}

// What anyone can use, or makes the server dial hosts strangers name, is
// said at start, with the addresses.
TEST(SingShadowsocks, StartWarnings) {
  struct Case {
    const char* method;
    const char* wildcard;
    const char* want;  // "" = no warning
  } cases[] = {
      {"none", "", "method none on 127.0.0.1:0"},
      {"aes-128-gcm", "all", "wildcard-sni \"all\" on 127.0.0.1:0"},
      {"aes-128-gcm", "authed", ""},
      {"aes-128-gcm", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + c.wildcard);
    auto cfg = Config(c.method);
    // The front is only switched on for rows with a wildcard value, so the "none" row can log
    // nothing but its own warning.
    if (*c.wildcard) {
      cfg.ShadowTLS.Enable = true;
      cfg.ShadowTLS.Version = 3;
      cfg.ShadowTLS.Password = "pw";
      // No client connects in this test, so this address only has to parse; nothing dials it.
      cfg.ShadowTLS.Handshake.Dest = "127.0.0.1:443";
      cfg.ShadowTLS.WildcardSNI = c.wildcard;
    }
    // Has to exist before New runs, because the warnings are logged while the listener is being
    // made.
    log::testing::LogCapture logs;
    auto l = New(cfg, std::make_shared<listener::testing::DirectTunnel>(), {});
    ASSERT_TRUE(l) << l.error().Message();
    auto warnings = logs.Lines(log::LogLevel::kWarning);
    if (!*c.want) {
      // front() is evaluated only if the check fails, and then the list is not empty.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // The text holds the address as configured, so it ends in port 0 and not in the port the
      // system chose.
      EXPECT_NE(warnings[0].find(c.want), std::string::npos) << warnings[0];
    }
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace tarvok::listener::sing_shadowsocks
