#include "lib/wireguard/device.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "lib/wireguard/replay.h"
#include "lib/wireguard/testing.h"

namespace tarvok::lib::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::CountingRandom;
using testing::Hex;
using testing::Ipv4;
using testing::PublicHex;
using testing::Unhex;

// Two devices joined in memory on a scripted clock; "a" initiates.
struct Pair {
  std::vector<uint8_t> ka = Unhex("a8abababababababababababababababababababababababababababababab6b");
  std::vector<uint8_t> kb = Unhex("b0bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb7b");
  netip::AddrPort addr_a = netip::MustParseAddrPort("192.0.2.2:40000");
  netip::AddrPort addr_b = netip::MustParseAddrPort("192.0.2.1:51820");
  Device a{DeviceOptions{.random = CountingRandom(1)}};
  Device b{DeviceOptions{.random = CountingRandom(2)}};
  Time now = Time() + 1000h;
  // Messages a sent to b, by type, and whether b is reachable.
  std::map<int, int> a_sent, b_sent;
  bool link_up = true;
  std::vector<std::vector<uint8_t>> a_got, b_got;

  explicit Pair(std::string a_extra = "", std::string b_extra = "",
                DeviceOptions a_options = DeviceOptions{.random = CountingRandom(1)})
      : a(std::move(a_options)) {
    EXPECT_TRUE(a.Apply("private_key=" + Hex(ka) + "\npublic_key=" + PublicHex(kb) +
                        "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n" + a_extra));
    EXPECT_TRUE(b.Apply("private_key=" + Hex(kb) + "\npublic_key=" + PublicHex(ka) + "\nallowed_ip=10.0.0.2/32\n" +
                        b_extra));
  }

  void Pump() {
    for (int round = 0; round < 10; ++round) {
      auto from_a = a.TakeOutgoing();
      auto from_b = b.TakeOutgoing();
      if (from_a.empty() && from_b.empty()) break;
      for (auto& d : from_a) {
        ++a_sent[d.bytes[0] == kTransport && d.bytes.size() == 32 ? 0 : d.bytes[0]];
        if (link_up) b.ReceiveDatagram(now, addr_a, d.bytes);
      }
      for (auto& d : from_b) {
        ++b_sent[d.bytes[0] == kTransport && d.bytes.size() == 32 ? 0 : d.bytes[0]];
        if (link_up) a.ReceiveDatagram(now, addr_b, d.bytes);
      }
    }
    for (auto& p : a.TakeInbound()) a_got.push_back(std::move(p));
    for (auto& p : b.TakeInbound()) b_got.push_back(std::move(p));
  }
  // Moves the clock on second by second, running due timers.
  void Run(std::chrono::seconds d) {
    for (auto end = now + d; now < end;) {
      now += 1s;
      a.Advance(now);
      b.Advance(now);
      Pump();
    }
  }
  void SendAB(std::string_view text) {
    a.SendPacket(now, Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, text));
    Pump();
  }
  void SendBA(std::string_view text) {
    b.SendPacket(now, Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, text));
    Pump();
  }
  void Reset() { a_sent.clear(), b_sent.clear(), a_got.clear(), b_got.clear(); }
};

// Key 0 of a_sent/b_sent counts keep-alives (empty transport messages).
TEST(DeviceTimers, HandshakeThenDataBothWays) {
  Pair p;
  p.SendAB("hello");
  ASSERT_EQ(p.b_got.size(), 1u);
  EXPECT_EQ(p.a_sent[kInitiation], 1);
  EXPECT_EQ(p.b_sent[kResponse], 1);
  EXPECT_EQ(p.a_sent[kTransport], 1);
  p.SendBA("world");
  ASSERT_EQ(p.a_got.size(), 1u);
  EXPECT_EQ(std::string(p.a_got[0].begin() + 20, p.a_got[0].end()), "world");
  // Learned from the handshake: b answers where a sent from.
  EXPECT_EQ(p.b.Endpoint(*crypto::X25519PublicKey(p.ka)), p.addr_a);
}

TEST(DeviceTimers, RekeyAfter120SecondsAndNoSendAfter180) {
  Pair p;
  p.SendAB("first");
  p.Reset();
  p.Run(119s);
  p.SendAB("still the first session");
  EXPECT_EQ(p.a_sent[kInitiation], 0);
  EXPECT_EQ(p.b_got.size(), 1u);

  // Past 120 s the initiator starts a new handshake and still sends.
  p.Reset();
  p.link_up = false;
  p.Run(2s);
  p.a.SendPacket(p.now, Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "old session"));
  auto out = p.a.TakeOutgoing();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes[0], kInitiation);
  EXPECT_EQ(out[1].bytes[0], kTransport);

  // Past 180 s nothing goes out under the old keys: the packet waits.
  p.Run(60s);
  p.a.TakeOutgoing();
  p.a.SendPacket(p.now, Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "too late"));
  for (const auto& d : p.a.TakeOutgoing()) EXPECT_NE(d.bytes[0], kTransport);
  p.link_up = true;
  p.Run(5s);
  // The waiting packet goes once the new handshake completes.
  ASSERT_FALSE(p.b_got.empty());
  EXPECT_EQ(std::string(p.b_got.back().begin() + 20, p.b_got.back().end()), "too late");
}

