/*
 * Pins the generator, the digests and the checksums to fixed values, checking the generator's
 * state as well as its output. A changed shift, byte order or seeding step shows here.
 */
#include "transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

namespace tarvok::transport::ssr::tools {
namespace {

TEST(XorShift128Plus, KnownSequences) {
  XorShift128Plus x;
  x.s = {1, 2};
  EXPECT_EQ(x.Next(), 0x800045u);
  EXPECT_EQ(x.s[0], 2u);
  EXPECT_EQ(x.s[1], 0x800043u);

  // Shifts and XORs of zero give zero, so an all-zero state never leaves it.
  XorShift128Plus zero;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zero.Next(), 0u);

  const uint8_t seed[16] = {};
  XorShift128Plus y;
  // 100 is 0x64, so the state is {0x64, 0} before the four discarded steps; the value checked last
  // is therefore the fifth.
  y.InitFromBinAndLength(seed, 100);
  EXPECT_EQ(y.s[0], 0x19000032064000u);
  EXPECT_EQ(y.s[1], 0x32401a64u);
  EXPECT_EQ(y.Next(), 0x32034165dcfu);

  // A short seed is zero-padded; words are little-endian.
  const uint8_t short_seed[9] = {1, 0, 0, 0, 0, 0, 0, 0, 2};
  XorShift128Plus z;
  z.InitFromBin(short_seed);
  EXPECT_EQ(z.s[0], 1u);
  EXPECT_EQ(z.s[1], 2u);
}

TEST(SsrTools, DigestsAndFiller) {
  // RFC 2202 test case 2.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  auto k = std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  auto d = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(HmacMD5(k, d)[0], 0x75);
  EXPECT_EQ(HmacMD5(k, d)[15], 0x38);
  EXPECT_EQ(HmacSHA1(k, d)[0], 0xef);
  EXPECT_EQ(HmacSHA1(k, d)[19], 0x79);
  EXPECT_EQ(MD5Sum({})[0], 0xd4);
  EXPECT_EQ(SHA1Sum({})[0], 0xda);
  const std::string check = "123456789";
  auto c = std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  EXPECT_EQ(Crc32(c), 0xCBF43926u);
  EXPECT_EQ(Adler32(c), 0x091E01DEu);
  // With no input the sums keep their starting values, a = 1 and b = 0.
  EXPECT_EQ(Adler32({}), 1u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(FastRandom(3), 3u);
  EXPECT_EQ(FastRandom(0), 0u);
  std::vector<uint8_t> buf = {9};
  AppendRandBytes(buf, 32);
  EXPECT_EQ(buf.size(), 33u);
  // The byte already in the buffer must survive, since filler is appended.
  EXPECT_EQ(buf[0], 9);
}

}  // namespace
}  // namespace tarvok::transport::ssr::tools
