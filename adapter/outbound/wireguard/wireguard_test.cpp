/*
 * Tests the outbound without a real peer: the configuration text it generates, the set-up at the
 * first dial, the later refresh of server addresses and the errors for bad options. Scripted
 * replaces name resolution and the clock through Hooks, and records or refuses the texts meant for
 * the device; tests that pass no hooks run with the defaults. FirstDial triggers set-up and, when
 * called again, a refresh that is due, while Text asks for the text without dialling. The steps of
 * the refresh test depend on their order, since each starts from the addresses and the time the
 * one before it left behind.
 */
#include "adapter/outbound/wireguard/wireguard.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/net/testing.h"

namespace tarvok::adapter::outbound {
namespace {

namespace netip = lib::netip;
using common::net::testing::Await;
using common::net::testing::Worker;
using namespace std::chrono_literals;

// Keys as base64 and the lower-case hex the text must carry.
const std::string kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kPrivHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kPub = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
const std::string kPubHex = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
const std::string kPub2 = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
const std::string kPub2Hex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";

// The smallest valid option set, from which the tests change what they need. Server is a literal
// address, so no name has to be resolved, and without Peers it is also the one peer.
WireGuardOption Single() {
  WireGuardOption o;
  o.Name = "wg";
  o.Server = "192.0.2.1";
  o.Port = 51820;
  o.PrivateKey = kPriv;
  o.PublicKey = kPub;
  o.Ip = "172.16.0.2";
  return o;
}

// A resolver the test steers, a clock it moves and a record of the texts
// the device was given.
struct Scripted {
  // Taken by the hooks and by Set. The test bodies change the clock and fail_apply directly, and
  // do so only between dials.
  std::mutex mu;
  // Only the address counts; Set stores port 0 and Resolve puts in the port it was asked for.
  std::map<std::string, netip::AddrPort> names;
  std::vector<std::string> applied;
  bool fail_apply = false;
  // A fixed start that moves only when a test moves it, so steps of 60 s and 61 s are exact
  // however long the test takes.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;

