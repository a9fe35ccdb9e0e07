/*
 * Checks the seeded hash against itself and SipHash24 against fixed vectors, then takes digests
 * through their text and binary forms. The seed is drawn anew in each process, so MapHash has no
 * fixed value to expect; the vectors go straight to SipHash24 with a known key.
 */
#include "common/utils/hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvok::common::utils {
namespace {

TEST(MapHash, StableWithinProcessAndSeeded) {
  EXPECT_EQ(MapHash("1.2.3.4:5"), MapHash("1.2.3.4:5"));
  EXPECT_NE(MapHash("1.2.3.4:5"), MapHash("1.2.3.4:6"));
  // The seed is random: the hash is not the unkeyed hash of the text.
  EXPECT_NE(MapHash(""), detail::SipHash24(0, 0, {}));
  uint64_t h = MapHash("flow");
  auto id = GlobalID("flow");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<uint8_t>(h >> (8 * i))) << i;
}

TEST(MapHash, SipHashReferenceVectors) {
  // Key 00..0f, message 00..n-1 (the reference implementation's vectors).
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<uint8_t> msg;
  EXPECT_EQ(detail::SipHash24(k0, k1, msg), 0x726fdb47dd0e0e31ULL);
  // Fifteen bytes take one full block and a seven-byte tail; the empty message above takes the
  // final word alone.
  for (uint8_t i = 0; i < 15; ++i) msg.push_back(i);
  EXPECT_EQ(detail::SipHash24(k0, k1, msg), 0xa129ca6149be45e5ULL);
}

TEST(HashType, TextAndBinaryForms) {
  HashType zero;
  EXPECT_EQ(zero.String(), std::string(32, '0'));
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(HashType::Len(), 16u);

  HashType empty = MakeHash(std::string_view());
  EXPECT_EQ(empty.String(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(empty.IsValid());
  EXPECT_EQ(MakeHash("abc").MarshalText(), "900150983cd24fb0d6963f7d28e17f72");

  HashType back;
  ASSERT_TRUE(back.UnmarshalText(empty.String()));
  EXPECT_TRUE(back.Equal(empty));
  ASSERT_TRUE(back.UnmarshalText("D41D8CD98F00B204E9800998ECF8427E"));
  EXPECT_TRUE(back.Equal(empty));

  struct Bad {
    std::string text, message;
  };
  // Lengths 31, 34 and 0 halve to 15, 17 and 0 instead of 16. 33 halves to 16 and fails on parity,
  // and the last text has 32 characters, so only its digit is wrong.
  const std::vector<Bad> bad = {
      {std::string(31, 'a'), "invalid hash length"},
      {std::string(34, 'a'), "invalid hash length"},
      {"", "invalid hash length"},
      {std::string(33, 'a'), "odd length hex string"},
      {std::string(31, 'a') + "g", "invalid byte: U+0067 'g'"},
  };
  for (const auto& b : bad) {
    // Starts from a nonzero digest, so a parser that cleared or partly wrote it before failing
    // would be caught.
    HashType h = empty;
    auto st = h.UnmarshalText(b.text);
    ASSERT_FALSE(st) << b.text;
    EXPECT_EQ(st.error().Message(), b.message) << b.text;
    EXPECT_TRUE(h.Equal(empty)) << "unchanged on error";
  }

  std::vector<uint8_t> fifteen(15, 1), sixteen(16, 2);
  HashType h = empty;
  auto st = h.UnmarshalBinary(fifteen);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid hash length");
  EXPECT_TRUE(h.Equal(empty));
  ASSERT_TRUE(h.UnmarshalBinary(sixteen));
  // Each byte keeps its leading zero: 0x02 prints as "02".
  EXPECT_EQ(h.String(), "02020202020202020202020202020202");
  auto bytes = h.MarshalBinary();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sixteen.begin()));
}

}  // namespace
}  // namespace tarvok::common::utils
