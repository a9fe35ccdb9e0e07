// Varints, header parsing and building, and packet number recovery.
#include "lib/quic/packet.h"

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::quic {
namespace {

using crypto::testing::Hex;

TEST(QuicWire, VarintsDecodeAndEncodeShortest) {
  // RFC 9000 A.1 samples, then the bounds of each width.
  struct Case {
    const char* hex;
    uint64_t value;
    // False where the input spends more bytes than needed. "4025" must decode to 37, but the
    // encoder would write "25", so the comparison with the input is skipped.
    bool shortest;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},
      {"3f", 63, true},
      {"4040", 64, true},
      {"bfffffff", (1u << 30) - 1, true},
      {"ffffffffffffffff", kMaxVarint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = Hex(c.hex);
    Reader r(in);
    uint64_t v = 0;
    ASSERT_TRUE(r.Varint(&v));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(r.Empty());
    if (c.shortest) {
      Bytes out;
      Writer(&out).Varint(c.value);
      EXPECT_EQ(out, in);
    }
    // Any cut of the encoding fails and consumes nothing.
    for (size_t n = 0; n < in.size(); ++n) {
      Reader cut(ByteView(in).first(n));
      EXPECT_FALSE(cut.Varint(&v));
      // A failed read must leave the position alone, so a caller can tell that nothing was taken.
      EXPECT_EQ(cut.Offset(), 0u);
    }
  }
  Bytes out;
  // The largest 8-byte varint is 2^62 - 1, as two bits of the first byte give the width; one more
  // has no encoding and must throw.
  EXPECT_THROW(Writer(&out).Varint(kMaxVarint + 1), std::out_of_range);
}

TEST(QuicWire, PrefixedRunLongerThanItsInputFails) {
  // The prefix promises five bytes and three follow. The failed read has to give back the prefix
  // byte as well, hence offset 0.
  Bytes in = {0x05, 1, 2, 3};
  Reader r(in);
  ByteView b;
  EXPECT_FALSE(r.VarintPrefixed(&b));
  EXPECT_EQ(r.Offset(), 0u);
}

TEST(QuicPacketNumber, TruncationAndRecovery) {
  // RFC 9000 A.2 and A.3.
  EXPECT_EQ(PacketNumberLength(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLength(0xace8fe, 0xabe8b3), 3u);
  // With nothing acknowledged the distance is pn + 1, so packet 0 counts as 1, doubled to 2, and
  // one byte is enough.
  EXPECT_EQ(PacketNumberLength(0, -1), 1u);
  // The expected number is 0xa82f30eb. The candidate 0xa82f9b32 lies less than 0x8000 above it, so
  // it stands uncorrected.
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  // Around a wrap of the truncated window, both ways.
  EXPECT_EQ(DecodePacketNumber(0xff, 0x01, 1), 0x101u);
  // 0x102 is expected and the candidate 0x1ff is more than 0x80 above it, so one window of 0x100
  // comes off: a late packet from before the wrap.
  EXPECT_EQ(DecodePacketNumber(0x101, 0xff, 1), 0xffu);
  EXPECT_EQ(DecodePacketNumber(-1, 0, 1), 0u);
  EXPECT_EQ(DecodePacketNumber(-1, 5, 4), 5u);
  // Whatever length the sender picked, the receiver gets the number back.
  for (uint64_t largest : {0ull, 1000ull, 0x12345678ull}) {
    // Distances run from 1 to 2911 in steps of 97, which reaches both one-byte numbers (up to 127)
    // and two-byte ones.
    for (uint64_t pn = largest + 1; pn < largest + 3000; pn += 97) {
      size_t len = PacketNumberLength(pn, static_cast<int64_t>(largest));
      // Keeps the low len bytes, which is what the wire would carry.
      uint64_t truncated = pn & ((uint64_t{1} << (8 * len)) - 1);
      EXPECT_EQ(DecodePacketNumber(static_cast<int64_t>(largest), truncated, len), pn);
    }
  }
}

TEST(QuicHeader, LongHeaderRoundTripsAndCoalesces) {
  LongHeaderFields f;
  f.type = PacketType::kInitial;
  f.dcid = ConnectionID(Hex("8394c8f03e515708"));
  f.scid = ConnectionID(Hex("0102"));
  Bytes token = {9, 9, 9};
  f.token = token;
  Bytes dgram;
  size_t pn_at = WriteLongHeader(dgram, f, 7, 2);
  dgram.resize(dgram.size() + 30, 0xaa);
  // The 16 tag bytes are counted before they exist, as in sealing, where the header must be final
  // first. The length is 2 + 30 + 16 = 48.
  ASSERT_TRUE(PatchLength(dgram, pn_at, 16));
  dgram.resize(dgram.size() + 16, 0xbb);
  const size_t first_size = dgram.size();
  // The token is still set in f, but a Handshake header does not carry one and the writer leaves
  // it out.
  f.type = PacketType::kHandshake;
  // pn_at is an offset into the whole datagram, not into the second packet, and PatchLength
  // expects it that way.
  pn_at = WriteLongHeader(dgram, f, 1, 1);
  dgram.resize(dgram.size() + 25, 0);
  ASSERT_TRUE(PatchLength(dgram, pn_at, 0));

  auto h = ParseHeader(dgram, 0);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->type, PacketType::kInitial);
  EXPECT_EQ(h->version, kVersion1);
  EXPECT_EQ(h->dcid, f.dcid);
  EXPECT_EQ(h->scid, f.scid);
  EXPECT_EQ(Bytes(h->token.begin(), h->token.end()), token);
  EXPECT_EQ(h->packet_size, first_size);
  auto h2 = ParseHeader(ByteView(dgram).subspan(first_size), 0);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->type, PacketType::kHandshake);
  // The two sizes must add up to the datagram, with no byte lost or counted twice at the seam.
  EXPECT_EQ(first_size + h2->packet_size, dgram.size());
}

TEST(QuicHeader, RefusesTruncatedAndInconsistentHeaders) {
  LongHeaderFields f;
  f.dcid = ConnectionID(Hex("0011223344556677"));
  Bytes good;
  // The defaults give a version 1 Initial packet with an empty source ID and no token.
  size_t pn_at = WriteLongHeader(good, f, 0, 1);
  good.resize(good.size() + 40);
  ASSERT_TRUE(PatchLength(good, pn_at, 0));
  ASSERT_TRUE(ParseHeader(good, 0));
  // Every cut inside the header or payload makes the Length field lie.
  for (size_t n = 0; n < good.size(); ++n) {
    auto h = ParseHeader(ByteView(good).first(n), 0);
    EXPECT_FALSE(h) << "cut at " << n;
    if (!h) {
      EXPECT_TRUE(Is(h.error(), ErrMalformedPacket()));
    }
  }
  // The inputs are built to reach a particular check. In the long header with the fixed bit clear,
  // for example, the IDs, token and length are all consistent, so only that bit can cause the
  // refusal.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"connection ID over 20 bytes", Hex("c0000000011500")},
      {"fixed bit clear", Hex("80000000010000000100")},
      {"short header fixed bit clear", Hex("0011223344")},
      {"version negotiation with a partial version", Hex("80000000000000010203")},
      {"retry without a tag", Hex("f0000000010000aabbcc")},
      {"empty", {}},
  };
  // The ID length of 4 matters for the short header case: exactly four bytes follow its first
  // byte, so it is refused for the fixed bit and not for being cut short.
  for (const auto& c : cases) EXPECT_FALSE(ParseHeader(c.bytes, 4)) << c.name;
}

