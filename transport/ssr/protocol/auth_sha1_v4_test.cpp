/*
 * Pins the wire format of auth_sha1_v4 byte by byte and checks the identity and first-write
 * helpers it shares with other plug-ins. Fixed random functions make filler sizes and split points
 * predictable, so expected sizes can be written as plain numbers. A writer codec has to encode
 * once before its output consists of data frames alone, which is why the decoding tests throw that
 * first packet away. Readers are separate codecs, since a failed one stays failed.
 */
#include "transport/ssr/protocol/auth_sha1_v4.h"

#include <gtest/gtest.h>

#include "transport/ssr/tools/tools.h"

namespace tarvok::transport::ssr::protocol {
namespace {

// With 0 for every draw there is no filler, the first packet takes the least data, and connection
// numbers start at 1.
uint64_t Zero(uint64_t) { return 0; }

std::shared_ptr<const Protocol> Make(Random rand = &Zero) {
  Base base;
  base.Key = std::vector<uint8_t>(16, 0x42);
  return NewAuthSHA1V4(base, std::move(rand));
}

const std::vector<uint8_t> kAddr = {1, 127, 0, 0, 1, 0, 80};

// 36 bytes are 29 of framing plus the 7 address bytes, all of which fit in the first packet.
TEST(AuthSHA1V4, FirstPacketLayout) {
  auto p = Make();
  const std::vector<uint8_t> iv(16, 7);
  auto codec = NewAuthSHA1V4Codec(*p, iv);
  std::vector<uint8_t> out;
  ASSERT_TRUE(codec->Encode(out, kAddr));
  ASSERT_EQ(out.size(), 36u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 36);
  std::vector<uint8_t> crc_in = {0, 36};
  for (char c : std::string("auth_sha1_v4")) crc_in.push_back(uint8_t(c));
  crc_in.insert(crc_in.end(), 16, 0x42);
  const uint32_t crc = tools::Crc32(crc_in);
  EXPECT_EQ(out[2] | (out[3] << 8) | (out[4] << 16) | (uint32_t(out[5]) << 24), crc);
  EXPECT_EQ(out[6], 1);  // the random part: its own size, no filler
  // The address starts at 19, after 2 bytes of length, 4 of CRC, 1 of filler size and 12 of
  // identity; the HMAC follows at 19 + 7 = 26.
  EXPECT_TRUE(std::equal(kAddr.begin(), kAddr.end(), out.begin() + 19));
  std::vector<uint8_t> mac_key = iv;
  mac_key.insert(mac_key.end(), 16, 0x42);
  auto mac = tools::HmacSHA1(mac_key, std::span(out).first(26));
  EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 10, out.begin() + 26));
}