  // The hooks hold a pointer to this object, so it must outlive the adapter that receives them;
  // the tests declare it first for that reason.
  wireguard::Hooks Hooks() {
    wireguard::Hooks h;
    h.resolve = [this](lib::runtime::Context, std::string host, uint16_t port) { return Resolve(this, host, port); };
    h.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    // Records the text before deciding on the result, so a refused text is counted in `applied`
    // too.
    h.apply = [this](std::string_view text) -> Status {
      std::lock_guard lock(mu);
      applied.emplace_back(text);
      if (fail_apply) return lib::runtime::Fail("refused");
      return {};
    };
    return h;
  }
  // A static coroutine with `host` by value: the frame owns its copy, which stays valid after the
  // calling lambda has returned. There is no co_await in the body, so the lock is not held across
  // a suspension.
  static boost::asio::awaitable<Result<netip::AddrPort>> Resolve(Scripted* self, std::string host, uint16_t port) {
    std::lock_guard lock(self->mu);
    auto it = self->names.find(host);
    if (it == self->names.end()) co_return lib::runtime::Fail("no such host: " + host);
    co_return netip::AddrPort(it->second.Addr(), port);
  }
  void Set(const std::string& host, const char* ip) {
    std::lock_guard lock(mu);
    names[host] = netip::AddrPort(netip::MustParseAddr(ip), 0);
  }
};

std::shared_ptr<constant::Metadata> Udp(const char* ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  m->DstIP = netip::MustParseAddr(ip);
  m->DstPort = port;
  return m;
}

// Sets the tunnel up through the one dial that needs no peer.
std::string FirstDial(Worker& w, const std::shared_ptr<WireGuard>& wg) {
  // Opening a UDP flow sets up the device but waits for no handshake, so it succeeds with nobody
  // at the other end. An error here is that of the set-up; a refresh that fails does not show, and
  // the result is still "ok".
  auto pc = Await(w.ex(), wg->ListenPacketContext({}, Udp("10.9.9.9", 53)));
  if (!pc) return pc.error().Message();
  (void)(*pc)->Close();
  return "ok";
}

std::string Text(Worker& w, const std::shared_ptr<WireGuard>& wg, bool update_only) {
  auto t = Await(w.ex(), wg->GenIpcConf({}, update_only));
  return t ? *t : "error: " + t.error().Message();
}

TEST(WireGuardText, SingleServerByFamily) {
  Worker w;
  struct Case {
    std::string ip, ipv6, psk;
    int keepalive;
    std::string want;
  } cases[] = {
      {"172.16.0.2", "", "", 0,
       "private_key=" + kPrivHex + "\npublic_key=" + kPubHex + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {"172.16.0.2/32", "fd00::2", kPub2, 25,
       "private_key=" + kPrivHex + "\npublic_key=" + kPubHex + "\nendpoint=192.0.2.1:51820\npreshared_key=" +
           kPub2Hex + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"},
      {"", "fd00::2/64", "", 0,
       "private_key=" + kPrivHex + "\npublic_key=" + kPubHex + "\nendpoint=192.0.2.1:51820\nallowed_ip=::/0\n"},
  };
  for (const auto& c : cases) {
    auto o = Single();
    o.Ip = c.ip;
    o.Ipv6 = c.ipv6;
    o.PreSharedKey = c.psk;
    o.PersistentKeepalive = c.keepalive;
    auto wg = NewWireGuard(o);
    ASSERT_TRUE(wg) << wg.error().Message();
    // Compared whole, because the order of the lines matters: those after a public_key belong to
    // that peer. No dial has happened yet, so the text does not depend on the device being set up.
    EXPECT_EQ(Text(w, *wg, false), c.want);
  }
  // The converted record holds no base64 key any more.
  auto wg = *NewWireGuard(Single());
  EXPECT_EQ(wg->ConvertedOption().PrivateKey, kPrivHex);
}

TEST(WireGuardText, AmneziaLines) {
  Worker w;
  auto o = Single();
  // Zero numbers and empty strings must leave no line, as S1 to S4, H2 and H3 show. The settings
  // belong to the device, so they stand after private_key and before the first public_key.
  o.AmneziaWG = AmneziaWGOption{.JC = 4, .JMin = 40, .JMax = 70, .S1 = 0, .S2 = 0, .S3 = 0, .S4 = 0, .H1 = "1",
                                .H2 = "", .H3 = "", .H4 = "4", .I1 = "<b 0xf6ab3267fa>", .I2 = "", .I3 = "", .I4 = "",
                                .I5 = "", .J1 = "", .J2 = "", .J3 = "", .Itime = 120};
  auto wg = *NewWireGuard(o);
  EXPECT_EQ(Text(w, wg, false), "private_key=" + kPrivHex +
                                    "\njc=4\njmin=40\njmax=70\nh1=1\nh4=4\ni1=<b 0xf6ab3267fa>\nitime=120\npublic_key=" +
                                    kPubHex + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
  // Reserved bytes belong to plain WireGuard only.
  EXPECT_FALSE(wg->Bind().ReservedHandling());
}

TEST(WireGuardText, PeersRefreshAndTheBind) {
  Worker w;
  Scripted s;
  s.Set("a.example", "198.51.100.1");
  s.Set("b.example", "198.51.100.2");
  auto o = Single();
  o.RefreshServerIPInterval = 60;
  o.PersistentKeepalive = 5;
  // Two peers with host names and one with a literal address; only the first two can move in a
  // refresh. The third uses the private key's text as its public key merely to have a third
  // distinct value. Only the first has reserved bytes, to follow them through an address change.
  o.Peers = {
      WireGuardPeerOption{"a.example", 1001, kPub, "", {7, 8, 9}, {"10.1.0.0/16"}},
      WireGuardPeerOption{"b.example", 1002, kPub2, kPub, {}, {"10.2.0.0/16", "fd02::/64"}},
      WireGuardPeerOption{"192.0.2.3", 1003, kPriv, "", {}, {"10.3.0.0/16"}},
  };
  auto wg = *NewWireGuard(o, s.Hooks());
  ASSERT_EQ(FirstDial(w, wg), "ok");
  ASSERT_EQ(s.applied.size(), 1u);
  EXPECT_EQ(s.applied[0], "private_key=" + kPrivHex + "\npublic_key=" + kPubHex +
                              "\nendpoint=198.51.100.1:1001\nallowed_ip=10.1.0.0/16\npersistent_keepalive_interval=5\n"
                              "public_key=" + kPub2Hex + "\nendpoint=198.51.100.2:1002\npreshared_key=" + kPubHex +
                              "\nallowed_ip=10.2.0.0/16\nallowed_ip=fd02::/64\npersistent_keepalive_interval=5\n"
                              "public_key=" + kPrivHex + "\nendpoint=192.0.2.3:1003\nallowed_ip=10.3.0.0/16\n"
                              "persistent_keepalive_interval=5\n");
  // The reserved bytes are looked up by the resolved address and port, not by host name, so the
  // bind can know them only after the set-up.
  EXPECT_EQ(wg->Bind().ReservedForEndpoint(netip::MustParseAddrPort("198.51.100.1:1001")), (wireguard::Reserved{7, 8, 9}));

  // Not due yet: nothing applied.
  s.now += 60s;
  // Exactly 60 s after the set-up is still too early: the interval has to be exceeded, which the
  // extra second in the next step does.
  ASSERT_EQ(FirstDial(w, wg), "ok");
  EXPECT_EQ(s.applied.size(), 1u);
  // Due, nothing changed: an empty text, and the time moves on.
  s.now += 1s;
  ASSERT_EQ(FirstDial(w, wg), "ok");
  ASSERT_EQ(s.applied.size(), 2u);
  EXPECT_EQ(s.applied[1], "");
  // The time is stored even though no address changed; otherwise each later dial would resolve the
  // names again.
  EXPECT_EQ(wg->ServerAddrTime(), s.now);

  // Both names move: only those two peers, update lines only, and the
  // reserved bytes follow the new address.
  s.Set("a.example", "198.51.100.11");
  s.Set("b.example", "198.51.100.12");
  s.now += 61s;
  ASSERT_EQ(FirstDial(w, wg), "ok");
  ASSERT_EQ(s.applied.size(), 3u);
  // With update_only the device changes a peer it already has and adds none, so allowed_ip and
  // keepalive need no repeating. The third peer is absent because its address is a literal.
  EXPECT_EQ(s.applied[2], "public_key=" + kPubHex + "\nupdate_only=true\nendpoint=198.51.100.11:1001\npublic_key=" +
                              kPub2Hex + "\nupdate_only=true\nendpoint=198.51.100.12:1002\n");
  EXPECT_EQ(wg->Bind().ReservedForEndpoint(netip::MustParseAddrPort("198.51.100.11:1001")),
            (wireguard::Reserved{7, 8, 9}));

  // A refused update stores nothing: the next refresh writes it again, and
  // a failing refresh leaves later ones possible.
  s.Set("a.example", "198.51.100.21");
  // The names resolve and the text is built, but the device refuses it. The dial itself still
  // succeeds, and the refused text is the fourth one recorded.
  s.fail_apply = true;
  s.now += 61s;
  ASSERT_EQ(FirstDial(w, wg), "ok");
  ASSERT_EQ(s.applied.size(), 4u);
  s.fail_apply = false;
  // One second is enough because the refused refresh did not move the stored time: 62 s have
  // passed since the last one that took effect.
  s.now += 1s;
  ASSERT_EQ(FirstDial(w, wg), "ok");
  ASSERT_EQ(s.applied.size(), 5u);
  EXPECT_EQ(s.applied[4], "public_key=" + kPubHex + "\nupdate_only=true\nendpoint=198.51.100.21:1001\n");
  // A name that stops resolving is logged; the next dial tries again.
  { std::lock_guard lock(s.mu); s.names.erase("b.example"); }
  s.now += 61s;
  ASSERT_EQ(FirstDial(w, wg), "ok");
  // Resolution fails before any text is made, so the device sees nothing, not even a change for
  // the other peer.
  EXPECT_EQ(s.applied.size(), 5u);
  s.Set("b.example", "198.51.100.12");
  s.now += 1s;
  ASSERT_EQ(FirstDial(w, wg), "ok");
  // The name is back with the address already stored, so nothing has changed; the extra text only
  // proves that the refresh ran again.
  EXPECT_EQ(s.applied.size(), 6u);
}

TEST(WireGuardSetUp, SinglePeerConnectAddressAndRetries) {
  Worker w;
  Scripted s;
  auto o = Single();
  // This name is not given to the resolver, so a set-up that tried to resolve it would fail the
  // dial. With Peers set, only the peer's own host may be looked up.
  o.Server = "top.example";  // only the adapter's address
  o.Peers = {WireGuardPeerOption{"peer.example", 2000, kPub, "", {}, {"0.0.0.0/0"}}};
  auto wg = *NewWireGuard(o, s.Hooks());
  EXPECT_EQ(wg->Addr(), "top.example:51820");
  // The peer is a host name, so there is no address to connect to until the first dial has
  // resolved it.
  EXPECT_FALSE(wg->Bind().ConnectAddr());
  // The name does not resolve: the dial fails and nothing is kept.
  EXPECT_EQ(FirstDial(w, wg), "resolve endpoint domain for peer 0: no such host: peer.example");
  EXPECT_TRUE(s.applied.empty());
  s.Set("peer.example", "::ffff:198.51.100.9");
  EXPECT_EQ(FirstDial(w, wg), "ok");
  EXPECT_EQ(wg->Bind().ConnectAddr(), netip::MustParseAddrPort("198.51.100.9:2000"));
}

TEST(WireGuardSetUp, RefusedKeyIsKept) {
  Worker w;
  auto o = Single();
  o.PrivateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";  // 31 bytes
  auto wg = NewWireGuard(o);
  // The key is valid base64, so construction accepts it; its wrong length comes out only when the
  // device reads the text.
  ASSERT_TRUE(wg) << wg.error().Message();
  std::string first = FirstDial(w, *wg);
  EXPECT_EQ(first.rfind("setup wireguard: ", 0), 0u) << first;
  // The message must not reveal the key: the first 20 hex digits, or 10 bytes, are the same in
  // this key and in kPriv.
  EXPECT_EQ(first.find(kPrivHex.substr(0, 20)), std::string::npos);
  // Unlike a failed lookup, a refusal by the device is final: the second dial returns the stored
  // error, since the same options would give the same text.
  EXPECT_EQ(FirstDial(w, *wg), first);
}

// The AmneziaWG device takes what it can build and refuses the rest at the
// first dial, keeping the refusal.
TEST(WireGuardSetUp, AmneziaSettingsAtApply) {
  Worker w;
  struct Case {
    AmneziaWGOption a;
    std::string want;
  } cases[] = {
      {AmneziaWGOption{.JC = 2, .JMin = 10, .JMax = 20, .S1 = 8, .H1 = "100-200", .H2 = "300", .H3 = "400", .H4 = "500",
                       .I1 = "<b 0x01ff><r 8>"},
       "ok"},
      {AmneziaWGOption{.JC = 2, .Itime = 120}, "setup wireguard: configuration line 3: invalid itime: not supported"},
      {AmneziaWGOption{.J1 = "<b 0x01>"}, "setup wireguard: configuration line 2: invalid j1: not supported"},
      {AmneziaWGOption{.JC = 2, .JMin = 30, .JMax = 20}, "setup wireguard: invalid AmneziaWG settings: jmin: above jmax"},
  };
  for (const auto& c : cases) {
    auto o = Single();
    o.AmneziaWG = c.a;
    auto wg = *NewWireGuard(o);
    std::string first = FirstDial(w, wg);
    EXPECT_EQ(first.rfind(c.want, 0), 0u) << first;
    // Holds for both outcomes: an accepted device stays "ok" and a refused one repeats its first
    // message.
    EXPECT_EQ(FirstDial(w, wg), first);
  }
}

TEST(WireGuardOptions, ConstructorErrors) {
  struct Case {
    std::function<void(WireGuardOption&)> change;
    std::string error;  // prefix
  } cases[] = {
      {[](auto& o) { o.Reserved = {1, 2}; }, "invalid reserved value, required 3 bytes, got 2"},
      {[](auto& o) { o.Ip = ""; }, "missing local address"},
      {[](auto& o) { o.Ip = "300.1.1.1"; }, "ip address parse error: "},
      {[](auto& o) { o.Ipv6 = "fd00::/200"; }, "ipv6 address parse error: "},
      {[](auto& o) { o.PrivateKey = "!!"; }, "decode private key: "},
      {[](auto& o) { o.PublicKey = "!!"; }, "decode peer public key: "},
      {[](auto& o) { o.PreSharedKey = "!!"; }, "decode pre shared key: "},
      {[](auto& o) {
         o.Peers = {WireGuardPeerOption{"192.0.2.1", 1, kPub, "", {}, {"10.0.0.0/8"}},
                    WireGuardPeerOption{"192.0.2.2", 1, kPub, "", {}, {}}};
       },
       "missing allowed_ips for peer 1"},
      {[](auto& o) { o.Peers = {WireGuardPeerOption{"192.0.2.1", 1, kPub, "", {1, 2, 3, 4}, {"10.0.0.0/8"}}}; },
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {[](auto& o) { o.Peers = {WireGuardPeerOption{"192.0.2.1", 1, "!", "", {}, {"10.0.0.0/8"}}}; },
       "decode public key for peer 0: "},
      {[](auto& o) { o.Peers = {WireGuardPeerOption{"192.0.2.1", 1, kPub, "!", {}, {"10.0.0.0/8"}}}; },
       "decode pre shared key for peer 0: "},
      // Texts that would add lines to the device's configuration.
      {[](auto& o) {
         // The device's text has one setting per line, so this entry would otherwise open a
         // further peer with its own public_key.
         o.Peers = {WireGuardPeerOption{"192.0.2.1", 1, kPub, "", {}, {"10.0.0.0/8\npublic_key=" + kPubHex}}};
       },
       "invalid peer 0 allowed-ips: control character in the text"},
      {[](auto& o) { o.Peers = {WireGuardPeerOption{"192.0.2.1", 1, kPub, "", {}, {"10.0.0.1"}}}; },
       "invalid allowed_ips for peer 0: "},
      {[](auto& o) {
         // The optional is empty in Single(), so it must be filled before a field is set.
         o.AmneziaWG.emplace();
         o.AmneziaWG->H1 = "1\nprivate_key=00";
       },
       "invalid amnezia-wg-option h1: control character in the text"},
      {[](auto& o) { o.Server = "a.example\r"; }, "invalid server: control character in the text"},
  };
  for (const auto& c : cases) {
    auto o = Single();
    c.change(o);
    auto wg = NewWireGuard(o);
    ASSERT_FALSE(wg) << c.error;
    // Only the beginning is compared, because several messages end with the text of the parser or
    // decoder that failed.
    EXPECT_EQ(wg.error().Message().substr(0, c.error.size()), c.error);
  }
}

TEST(WireGuardOptions, Prefixes) {
  struct Case {
    std::string ip, ipv6;
    std::vector<std::string> want;
    bool warns;
  } cases[] = {
      {"172.16.0.2", "", {"172.16.0.2/32"}, false},
      {"172.16.0.2/24", "fd00::2", {"172.16.0.2/24", "fd00::2/128"}, false},
      // An IPv6 address under "ip" is its own host, with a warning.
      {"fd00::5", "", {"fd00::5/128"}, true},
  };
  for (const auto& c : cases) {
    auto o = Single();
    o.Ip = c.ip;
    o.Ipv6 = c.ipv6;
    std::string warning;
    auto p = Prefixes(o, &warning);
    ASSERT_TRUE(p);
    std::vector<std::string> got;
    for (const auto& x : *p) got.push_back(x.String());
    EXPECT_EQ(got, c.want);
    // Only whether there is a warning is checked, not its wording.
    EXPECT_EQ(!warning.empty(), c.warns);
  }
}

}  // namespace
}  // namespace tarvok::adapter::outbound