TEST(QuicHeader, VersionNegotiationAndUnknownVersions) {
  auto dcid = ConnectionID(Hex("aabb")), scid = ConnectionID(Hex("ccddee"));
  // The second version has the ?a?a?a?a form that QUIC reserves to exercise negotiation, so it
  // never names a real version.
  const uint32_t versions[] = {kVersion1, 0x1a2a3a4a};
  Bytes vn = BuildVersionNegotiation(dcid, scid, versions, 0x55);
  auto h = ParseHeader(vn, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kVersionNegotiation);
  EXPECT_EQ(h->dcid, dcid);
  EXPECT_EQ(h->scid, scid);
  EXPECT_EQ(h->versions, (std::vector<uint32_t>{kVersion1, 0x1a2a3a4a}));

  // An unknown version parses as far as the invariants go.
  Bytes unknown = Hex("c01a2a3a4a04010203040200ff0000");
  auto u = ParseHeader(unknown, 0);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->version, 0x1a2a3a4au);
  EXPECT_FALSE(SupportedVersion(u->version));
  EXPECT_EQ(u->dcid, ConnectionID(Hex("01020304")));
  ConnectionID peeked;
  // Routing must find the same ID without knowing the version.
  ASSERT_TRUE(PeekDestinationID(unknown, 0, &peeked));
  EXPECT_EQ(peeked, u->dcid);
}

TEST(QuicHeader, ShortHeaderTakesTheRestOfTheDatagram) {
  auto dcid = ConnectionID(Hex("0102030405060708"));
  Bytes d;
  // The number starts at offset 9, after the first byte and the 8-byte ID, and the packet grows to
  // 41 bytes.
  size_t pn_at = WriteShortHeader(d, dcid, true, false, 0x1234, 2);
  d.resize(d.size() + 30);
  auto h = ParseHeader(d, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kOneRTT);
  EXPECT_EQ(h->dcid, dcid);
  EXPECT_EQ(h->pn_offset, pn_at);
  EXPECT_EQ(h->packet_size, d.size());
  // Five bytes hold the first byte and only four of the eight ID bytes.
  EXPECT_FALSE(ParseHeader(ByteView(d).first(5), 8));
}

}  // namespace
}  // namespace tarvok::lib::quic