TEST(AuthSHA1V4, FramesSplitAndDecodeInAnyPieces) {
  auto p = Make();
  auto writer = NewAuthSHA1V4Codec(*p, {});
  // Takes the authentication packet out of the way, so that wire below holds data frames only.
  std::vector<uint8_t> first;
  ASSERT_TRUE(writer->Encode(first, kAddr));
  std::vector<uint8_t> payload(20000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  std::vector<uint8_t> wire;
  ASSERT_TRUE(writer->Encode(wire, payload));
  // 8100, 8100 and 3800 bytes, 9 bytes of framing each with r = 0.
  ASSERT_EQ(wire.size(), 20000u + 3 * 9);
  EXPECT_EQ((wire[0] << 8) | wire[1], 8109);
  // One byte at a time stops at each point inside a frame, 4096 cuts frames in the middle, and the
  // full size hands over three frames in one call.
  for (size_t piece : {size_t(1), size_t(4096), wire.size()}) {
    auto reader = NewAuthSHA1V4Codec(*p, {});
    std::vector<uint8_t> src, dst;
    for (size_t at = 0; at < wire.size(); at += piece) {
      src.insert(src.end(), wire.begin() + at, wire.begin() + std::min(wire.size(), at + piece));
      ASSERT_TRUE(reader->Decode(dst, src));
    }
    EXPECT_TRUE(src.empty());
    EXPECT_EQ(dst, payload) << piece;
  }
}

TEST(AuthSHA1V4, DecodeErrorsAreFinal) {
  auto p = Make();
  auto writer = NewAuthSHA1V4Codec(*p, {});
  std::vector<uint8_t> first, frame;
  ASSERT_TRUE(writer->Encode(first, kAddr));
  ASSERT_TRUE(writer->Encode(frame, std::vector<uint8_t>(10, 'x')));
  // Builds a header with a valid CRC, so that Decode gets as far as the length check. The zero
  // padding to at least 8 bytes gives Decode enough input to look at the header.
  auto with_len = [](size_t len) {
    std::vector<uint8_t> f = {uint8_t(len >> 8), uint8_t(len)};
    const uint32_t c = tools::Crc32(f) & 0xFFFF;
    f.push_back(uint8_t(c));
    f.push_back(uint8_t(c >> 8));
    f.resize(std::max<size_t>(len, 8));
    return f;
  };
  auto bad_sum = frame;
  // Byte 6 is the second payload byte, covered by the Adler-32 but not by the CRC.
  bad_sum[6] ^= 1;
  auto bad_crc = frame;
  bad_crc[2] ^= 1;
  // A random part that claims to reach past the checksum, with a valid sum.
  auto past = frame;
  // The offset becomes 4 + 200 = 204 in a frame of 19 bytes whose checksum starts at 15. The sum
  // is redone below, or the Adler-32 check would fail first.
  past[4] = 200;
  const uint32_t a = tools::Adler32(std::span(past).first(past.size() - 4));
  for (int i = 0; i < 4; ++i) past[past.size() - 4 + i] = uint8_t(a >> (8 * i));
  struct Case {
    std::vector<uint8_t> in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {bad_crc, "auth_sha1_v4 decode data wrong crc32"},
      {with_len(6), "auth_sha1_v4 decode data wrong length"},
      {with_len(8192), "auth_sha1_v4 decode data wrong length"},
      {bad_sum, "auth_sha1_v4 decode data wrong adler32"},
      {past, "auth_sha1_v4 decode data wrong length"},
  };
  for (const auto& c : cases) {
    auto reader = NewAuthSHA1V4Codec(*p, {});
    std::vector<uint8_t> src = c.in, dst;
    auto st = reader->Decode(dst, src);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
    // A good frame afterwards is not delivered.
    src = frame;
    auto later = reader->Decode(dst, src);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().Message(), c.err);
    EXPECT_TRUE(dst.empty());
  }
}

TEST(SsrFramework, ConnectionIdentityAndFirstWriteSplit) {
  AuthData auth([](uint64_t) { return uint64_t(0x12345678); });
  auto first = auth.Next();
  // 0x12345678 cut to 24 bits is 0x345678, and Next adds one before returning.
  EXPECT_EQ(first.connection_id, 0x345679u);
  // 0xFF000000 is the last number that still counts on; the one after it makes Next draw a new
  // identity.
  AuthData::Copy edge{{1, 2, 3, 4}, 0xFF000000u};
  auth.Set(edge);
  auto next = auth.Next();
  EXPECT_EQ(next.connection_id, 0xFF000001u);
  EXPECT_EQ(next.client_id, edge.client_id);
  auto fresh = auth.Next();
  EXPECT_EQ(fresh.connection_id, 0x345679u);

  Random max = [](uint64_t n) { return n - 1; };
  struct Case {
    std::vector<uint8_t> b;
    size_t zero, top;
  };
  std::vector<uint8_t> v4_long = kAddr;
  v4_long.resize(107, 'p');
  std::vector<uint8_t> domain = {3, 10};
  domain.resize(200, 'd');
  std::vector<uint8_t> odd = {2, 0};
  odd.resize(200, 'o');
  // zero and top are the lengths for draws of 0 and 31. The domain case has 4 + 10 = 14 address
  // bytes, hence 14 and 45; type 2 is unknown and falls back to 30, hence 30 and 61.
  const std::vector<Case> cases = {
      {{1}, 1, 1}, {kAddr, 7, 7}, {v4_long, 7, 38}, {domain, 14, 45}, {odd, 30, 61},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetDataLength(c.b, &Zero), c.zero);
    EXPECT_EQ(GetDataLength(c.b, max), c.top);
  }
}

}  // namespace
}  // namespace tarvok::transport::ssr::protocol
