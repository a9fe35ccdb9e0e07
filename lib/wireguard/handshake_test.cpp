// Our device against known answers computed by an independent
// implementation (tools/wireguard-vectors), as initiator and as responder.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "lib/wireguard/device.h"
#include "lib/wireguard/testing.h"

namespace tarvok::lib::wireguard {
namespace {

using testing::Hex;
using testing::PublicHex;
using testing::ScriptedRandom;
using testing::Unhex;

// Reads pairs of name and value separated by white space, so a value can't contain a space, and a
// repeated name keeps its last value. A file that can't be opened gives an empty map, which the
// known-answer tests check for first.
std::map<std::string, std::string> LoadFixture() {
  std::ifstream in(TARVOK_SOURCE_DIR "/lib/wireguard/testdata/handshake.txt");
  std::map<std::string, std::string> out;
  std::string name, value;
  while (in >> name >> value) out[name] = value;
  return out;
}

class KnownHandshake : public ::testing::Test {
 protected:
  std::map<std::string, std::string> f = LoadFixture();
  const netip::AddrPort responder_addr = netip::MustParseAddrPort("192.0.2.1:51820");
  const netip::AddrPort initiator_addr = netip::MustParseAddrPort("192.0.2.2:51820");
  Time t0 = Time() + std::chrono::hours(1000);

  // A missing name fails the expectation but doesn't stop the test: f[name] then inserts an empty
  // string.
  std::vector<uint8_t> B(const std::string& name) {
    EXPECT_TRUE(f.count(name)) << name;
    return Unhex(f[name]);
  }

