/*
 * Fills a DNS cache with numbered keys that expire an hour ahead and counts how many can still be
 * read back, so that a missing key means eviction or Clear and not age.
 */
#include "dns/cache.h"

#include <gtest/gtest.h>

namespace tarvok::dns {
namespace {

CacheValue Value() { return std::make_shared<const CachedReply>(); }

// Counts by reading, and a read makes its entry the most recent one, so a call also reorders the
// entries it finds.
int Held(DnsCache& c, int from, int to) {
  int held = 0;
  for (int i = from; i < to; ++i) held += c.GetWithExpire("k" + std::to_string(i)).has_value();
  return held;
}

TEST(DnsCacheSize, LargeCacheHoldsItsWholeSizeOfRecentEntries) {
  auto c = NewCache("", 4096, {});
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (int i = 0; i < 10000; ++i) c->SetWithExpire("k" + std::to_string(i), Value(), expires);
  // However the keys fall, no more than the configured total stays, and all
  // of the newest do.
  EXPECT_EQ(Held(*c, 9000, 10000), 1000);
  EXPECT_EQ(Held(*c, 0, 10000), 4096);
  c->Clear();
  EXPECT_EQ(Held(*c, 0, 10000), 0);
}

TEST(DnsCacheSize, SmallCacheEvictsInExactRecencyOrder) {
  for (int size : {10, 300}) {
    SCOPED_TRACE(size);
    auto c = NewCache("", size, {});
    const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
    for (int i = 0; i < size; ++i) c->SetWithExpire("k" + std::to_string(i), Value(), expires);
    ASSERT_TRUE(c->GetWithExpire("k0"));  // now the most recent
    c->SetWithExpire("new", Value(), expires);
    EXPECT_TRUE(c->GetWithExpire("k0"));
    EXPECT_FALSE(c->GetWithExpire("k1"));
    // The new key pushed out k1 alone, so with size 10 nine of the old keys remain.
    EXPECT_EQ(Held(*c, 0, size), size - 1);
  }
}

}  // namespace
}  // namespace tarvok::dns
