/*
 * Checks the ShadowTLS building blocks against fixed hex vectors: key derivation and tags, chained
 * data frames, the handshake rewrite and the session id tag of the hello. The frame and rewrite
 * tests give each side its own ShadowTLSKeys from the same password and random, so both start from
 * equal state. Sealing, wrapping and every successful open then move the mac inside those keys on,
 * so the order of calls is part of what is tested.
 */
#include "lib/tls/shadowtls.h"

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::tls {
namespace {

using crypto::testing::Hex;
using crypto::testing::ToHex;

Random CountingRandom() {
  Random r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(i);
  return r;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ShadowTLS, KeysAndFreshTags) {
  ShadowTLSKeys k("password", CountingRandom());
  EXPECT_EQ(ToHex(k.xor_key), "42606437958651deead38763429bc6b073698f2ca029f0d29f06e68b29531ca9");
  EXPECT_EQ(ToHex(k.handshake.Tag()), "e0d31b95");
  EXPECT_EQ(ToHex(k.client_data.Tag()), "9865eb97");
  EXPECT_EQ(ToHex(k.server_data.Tag()), "6eb2bd78");
  // Taking a tag leaves the running state alone.
  EXPECT_EQ(ToHex(k.handshake.Tag()), "e0d31b95");
  // The version 2 tag is eight bytes and depends on the password and the data alone, with no
  // server random.
  EXPECT_EQ(ToHex(ShadowTLSV2Tag("password", Str("abc"))), "6f1fef25ffb057b5");
}

TEST(ShadowTLS, DataFramesChainAndRejectTampering) {
  ShadowTLSKeys sender("password", CountingRandom());
  auto f1 = ShadowTLSSealFrame(sender.client_data, Str("hello"));
  // Length 0009 counts four tag bytes (d58fe0d3) and the five of "hello", which travels
  // unencrypted.
  EXPECT_EQ(ToHex(f1), "1703030009d58fe0d368656c6c6f");
  auto f2 = ShadowTLSSealFrame(sender.client_data, Str("world"));
  EXPECT_EQ(ToHex(ByteView(f2).subspan(5, 4)), "280bc94d");

  // Opening takes the record body without its five-byte header. The view borrows from f, so the
  // frame has to outlive it.
  auto payload = [](const Bytes& f) { return ByteView(f).subspan(5); };
  {
    ShadowTLSKeys r("password", CountingRandom());
    // Out of order: the second frame first fails and changes nothing.
    EXPECT_FALSE(ShadowTLSOpenFrame(r.client_data, payload(f2)));
    auto d1 = ShadowTLSOpenFrame(r.client_data, payload(f1));
    ASSERT_TRUE(d1);
    EXPECT_EQ(*d1, Str("hello"));
    // Replaying the first frame fails too: the chain moved on.
    EXPECT_FALSE(ShadowTLSOpenFrame(r.client_data, payload(f1)));
    auto d2 = ShadowTLSOpenFrame(r.client_data, payload(f2));
    ASSERT_TRUE(d2);
    EXPECT_EQ(*d2, Str("world"));
  }
  {
    ShadowTLSKeys r("password", CountingRandom());
    Bytes bad = f1;
    bad.back() ^= 1;
    EXPECT_FALSE(ShadowTLSOpenFrame(r.client_data, payload(bad)));
    EXPECT_FALSE(ShadowTLSOpenFrame(r.server_data, payload(f1)));  // wrong direction
    // Three bytes cannot even hold the four-byte tag.
    EXPECT_FALSE(ShadowTLSOpenFrame(r.client_data, ByteView(f1).subspan(5, 3)));  // short
    ShadowTLSKeys other("other", CountingRandom());
    EXPECT_FALSE(ShadowTLSOpenFrame(other.client_data, payload(f1)));
  }
}

TEST(ShadowTLS, HandshakeRewriteRoundTrips) {
  ShadowTLSKeys server("password", CountingRandom());
  ShadowTLSKeys client("password", CountingRandom());
  auto w1 = ShadowTLSWrapHandshake(server, Str("ABCD"));
  // Tag a4f2e3a0, then the payload xored with the key: 'A' is 0x41, and 0x41 ^ 0x42, the first key
  // byte in the vector above, gives 0x03.
  EXPECT_EQ(ToHex(w1), "a4f2e3a003222773");
  // A record the client did not get from our server passes unchanged and
  // leaves the mac where it was.
  EXPECT_FALSE(ShadowTLSUnwrapHandshake(client, Str("genuine tls record")));
  auto r1 = ShadowTLSUnwrapHandshake(client, w1);
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, Str("ABCD"));
  // Longer than the key: the key repeats.
  Bytes big(100, 0x5a);
  auto w2 = ShadowTLSWrapHandshake(server, big);
  // Offset 4 skips the tag, and payload byte 32 is the first past the 32-byte key. It meets
  // xor_key[0] because the key starts over with each record; carried on from the four bytes of w1
  // it would meet xor_key[4].
  EXPECT_EQ(w2[4 + 32], uint8_t(0x5a ^ server.xor_key[0]));
  auto r2 = ShadowTLSUnwrapHandshake(client, w2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, big);
  EXPECT_FALSE(ShadowTLSUnwrapHandshake(client, w1));  // replay
}

// The session id length sits at 38 (4 header, 2 version, 32 random), 28 filler bytes at 39 and
// four zero bytes for the tag at 67. The tail brings the total to 79, or 0x4f.
Bytes SyntheticHello() {
  Bytes m = Hex("0100004b0303");
  m.insert(m.end(), 32, 0x00);
  m.push_back(0x20);
  m.insert(m.end(), 28, 0xaa);
  auto tail = Hex("000000000002130101000000");
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}

Bytes Record(const Bytes& msg) {
  Bytes r{0x16, 0x03, 0x01, uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  r.insert(r.end(), msg.begin(), msg.end());
  return r;
}

TEST(ShadowTLS, HelloSessionIDTag) {
  Bytes msg = SyntheticHello();
  ASSERT_EQ(msg.size(), 0x4fu);
  Bytes tagged = msg;
  auto tag = Hex("d421dd67");
  std::copy(tag.begin(), tag.end(), tagged.begin() + 67);
  EXPECT_TRUE(CheckShadowTLSHello("password", Record(tagged)));
  EXPECT_FALSE(CheckShadowTLSHello("wrong", Record(tagged)));
  EXPECT_FALSE(CheckShadowTLSHello("password", Record(msg)));

  // A stamped hello checks, with fresh random bytes each time.
  Bytes a = msg, b = msg;
  ASSERT_TRUE(StampShadowTLSSessionID("password", a));
  ASSERT_TRUE(StampShadowTLSSessionID("password", b));
  // Only the 28 random bytes are compared, not the tag behind them.
  EXPECT_NE(ToHex(ByteView(a).subspan(39, 28)), ToHex(ByteView(b).subspan(39, 28)));
  EXPECT_TRUE(CheckShadowTLSHello("password", Record(a)));

  // Shapes that are never ours.
  Bytes split = Record(a);
  split.resize(split.size() - 3);  // hello cut short: the rest in a later record
  // The record length drops by the same three bytes, so the record stays whole and only the
  // hello's own length, 0x4b, no longer fits.
  split[4] -= 3;
  EXPECT_FALSE(CheckShadowTLSHello("password", split));
  Bytes short_id = msg;
  // Byte 38 is the session id length; the tag needs the full 32 bytes.
  short_id[38] = 0x10;
  EXPECT_FALSE(StampShadowTLSSessionID("password", short_id));
  EXPECT_FALSE(CheckShadowTLSHello("password", Record(short_id)));
  EXPECT_FALSE(CheckShadowTLSHello("password", Bytes{0x16, 0x03}));
}

}  // namespace
}  // namespace tarvok::lib::tls
