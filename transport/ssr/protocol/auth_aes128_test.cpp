/*
 * Runs auth_aes128 in both hash variants with a random source that returns 0. One test checks how
 * a parameter text turns into a user id and key. The other writes an address and then a long
 * payload with one codec and reads the payload back with a second codec of the same protocol. The
 * first packet goes to a buffer of its own, so the reader is given data frames alone.
 */
#include "transport/ssr/protocol/auth_aes128.h"

#include <gtest/gtest.h>

#include "transport/ssr/tools/tools.h"

namespace tarvok::transport::ssr::protocol {
namespace {

uint64_t Zero(uint64_t) { return 0; }

Base KeyBase(std::string param) {
  Base b;
  b.Key = std::vector<uint8_t>(16, 0x42);
  b.Param = std::move(param);
  return b;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(AuthAES128, ProtocolParam) {
  struct Case {
    std::string param;
    bool sha1;
    std::array<uint8_t, 4> id;  // all 0xFF: random
    std::vector<uint8_t> key;
  };
  auto md5 = [](std::string_view s) {
    auto d = tools::MD5Sum(Bytes(s));
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  auto sha1 = [](std::string_view s) {
    auto d = tools::SHA1Sum(Bytes(s));
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  const std::vector<uint8_t> base_key(16, 0x42);
  const std::array<uint8_t, 4> random = {0xFF, 0xFF, 0xFF, 0xFF};
  // 1000 is 0x03E8, so its id bytes are E8 03 00 00. The key is the hash of the second piece, even
  // of an empty one, and a third piece is ignored. Without a number before a colon the proxy key
  // is used as it stands.
  const std::vector<Case> cases = {
      {"1000:", false, {0xE8, 0x03, 0, 0}, md5("")},
      {"5:k:extra", false, {5, 0, 0, 0}, md5("k")},
      {"5:k", true, {5, 0, 0, 0}, sha1("k")},
      {"12a:k", false, random, base_key},
      {"no colon", false, random, base_key},
      {"", false, random, base_key},
  };
  for (const auto& c : cases) {
    auto p = NewAuthAES128(KeyBase(c.param), c.sha1, &Zero);
    const auto& u = AuthAES128User(*p);
    EXPECT_EQ(u.key, c.key) << c.param;
    if (c.id != random) {
      EXPECT_EQ(u.id, c.id) << c.param;
    }
  }
}

TEST(AuthAES128, FramesRoundTripAndErrorsAreFinal) {
  for (bool sha1 : {false, true}) {
    Base base = KeyBase("7:user-key");
    base.Overhead = 9;
    auto p = NewAuthAES128(base, sha1, &Zero);
    auto writer = NewAuthAES128Codec(*p, std::vector<uint8_t>(16, 1));
    std::vector<uint8_t> first;
    const std::vector<uint8_t> addr = {1, 127, 0, 0, 1, 0, 80};
    ASSERT_TRUE(writer->Encode(first, addr));
    EXPECT_EQ(first.size(), 7u + 35);
    std::vector<uint8_t> payload(20000);
    // 13 is odd, so the pattern repeats only after 256 bytes and a shifted byte shows up in the
    // comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13);
    std::vector<uint8_t> wire;
    ASSERT_TRUE(writer->Encode(wire, payload));
    // Frame lengths are little-endian.
    const size_t first_len = wire[0] | (wire[1] << 8);
    EXPECT_GE(first_len, 8100u + 9);
    for (size_t piece : {size_t(1), size_t(3000), wire.size()}) {
      auto reader = NewAuthAES128Codec(*p, {});
      std::vector<uint8_t> src, dst;
      for (size_t at = 0; at < wire.size(); at += piece) {
        // In pieces of 1 or 3000 bytes a frame of over 8000 bytes spans several reads, so Decode
        // has to leave the unfinished part in src.
        src.insert(src.end(), wire.begin() + at, wire.begin() + std::min(wire.size(), at + piece));
        ASSERT_TRUE(reader->Decode(dst, src));
      }
      EXPECT_EQ(dst, payload) << sha1 << " " << piece;
    }
    // A write at the size limit carries no padding.
    std::vector<uint8_t> big;
    ASSERT_TRUE(writer->Encode(big, std::vector<uint8_t>(32768 - 9, 'b')));
    EXPECT_EQ(big[0] | (big[1] << 8), 8100 + 9);

    struct Case {
      size_t flip;
      std::string err;
    };
    // Byte 2 falls under the check of the frame's head and byte 6 under the checksum, so each flip
    // reaches a different error.
    for (const Case& c : {Case{2, "auth_aes128 decode data wrong mac"},
                          Case{6, "auth_aes128 decode data wrong checksum"}}) {
      auto reader = NewAuthAES128Codec(*p, {});
      std::vector<uint8_t> src = wire, dst;
      src[c.flip] ^= 1;
      auto st = reader->Decode(dst, src);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
      // Intact frames after the failure must still give the first error and deliver nothing.
      src = wire;
      auto later = reader->Decode(dst, src);
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().Message(), c.err);
      EXPECT_TRUE(dst.empty());
    }
  }
}

}  // namespace
}  // namespace tarvok::transport::ssr::protocol
