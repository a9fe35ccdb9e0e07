/*
 * Exercises the AmneziaWG settings through whole devices rather than through the parsing
 * functions. One test applies configuration texts and compares the errors; the others join two
 * devices through an in-memory wire that records the datagrams each side sent and the packets each
 * received. Those records allow checks on exact sizes and header offsets, and on a mismatched peer
 * staying silent.
 */
#include "lib/wireguard/amnezia.h"

#include <gtest/gtest.h>

#include "lib/wireguard/device.h"
#include "lib/wireguard/testing.h"

namespace tarvok::lib::wireguard {
namespace {

using testing::CountingRandom;
using testing::Hex;
using testing::Ipv4;
using testing::PublicHex;
using testing::Unhex;

// Both keys are already in the clamped form X25519 uses: the low three bits of the first byte are
// clear, and the last byte has its top bit clear and the next one set.
const std::vector<uint8_t> kKeyA = Unhex("a8abababababababababababababababababababababababababababababab6b");
const std::vector<uint8_t> kKeyB = Unhex("b0bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb7b");
// The four paddings differ, so using the wrong one shifts the header and shows up in the size
// checks.
const std::string kSettings =
    "jc=3\njmin=40\njmax=70\ns1=15\ns2=18\ns3=7\ns4=9\nh1=1234567\nh2=2000000-2000100\nh3=3333\nh4=40000-49999\n"
    "i1=<b 0xc0ffee><r 4><rd 3><rc 2>\n";

// The settings must stand before public_key, because ParseConfig takes every later line as
// belonging to a peer.
std::string Text(const std::vector<uint8_t>& own, const std::vector<uint8_t>& peer, std::string_view settings,
                 std::string_view peer_lines) {
  return "private_key=" + Hex(own) + "\n" + std::string(settings) + "public_key=" + PublicHex(peer) + "\n" +
         std::string(peer_lines);
}

// The top byte is widened before the shift; as a promoted int, a value of 128 or more would be
// shifted into the sign bit.
uint32_t Le32(std::span<const uint8_t> b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24; }

// Each text goes to a fresh device, so one case cannot affect the next. Errors are matched as
// substrings because the parser puts the line number in front of some of them.
TEST(Amnezia, SettingsAreCheckedAtApply) {
  struct Case {
    std::string lines;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {kSettings, ""},
      {"h1=5\nh2=6\nh3=7\nh4=8\n", ""},
      {"j1=<b 0x01>\n", "invalid j1: not supported by this device"},
      {"itime=60\n", "invalid itime: not supported by this device"},
      {"i2=<b 0x01><t>\n", "invalid i2: tag <t> is not supported"},
      {"i1=<c>\n", "invalid i1: tag <c> is not supported"},
      {"i1=<b 0x0>\n", "invalid i1: <b> wants an even count of hex digits"},
      {"i1=<b 0xzz>\n", "invalid i1: <b> wants hex digits"},
      {"i1=junk<r 3>\n", "invalid i1: text outside a tag"},
      {"i1=<r 3\n", "invalid i1: tag not closed"},
      {"jc=-1\n", "invalid jc: negative"},
      {"jc=2\njmin=90\njmax=10\n", "invalid AmneziaWG settings: jmin: above jmax"},
      {"h1=10-20\nh2=20\n", "invalid AmneziaWG settings: h1 and h2: header values overlap"},
      // Unset headers keep the plain types.
      {"h3=1\n", "invalid AmneziaWG settings: h1 and h3: header values overlap"},
      {"h4=9-3\n", "invalid h4: range ends below its start"},
      {"s1=70000\n", "invalid s1: padding longer than a datagram carries"},
  };
  for (const auto& c : cases) {
    Device d{DeviceOptions{.random = CountingRandom(1), .amnezia = true}};
    auto st = d.Apply(Text(kKeyA, kKeyB, c.lines, "allowed_ip=10.0.0.1/32\n"));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.lines << st.error().Message();
      EXPECT_EQ(d.PeerCount(), 1u);
    } else {
      ASSERT_FALSE(st) << c.lines;
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
      EXPECT_EQ(d.PeerCount(), 0u) << "a refused text changed the device";
    }
  }
  // A plain WireGuard device does not take them.
  Device plain{DeviceOptions{.random = CountingRandom(1)}};
  // The same key that an AmneziaWG device accepts is reported here as unknown, not as invalid.
  auto st = plain.Apply(Text(kKeyA, kKeyB, "jc=3\n", ""));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("unknown device key \"jc\""), std::string::npos) << st.error().Message();
}

// Holds both devices, their addresses and a fixed clock. Only a is given an endpoint; b's text has
// none, so b has to answer the address that Pump passes in with a's datagrams. The constructor
// applies both texts, so a settings mistake fails there.
struct Wire {
  netip::AddrPort addr_a = netip::MustParseAddrPort("192.0.2.2:40000");
  netip::AddrPort addr_b = netip::MustParseAddrPort("192.0.2.1:51820");
  Device a, b;
  Time now = Time() + std::chrono::hours(1000);
  std::vector<std::vector<uint8_t>> a_sent, b_sent, a_got, b_got;

