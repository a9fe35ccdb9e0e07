/*
 * Checks that seeded hashes repeat under one seed, change with the seed and spread over the bits a
 * hash table reads. Every test draws a fresh seed, so the expectations must hold for whatever seed
 * comes up, not for recorded hash values.
 */
#include "common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <bitset>
#include <set>
#include <string>

namespace tarvok::common::maphash {
namespace {

TEST(MapHash, SeedsAreNonZeroAndVary) {
  std::set<uint64_t> seeds;
  for (int i = 0; i < 64; ++i) {
    uint64_t s = MakeSeed();
    EXPECT_NE(s, 0u);
    seeds.insert(s);
  }
  EXPECT_EQ(seeds.size(), 64u);
}

TEST(MapHash, EqualKeysHashEquallyUnderOneSeed) {
  const uint64_t seed = MakeSeed();
  std::string a = "connection-1234";
  std::string_view b = "connection-1234";
  // Both types convert to std::string_view and take the byte path, so the type that holds the text
  // must not matter.
  EXPECT_EQ(Comparable(seed, a), Comparable(seed, b));
  EXPECT_EQ(Comparable(seed, uint32_t{7}), Comparable(seed, uint32_t{7}));
  EXPECT_NE(Comparable(seed, a), Comparable(seed, std::string("connection-1235")));
  EXPECT_NE(Comparable(seed, a), Comparable(seed ^ 1, a));
}

// The map takes its tag from the low 7 bits and its bucket from the bits above:
// sequential integers and similar strings must spread over both.
TEST(MapHash, LowAndHighBitsAreMixed) {
  const uint64_t seed = MakeSeed();
  std::bitset<128> int_tags, str_tags;
  std::bitset<64> int_buckets, str_buckets;
  for (uint64_t i = 0; i < 4096; ++i) {
    uint64_t h = Comparable(seed, i);
    int_tags.set(h & 0x7f);
    int_buckets.set((h >> 7) & 63);
    uint64_t s = Comparable(seed, "10.0.0." + std::to_string(i));
    str_tags.set(s & 0x7f);
    str_buckets.set((s >> 7) & 63);
  }
  // 4096 keys over 128 tags make about 32 per tag, so a well-mixed hash leaves none empty.
  EXPECT_TRUE(int_tags.all());
  EXPECT_TRUE(str_tags.all());
  EXPECT_TRUE(int_buckets.all());
  EXPECT_TRUE(str_buckets.all());
}

TEST(MapHash, EveryLengthUpToTwoWordsAffectsTheHash) {
  const uint64_t seed = MakeSeed();
  std::set<uint64_t> seen;
  std::string s;
  // The strings hold nothing but zero bytes, so only their length (0 to 17) can tell them apart.
  for (int n = 0; n <= 17; ++n) {
    EXPECT_TRUE(seen.insert(Comparable(seed, s)).second) << n;
    s.push_back('\0');
  }
}

}  // namespace
}  // namespace tarvok::common::maphash