  std::string InitiatorConfig() {
    return "private_key=" + f["initiator_static"] + "\npublic_key=" + PublicHex(B("responder_static")) +
           "\npreshared_key=" + f["psk"] + "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n";
  }
  // There is no endpoint line here, so the replies expected at initiator_addr have to follow the
  // address passed to ReceiveDatagram.
  std::string ResponderConfig() {
    return "private_key=" + f["responder_static"] + "\npublic_key=" + PublicHex(B("initiator_static")) +
           "\npreshared_key=" + f["psk"] + "\nallowed_ip=10.0.0.2/32\n";
  }
};

// Returns an empty string unless exactly one datagram is waiting, so out[0] is not read from an
// empty vector and the caller's comparison with the fixture fails as well.
std::string Only(std::vector<Datagram> out, const netip::AddrPort& to) {
  EXPECT_EQ(out.size(), 1u);
  if (out.size() != 1) return "";
  EXPECT_EQ(out[0].endpoint, to);
  return Hex(out[0].bytes);
}

TEST_F(KnownHandshake, AsInitiator) {
  ASSERT_FALSE(f.empty());
  auto random = std::make_shared<ScriptedRandom>();
  // Blocks stand in the order the device draws them: an ephemeral key, then an index, for each
  // attempt. The retry needs its own pair because it doesn't reuse the first ephemeral.
  random->blocks = {B("eph1"), B("index1"), B("eph2"), B("index2")};
  int64_t now_ns = std::stoll(f["timestamp1"]);
  // The wall clock is captured by reference, so changing now_ns later changes the timestamp in the
  // retry. It is separate from the Time values that drive the timers.
  Device dev(DeviceOptions{.random = [random](std::span<uint8_t> b) { (*random)(b); },
                           .unix_nanos = [&] { return now_ns; }});
  ASSERT_TRUE(dev.Apply(InitiatorConfig()));

  dev.SendPacket(t0, B("packet1"));
  EXPECT_EQ(Only(dev.TakeOutgoing(), responder_addr), f["initiation1"]);
  // The cookie is only stored for the next attempt: nothing is resent at once, and the deadline
  // stays counted from the first initiation at t0, not from the cookie's arrival.
  dev.ReceiveDatagram(t0 + std::chrono::milliseconds(10), responder_addr, B("cookie_reply"));
  EXPECT_TRUE(dev.TakeOutgoing().empty());
  EXPECT_EQ(dev.NextDeadline(), t0 + kRekeyTimeout);

  now_ns = std::stoll(f["timestamp2"]);
  dev.Advance(t0 + kRekeyTimeout);
  // The retry carries the cookie's MAC2.
  EXPECT_EQ(Only(dev.TakeOutgoing(), responder_addr), f["initiation2"]);

  // The response releases packet1, which has waited since t0, as the first transport message.
  dev.ReceiveDatagram(t0 + std::chrono::seconds(6), responder_addr, B("response"));
  EXPECT_EQ(Only(dev.TakeOutgoing(), responder_addr), f["transport1"]);
  dev.ReceiveDatagram(t0 + std::chrono::seconds(7), responder_addr, B("transport2"));
  auto in = dev.TakeInbound();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(Hex(in[0]), f["packet2"]);
  // The same message again is a replay.
  dev.ReceiveDatagram(t0 + std::chrono::seconds(7), responder_addr, B("transport2"));
  EXPECT_TRUE(dev.TakeInbound().empty());
  // Nothing left over shows that the device drew as many blocks as were scripted.
  EXPECT_TRUE(random->blocks.empty());
}

TEST_F(KnownHandshake, AsResponder) {
  ASSERT_FALSE(f.empty());
  auto random = std::make_shared<ScriptedRandom>();
  // The cookie secret is drawn once and must still hold for initiation2, since no second secret is
  // scripted.
  random->blocks = {B("cookie_secret"), B("cookie_nonce"), B("responder_eph"), B("responder_index")};
  Device dev(DeviceOptions{.random = [random](std::span<uint8_t> b) { (*random)(b); }});
  ASSERT_TRUE(dev.Apply(ResponderConfig()));
  dev.SetUnderLoad(true);

  // Under load, a first initiation without a valid MAC2 earns only a cookie reply. No ephemeral or
  // index is spent on it.
  dev.ReceiveDatagram(t0, initiator_addr, B("initiation1"));
  EXPECT_EQ(Only(dev.TakeOutgoing(), initiator_addr), f["cookie_reply"]);
  dev.ReceiveDatagram(t0 + kRekeyTimeout, initiator_addr, B("initiation2"));
  EXPECT_EQ(Only(dev.TakeOutgoing(), initiator_addr), f["response"]);

  // Until the initiator uses the session, the responder holds its packets.
  dev.SendPacket(t0 + std::chrono::seconds(6), B("packet2"));
  EXPECT_TRUE(dev.TakeOutgoing().empty());
  // One message does two things: it delivers packet1 and confirms the session, which lets the held
  // packet2 out.
  dev.ReceiveDatagram(t0 + std::chrono::seconds(6), initiator_addr, B("transport1"));
  auto in = dev.TakeInbound();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(Hex(in[0]), f["packet1"]);
  EXPECT_EQ(Only(dev.TakeOutgoing(), initiator_addr), f["transport2"]);
  EXPECT_TRUE(random->blocks.empty());
}

TEST_F(KnownHandshake, RefusesAlteredAndReplayedHandshakes) {
  auto random = std::make_shared<ScriptedRandom>();
  // Randomness for a single response is enough, because the refused messages must not get one.
  random->blocks = {B("responder_eph"), B("responder_index")};
  Device dev(DeviceOptions{.random = [random](std::span<uint8_t> b) { (*random)(b); }});
  ASSERT_TRUE(dev.Apply(ResponderConfig()));
  // A flipped bit breaks MAC1; a wrong MAC2 is fine while not under load.
  auto bad = B("initiation2");
  // Byte 20 lies in the ephemeral key, m[8..40), which MAC1 covers.
  bad[20] ^= 1;
  dev.ReceiveDatagram(t0, initiator_addr, bad);
  EXPECT_TRUE(dev.TakeOutgoing().empty());
  // The altered copy must leave no trace: the genuine message, at the same time, still gets its
  // response.
  dev.ReceiveDatagram(t0, initiator_addr, B("initiation2"));
  EXPECT_EQ(dev.TakeOutgoing().size(), 1u);
  // An older or equal timestamp is a replay: no second response.
  dev.ReceiveDatagram(t0, initiator_addr, B("initiation2"));
  dev.ReceiveDatagram(t0, initiator_addr, B("initiation1"));
  EXPECT_TRUE(dev.TakeOutgoing().empty());
}

}  // namespace
}  // namespace tarvok::lib::wireguard