TEST(DeviceTimers, RetryEveryFiveSecondsUpToNinety) {
  Pair p;
  p.link_up = false;
  p.SendAB("lost");
  std::vector<int> at;  // seconds of each initiation
  auto start = p.now;
  at.push_back(0);
  for (int s = 1; s <= 120; ++s) {
    p.now = start + std::chrono::seconds(s);
    p.a.Advance(p.now);
    for (const auto& d : p.a.TakeOutgoing()) {
      if (d.bytes[0] == kInitiation) at.push_back(s);
    }
  }
  std::vector<int> want;
  for (int s = 0; s < 90; s += 5) want.push_back(s);
  EXPECT_EQ(at, want);
  EXPECT_FALSE(p.a.NextDeadline());
  // The staged packet was dropped with the attempt: a new handshake now
  // delivers nothing old.
  p.link_up = true;
  p.SendAB("new");
  ASSERT_EQ(p.b_got.size(), 1u);
  EXPECT_EQ(std::string(p.b_got[0].begin() + 20, p.b_got[0].end()), "new");
}

TEST(DeviceTimers, KeepaliveAfterTenSilentSeconds) {
  Pair p;
  p.SendAB("needs no answer");
  p.Reset();
  p.Run(9s);
  EXPECT_EQ(p.b_sent[0], 0);
  p.Run(1s);
  EXPECT_EQ(p.b_sent[0], 1);
  // Once, not every second after.
  p.Run(5s);
  EXPECT_EQ(p.b_sent[0], 1);
  // Sent data without an answer for 15 s brings a new handshake.
  Pair q;
  q.SendAB("first");
  q.Reset();
  q.link_up = false;
  q.SendAB("unanswered");
  q.Run(14s);
  EXPECT_EQ(q.a_sent[kInitiation], 0);
  q.Run(1s);
  EXPECT_EQ(q.a_sent[kInitiation], 1);
}

TEST(DeviceTimers, PersistentKeepalive) {
  Pair p("persistent_keepalive_interval=25\n");
  p.SendAB("x");
  p.Reset();
  // The peer's own keep-alive at 10 s restarts the interval: 35 s, 60 s, 85 s.
  p.Run(34s);
  EXPECT_EQ(p.a_sent[0], 0);
  p.Run(1s);
  EXPECT_EQ(p.a_sent[0], 1);
  p.Run(50s);
  EXPECT_EQ(p.a_sent[0], 3);
}

TEST(DeviceRouting, AllowedIpsChooseThePeerAndCheckTheSource) {
  AllowedIps t;
  t.Insert(netip::MustParsePrefix("10.0.0.0/8"), 1);
  t.Insert(netip::MustParsePrefix("10.1.0.0/16"), 2);
  t.Insert(netip::MustParsePrefix("::/0"), 3);
  t.Insert(netip::MustParsePrefix("10.1.2.3/8"), 4);  // host bits cleared: moves 10/8 to peer 4
  struct Case {
    const char* addr;
    std::optional<uint32_t> peer;
  } cases[] = {{"10.1.2.3", 2}, {"10.2.0.1", 4}, {"11.0.0.1", std::nullopt}, {"2001:db8::1", 3}, {"::ffff:10.1.0.1", 2}};
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(netip::MustParseAddr(c.addr)), c.peer) << c.addr;
  t.RemovePeer(2);
  EXPECT_EQ(t.Lookup(netip::MustParseAddr("10.1.2.3")), 4u);

  // A peer's packet from an address outside its allowed IPs is dropped.
  Pair p;
  p.SendAB("ok");
  p.a.SendPacket(p.now, Ipv4({10, 9, 9, 9}, {10, 0, 0, 1}, "spoofed"));
  p.Pump();
  EXPECT_EQ(p.b_got.size(), 1u);
  // And a destination no peer owns goes nowhere.
  p.a.SendPacket(p.now, Ipv4({10, 0, 0, 2}, {10, 0, 0, 77}, "nobody"));
  EXPECT_TRUE(p.a.TakeOutgoing().empty());
}

TEST(ReplayWindow, Table) {
  struct Step {
    uint64_t counter;
    bool fresh;
  } steps[] = {
      {0, true},    {0, false},    // duplicate
      {5, true},    {3, true},     // reordered inside the window
      {3, false},   {5, false},
      {5000, true}, {5000 - ReplayWindow::kSize, false},  // too old
      {5000 - ReplayWindow::kSize + 1, true},
      {4999, true}, {6000, true},  {4999, false},  // still remembered after the slide
      {6000 - ReplayWindow::kSize, false}, {4990, true},
      {ReplayWindow::kRejectAfterMessages, false},
  };
  ReplayWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.counter), s.fresh) << s.counter;
}