  Wire(std::string_view settings_a, std::string_view settings_b, bool amnezia_b = true)
      : a(DeviceOptions{.random = CountingRandom(1), .amnezia = true}),
        b(DeviceOptions{.random = CountingRandom(2), .amnezia = amnezia_b}) {
    EXPECT_TRUE(a.Apply(Text(kKeyA, kKeyB, settings_a, "endpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n")));
    EXPECT_TRUE(b.Apply(Text(kKeyB, kKeyA, settings_b, "allowed_ip=10.0.0.2/32\n")));
  }
  // Carries datagrams both ways until neither side has more, for at most ten rounds. Both queues
  // are taken before anything is delivered, so an answer travels in the next round. Inbound
  // packets are collected once, at the end.
  void Pump() {
    for (int round = 0; round < 10; ++round) {
      auto from_a = a.TakeOutgoing();
      auto from_b = b.TakeOutgoing();
      if (from_a.empty() && from_b.empty()) break;
      for (auto& d : from_a) {
        b.ReceiveDatagram(now, addr_a, d.bytes);
        // Recorded after delivery, because the move empties the bytes that ReceiveDatagram reads.
        a_sent.push_back(std::move(d.bytes));
      }
      for (auto& d : from_b) {
        a.ReceiveDatagram(now, addr_b, d.bytes);
        b_sent.push_back(std::move(d.bytes));
      }
    }
    for (auto& p : a.TakeInbound()) a_got.push_back(std::move(p));
    for (auto& p : b.TakeInbound()) b_got.push_back(std::move(p));
  }
};

TEST(Amnezia, TwoDevicesTalkWithJunkPaddingAndHeaders) {
  Wire w(kSettings, kSettings);
  w.a.SendPacket(w.now, Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "over amnezia"));
  w.Pump();
  ASSERT_EQ(w.b_got.size(), 1u);
  EXPECT_EQ(w.b_got[0], Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "over amnezia"));
  w.b.SendPacket(w.now, Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "and back"));
  w.Pump();
  ASSERT_EQ(w.a_got.size(), 1u);

  // a: the signature packet, three junk datagrams, the initiation, then
  // transport messages (keep-alive and data in some order).
  ASSERT_GE(w.a_sent.size(), 6u);
  const auto& sig = w.a_sent[0];
  // Twelve bytes: 0 to 2 are fixed, 3 to 6 random, 7 to 9 digits, and 10 and 11 letters. The loops
  // below use these offsets.
  ASSERT_EQ(sig.size(), 3u + 4 + 3 + 2);
  EXPECT_EQ(Hex(std::span(sig).first(3)), "c0ffee");
  for (size_t i = 7; i < 10; ++i) EXPECT_TRUE(sig[i] >= '0' && sig[i] <= '9') << i;
  for (size_t i = 10; i < 12; ++i) EXPECT_TRUE(std::isalpha(sig[i])) << i;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_GE(w.a_sent[i].size(), 40u);
    EXPECT_LE(w.a_sent[i].size(), 70u);
  }
  // Index 4 follows one signature packet and three junk datagrams. Its header comes after the 15
  // bytes of s1 padding.
  const auto& init = w.a_sent[4];
  ASSERT_EQ(init.size(), 15u + kInitiationSize);
  EXPECT_EQ(Le32(std::span(init).subspan(15)), 1234567u);
  for (size_t i = 5; i < w.a_sent.size(); ++i) {
    // Nine bytes of s4 padding come before at least 32 bytes of message, the size of a keep-alive:
    // a 16-byte header and a 16-byte tag.
    ASSERT_GE(w.a_sent[i].size(), 9u + 32);
    uint32_t h = Le32(std::span(w.a_sent[i]).subspan(9));
    EXPECT_TRUE(h >= 40000 && h <= 49999) << h;
  }
  // The response is b's first datagram, since b has had nothing to send before it; s2 puts its
  // header at offset 18.
  const auto& resp = w.b_sent[0];
  ASSERT_EQ(resp.size(), 18u + kResponseSize);
  uint32_t h2 = Le32(std::span(resp).subspan(18));
  EXPECT_TRUE(h2 >= 2000000 && h2 <= 2000100) << h2;
}

// Each case breaks recognition of a's initiation in one way. With the other header the size still
// fits but 1234567 is not accepted; with s1=16 the datagram is one byte shorter than b expects.
// The cases omit jc and i1, which shape only what a device sends.
TEST(Amnezia, MismatchedSettingsNeverHandshake) {
  struct Case {
    std::string name, b_settings;
    bool amnezia_b;
  };
  const Case cases[] = {
      {"plain WireGuard peer", "", false},
      {"other initiation header", "h1=7654321\nh2=2000000-2000100\nh3=3333\nh4=40000-49999\ns1=15\ns2=18\ns3=7\ns4=9\n",
       true},
      {"other initiation padding", "h1=1234567\nh2=2000000-2000100\nh3=3333\nh4=40000-49999\ns1=16\ns2=18\ns3=7\ns4=9\n",
       true},
  };
  for (const auto& c : cases) {
    Wire w(kSettings, c.b_settings, c.amnezia_b);
    w.a.SendPacket(w.now, Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "x"));
    w.Pump();
    EXPECT_TRUE(w.b_got.empty()) << c.name;
    // Stricter than an empty b_got, which would also hold if b had answered and the handshake
    // failed later.
    EXPECT_TRUE(w.b_sent.empty()) << c.name << ": answered a message it should not have recognised";
  }
}

}  // namespace
}  // namespace tarvok::lib::wireguard
