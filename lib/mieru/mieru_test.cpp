/*
 * Checks sealing and opening against fixed known bytes, and that damaged input is refused.
 * SealVectors builds one three-segment stream from fixed inputs; one test compares it with the
 * expected hex, and two more feed it to an Opener, whole, cut or altered. The Sealer sends its
 * nonce once and counts it up per operation, so the three segments only open in that order. The
 * other tests cover key derivation, metadata limits and packet framing, and share no state with
 * the stream.
 */
#include "lib/mieru/mieru.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvok::lib::mieru {
namespace {

// The bound i + 1 drops an odd last digit and holds for an empty string, where size() - 1 would
// wrap.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// A view without a copy, so the text must outlive the span; the string literals passed here last
// for the whole program.
std::span<const uint8_t> Str(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Worked independently from the public description (SHA-256, PBKDF2 and
// AES-256-GCM of a general-purpose library) for alice/secret at
// 1700000000 s, nonce 00..0a ff so that the first increment carries.
constexpr std::string_view kKey =
    "883829a97447a4ab3cbcd9f1248f6ed4d72973a7e32c11752fa03b5dfb74600f";
constexpr std::string_view kOpen =
    "000102030405060708090affbaf444e357f674311b96aaf94ddef4e71e34e5b0313d6b4fafcc737ad825d11f"
    "19655e2e3ed11adba14db64efd0fd0a82f271ddf051b7cd13ffdd40925241316599f9ad37de7f18d7aec2c26"
    "18efed7d8b73616263";
constexpr std::string_view kData =
    "537a6e9259970f937999c4aa63865de1b2047f9214e8d6ebc397436ecf870c9a1d2226cbed128521e819f533"
    "74074db670703988379ad23236f047697ec1a48b7403c279eec52273";
constexpr std::string_view kPad =
    "c263d4534588dfa4b89f0103fbf15c47e76291a4a465f302faa56324bad84afcd1e02f9fd2bd909781009eea"
    "26b96ed87a7a7a7a";
constexpr uint32_t kMinutes = 1700000000 / 60;
// These are the 18 bytes counted in the offsets of the payload tag and truncated payload cases
// below.
const std::vector<uint8_t> kRequest = FromHex("050100030b6578616d706c652e636f6d01bb");

Nonce TestNonce() {
  Nonce n{};
  auto b = FromHex("000102030405060708090aff");
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

TEST(MieruKeys, DeriveFromNameAndPasswordAndMinute) {
  const auto hashed = HashPassword("alice", "secret");
  EXPECT_EQ(Hex(hashed), "67b378bdeeeb08cba0d9b00d6087d4b5873da34042df8d02a50a30d22982780c");
  EXPECT_EQ(Hex(DeriveKey(hashed, 1700000000)), kKey);
  // 1700000010 is nearer to the next minute.
  EXPECT_EQ(Hex(DeriveKey(hashed, 1700000010)),
            "d91123d69ff166816fa3588a763dddd50d5f31c1b06ef87ecd1b8cda8ee96630");
  // 1699999980 is a whole minute: 1700000000 lies 20 s past it and rounds down, while 1700000010
  // lies 30 s past it and the tie goes up to 1700000040.
  EXPECT_EQ(Hex(DeriveKey(hashed, 1700000040)), Hex(DeriveKey(hashed, 1700000010)));
  // 1700000090 rounds to 1700000100: two minutes back is the minute above.
  auto keys = CandidateKeys(hashed, 1700000090);
  // The order is 0, -1, +1, -2, +2 minutes, so index 3 is 1700000100 - 120 = 1699999980, the
  // minute behind kKey.
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(Hex(keys[3]), kKey);
  EXPECT_NE(HashPassword("alice", "secreT"), hashed);
}

// One Sealer makes all three segments, so the nonce runs on: it ends in 0a ff for the first
// metadata, 0b 00 for its payload, 0b 01 and 0b 02 for the second segment, and 0b 03 for the
// third.
std::vector<uint8_t> SealVectors() {
  auto key = FromHex(kKey);
  Key k{};
  std::copy(key.begin(), key.end(), k.begin());
  Sealer s(k, TestNonce());
  std::vector<uint8_t> out;
  Metadata open{.type = Protocol::kOpenSessionRequest, .timestamp = kMinutes,
                .session_id = 0x01020304};
  EXPECT_TRUE(s.Seal(open, kRequest, {}, Str("abc"), out));
  Metadata data{.type = Protocol::kDataClientToServer, .timestamp = kMinutes,
                .session_id = 0x01020304, .seq = 1, .window = 256};
  EXPECT_TRUE(s.Seal(data, Str("hello"), Str("pp"), Str("s"), out));
  data.seq = 2;
  EXPECT_TRUE(s.Seal(data, {}, {}, Str("zzzz"), out));
  return out;
}

TEST(MieruSegment, SealsKnownAnswers) {
  // The parts are 97, 72 and 52 bytes: 12 + 48 + 18 + 16 + 3 with the nonce, 48 + 2 + 5 + 16 + 1
  // without it, and 48 + 4, as an empty payload has no tag.
  EXPECT_EQ(Hex(SealVectors()), std::string(kOpen) + std::string(kData) + std::string(kPad));
}

TEST(MieruSegment, OpensKnownAnswersOneByteAtATime) {
  const auto wire = SealVectors();
  auto hashed = HashPassword("alice", "secret");
  // The receiver's clock is a minute ahead: its second candidate opens.
  Opener o(CandidateKeys(hashed, 1700000000 + 60));
  std::vector<Segment> got;
  for (uint8_t b : wire) {
    o.Feed(std::span(&b, 1));
    // One Next per byte is enough: a segment has at least 48 bytes, so a byte completes at most
    // one.
    auto next = o.Next();
    ASSERT_TRUE(next) << next.error().Message();
    if (*next) got.push_back(std::move(**next));
  }
  EXPECT_EQ(o.KeyIndex(), 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].md.type, Protocol::kOpenSessionRequest);
  EXPECT_EQ(got[0].md.session_id, 0x01020304u);
  EXPECT_EQ(got[0].payload, kRequest);
  EXPECT_EQ(got[1].md.seq, 1u);
  EXPECT_EQ(std::string(got[1].payload.begin(), got[1].payload.end()), "hello");
  EXPECT_TRUE(got[2].payload.empty());
  EXPECT_EQ(got[2].md.suffix_len, 4);
  EXPECT_EQ(o.Buffered(), 0u);
}

TEST(MieruSegment, RefusesWrongKeysTagsAndTruncation) {
  const auto wire = SealVectors();
  const size_t first = kOpen.size() / 2;
  // Sealed metadata fills bytes 12 to 59 with its tag from 44, so 12 + 40 = 52 hits that tag. The
  // payload tag fills 78 to 93, so 81 hits it. Keeping 12 + 47 = 59 bytes leaves the metadata one
  // byte short.
  struct Case {
    const char* name;
    size_t flip;  // byte to change, or SIZE_MAX
    size_t keep;  // bytes fed
    const char* password;
    bool fails;  // else: incomplete
  } cases[] = {
      {"wrong password", SIZE_MAX, wire.size(), "secreT", true},
      {"metadata tag", 12 + 40, wire.size(), "secret", true},
      {"payload tag", 12 + 48 + 18 + 3, wire.size(), "secret", true},
      {"second metadata", first + 1, wire.size(), "secret", true},
      {"truncated payload", SIZE_MAX, 12 + 48 + 18, "secret", false},
      {"truncated metadata", SIZE_MAX, 12 + 47, "secret", false},
  };
  for (const Case& c : cases) {
    auto bytes = wire;
    if (c.flip != SIZE_MAX) bytes[c.flip] ^= 0x40;
    bytes.resize(c.keep);
    Opener o(CandidateKeys(HashPassword("alice", c.password), 1700000000));
    o.Feed(bytes);
    bool failed = false;
    size_t segments = 0;
    for (;;) {
      auto next = o.Next();
      if (!next) {
        failed = true;
        break;
      }
      if (!*next) break;
      ++segments;
    }
    EXPECT_EQ(failed, c.fails) << c.name;
    // A failing case may yield segments before its error, as when only the second metadata is
    // altered, so the count is checked for incomplete input alone.
    if (!c.fails) {
      EXPECT_EQ(segments, 0u) << c.name;
    }
  }
}

TEST(MieruMetadata, RoundTripsAndRefusesBadFields) {
  // The values differ from field to field, so two swapped fields would show; 32768 is the largest
  // data payload still accepted.
  Metadata d{.type = Protocol::kAckServerToClient, .timestamp = 7, .session_id = 9, .seq = 3,
             .unack_seq = 2, .window = 1000, .fragment = 4, .prefix_len = 5,
             .payload_len = 32768, .suffix_len = 6};
  auto back = DecodeMetadata(EncodeMetadata(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  struct Bad {
    uint8_t type;
    uint16_t len;
    const char* text;
  } bad[] = {{1, 0, "mieru: unknown protocol type 1"},
             {10, 0, "mieru: unknown protocol type 10"},
             {2, 1025, "mieru: session payload too large"},
             {6, 32769, "mieru: data payload too large"}};
  for (const Bad& b : bad) {
    auto raw = EncodeMetadata({.type = Protocol::kDataClientToServer, .payload_len = b.len});
    // The length must be written in the form that belongs to the type, so a session type is
    // encoded as one; raw[0] then puts the type under test in place.
    if (b.type == 2) raw = EncodeMetadata({.type = Protocol::kOpenSessionRequest, .payload_len = b.len});
    raw[0] = b.type;
    auto got = DecodeMetadata(raw);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().Message(), b.text);
  }
}

TEST(MieruPacket, FramesOverAStream) {
  std::vector<uint8_t> wire;
  ASSERT_TRUE(AppendPacket(Str("ab"), wire));
  ASSERT_TRUE(AppendPacket({}, wire));
  EXPECT_EQ(Hex(wire), "0000026162ff000000ff");
  PacketDecoder d;
  std::vector<std::string> got;
  for (uint8_t b : wire) {
    d.Feed(std::span(&b, 1));
    auto p = d.Next();
    ASSERT_TRUE(p);
    // An empty packet is a present optional holding an empty vector, distinct from nullopt, so it
    // must be counted as the second result.
    if (*p) got.emplace_back((*p)->begin(), (*p)->end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ab", ""}));
  // The first input fails on its opening byte alone; the second has length 1 and data 61 but ends
  // in 00 where ff belongs.
  for (std::string_view bad : {"01", "0000016100"}) {
    PacketDecoder b;
    b.Feed(FromHex(bad));
    EXPECT_FALSE(b.Next()) << bad;
  }
  std::vector<uint8_t> big(kMaxPacket + 1);
  EXPECT_FALSE(AppendPacket(big, wire));
}

}  // namespace
}  // namespace tarvok::lib::mieru