TEST(DeviceConfig, ParsesAndRefuses) {
  std::string k(64, 'a');
  auto ok = ParseConfig("private_key=" + k + "\nreplace_peers=true\npublic_key=" + k +
                        "\nupdate_only=true\nendpoint=[2001:db8::1]:51820\nallowed_ip=10.0.0.0/8\n"
                        "allowed_ip=::/0\npersistent_keepalive_interval=25\npublic_key=" +
                        std::string(64, 'b') + "\nremove=true\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->peers.size(), 2u);
  EXPECT_TRUE(ok->replace_peers);
  EXPECT_TRUE(ok->peers[0].update_only);
  EXPECT_EQ(ok->peers[0].endpoint->String(), "[2001:db8::1]:51820");
  EXPECT_EQ(ok->peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(ok->peers[0].persistent_keepalive, 25);
  EXPECT_TRUE(ok->peers[1].remove);

  struct Bad {
    std::string text, error;
  } bad[] = {
      {"private_key=" + std::string(62, 'a') + "\n",
       "configuration line 1: invalid private_key: key must be 64 hexadecimal characters, got 62"},
      {"private_key=" + std::string(63, 'a') + "g\n", "configuration line 1: invalid private_key: key is not hexadecimal"},
      {"listen_port=70000\n", "configuration line 1: invalid listen_port: not a number in range"},
      {"allowed_ip=10.0.0.0/8\n", "configuration line 1: unknown device key \"allowed_ip\""},
      {"public_key=" + k + "\nallowed_ip=10.0.0.0/33\n", "configuration line 2: invalid allowed_ip: "},
      {"public_key=" + k + "\nendpoint=host:1\n", "configuration line 2: invalid endpoint: "},
      {"public_key=" + k + "\nbogus=1\n", "configuration line 2: unknown peer key \"bogus\""},
      {"public_key=" + k, "configuration line 1: not ended by a line break"},
      {"replace_peers\n", "configuration line 1: no \"=\""},
  };
  for (const auto& b : bad) {
    auto r = ParseConfig(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message().substr(0, b.error.size()), b.error);
    // The key's value never appears in the error.
    EXPECT_EQ(r.error().Message().find(std::string(60, 'a')), std::string::npos);
  }
  // A refused text changes nothing in the device.
  Device d;
  ASSERT_TRUE(d.Apply("private_key=" + k + "\npublic_key=" + std::string(64, 'b') + "\n"));
  EXPECT_FALSE(d.Apply("public_key=" + std::string(64, 'c') + "\nbogus=1\n"));
  EXPECT_EQ(d.PeerCount(), 1u);
  ASSERT_TRUE(d.Apply("replace_peers=true\n"));
  EXPECT_EQ(d.PeerCount(), 0u);
}

TEST(DeviceWorkers, Count) {
  bool capped = false;
  EXPECT_EQ(WorkerCount(0, 8, &capped), 8);
  EXPECT_EQ(WorkerCount(-3, 8, &capped), 8);
  EXPECT_EQ(WorkerCount(3, 8, &capped), 3);
  EXPECT_FALSE(capped);
  EXPECT_EQ(WorkerCount(64, 8, &capped), 8);
  EXPECT_TRUE(capped);
}

// Sealing a batch on several threads gives the very bytes sealing it in
// turn gives, in the same order, and the peer opens every one.
TEST(DeviceWorkers, ParallelSealingMatchesSerial) {
  auto threads = [](int count, const std::function<void(int)>& body) {
    std::vector<std::thread> t;
    for (int i = 1; i < count; ++i) t.emplace_back(body, i);
    body(0);
    for (auto& x : t) x.join();
  };
  std::vector<std::vector<uint8_t>> sealed[2];
  for (int parallel = 0; parallel < 2; ++parallel) {
    // The same keys and random source, with four workers or none.
    DeviceOptions o{.random = CountingRandom(1)};
    if (parallel) o.workers = 4, o.parallel = threads;
    Pair p("", "", o);
    p.SendAB("first");
    ASSERT_EQ(p.b_got.size(), 1u);
    for (int i = 0; i < 100; ++i) p.a.SendPacket(p.now, Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, fmt::format("packet {}", i)));
    auto out = p.a.TakeOutgoing();
    ASSERT_EQ(out.size(), 100u);
    for (auto& d : out) {
      p.b.ReceiveDatagram(p.now, p.addr_a, d.bytes);
      sealed[parallel].push_back(std::move(d.bytes));
    }
    auto got = p.b.TakeInbound();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(got[i], Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, fmt::format("packet {}", i))) << i;
    }
  }
  EXPECT_EQ(sealed[0], sealed[1]);
}

}  // namespace
}  // namespace tarvok::lib::wireguard
