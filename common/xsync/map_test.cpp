#include "common/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/xsync/map_test_peer.h"
#include "lib/netip/netip.h"

namespace tarvok::common::xsync {


namespace {

using detail::MapPeer;

// Ignores the seed: key k lands in root bucket (k >> 7) & mask with tag k & 0x7f,
// so tests can place keys exactly.
struct PlacingHash {
  uint64_t operator()(uint64_t, uint64_t key) const { return key; }
};
using PlacedMap = Map<uint64_t, int, PlacingHash>;

uint64_t KeyIn(uint64_t bucket, uint64_t n) { return (bucket << 7) | (n & 0x7f) | ((n >> 7) << 40); }

TEST(Map, NeverUsedMapIsEmptyAndBuildsItsFirstTableOnUse) {
  Map<std::string, int> m;
  EXPECT_EQ(MapPeer::TableLen(m), 0);
  EXPECT_FALSE(m.Load("x").has_value());
  EXPECT_EQ(MapPeer::TableLen(m), 32);
  Map<std::string, int> n;
  EXPECT_EQ(n.Size(), 0);
  EXPECT_EQ(MapPeer::TableLen(n), 32);
}

TEST(Map, StoreLoadAndReplace) {
  Map<std::string, std::string> m;
  m.Store("a", "1");
  m.Store(std::string("b"), "2");
  EXPECT_EQ(m.Load("a"), "1");
  m.Store("a", "3");
  EXPECT_EQ(m.Load(std::string("a")), "3");  // text keys are equal by content
  EXPECT_EQ(m.Size(), 2);
  EXPECT_FALSE(m.Load("c").has_value());
}

TEST(Map, LoadOrStoreVariantsCallTheFunctionOnlyForAbsentKeys) {
  Map<int, std::string> m;
  int calls = 0;
  auto make = [&] {
    ++calls;
    return std::string("made");
  };
  EXPECT_EQ(m.LoadOrStoreFn(1, make), std::make_pair(std::string("made"), false));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.LoadOrStoreFn(1, make), std::make_pair(std::string("made"), true));
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(m.LoadOrStore(2, "first"), std::make_pair(std::string("first"), false));
  EXPECT_EQ(m.LoadOrStore(2, "second"), std::make_pair(std::string("first"), true));
  EXPECT_EQ(m.Load(2), "first");
  EXPECT_EQ(m.Size(), 2);
}

TEST(Map, DeleteAndLoadAndDelete) {
  Map<int, int> m;
  EXPECT_FALSE(m.LoadAndDelete(5).has_value());
  m.Delete(5);
  EXPECT_EQ(m.Size(), 0);
  m.Store(5, 50);
  m.Store(6, 60);
  EXPECT_EQ(m.LoadAndDelete(5), 50);
  EXPECT_FALSE(m.Load(5).has_value());
  m.Delete(6);
  m.Delete(6);
  EXPECT_EQ(m.Size(), 0);
}

TEST(Map, HundredTwentyEntriesNeverGrowTheFirstTable) {
  Map<int, int> spread;
  for (int i = 0; i < 120; ++i) spread.Store(i, i);
  EXPECT_EQ(MapPeer::TableLen(spread), 32);
  EXPECT_EQ(MapPeer::Growths(spread), 0);

  // Worst case: every key in one chain, which then takes 24 overflow buckets.
  PlacedMap one_chain;
  for (uint64_t i = 0; i < 120; ++i) one_chain.Store(KeyIn(0, i), 1);
  EXPECT_EQ(MapPeer::TableLen(one_chain), 32);
  EXPECT_EQ(MapPeer::ChainLength(one_chain, 0), 24);
}

TEST(Map, InsertIntoAFullChainAboveTheThresholdDoublesTheTable) {
  PlacedMap m;
  // 125 keys fill 25 buckets of one chain; the 121st..125th still found room.
  for (uint64_t i = 0; i < 125; ++i) m.Store(KeyIn(0, i), static_cast<int>(i));
  EXPECT_EQ(MapPeer::TableLen(m), 32);
  EXPECT_EQ(MapPeer::Growths(m), 0);
  // The chain is full and 125 > 120 entries are held: grow, then insert.
  m.Store(KeyIn(0, 125), 125);
  EXPECT_EQ(MapPeer::TableLen(m), 64);
  EXPECT_EQ(MapPeer::Growths(m), 1);
  EXPECT_EQ(m.Size(), 126);
  for (uint64_t i = 0; i <= 125; ++i) EXPECT_EQ(m.Load(KeyIn(0, i)), static_cast<int>(i)) << i;
  EXPECT_EQ(MapPeer::SlotOf(m, 0, KeyIn(0, 125)).first, 25);
}

TEST(Map, ShrinksOnlyWhenADeleteEmptiesABucketOfANearlyEmptyMap) {
  PlacedMap m;
  for (uint64_t i = 0; i <= 125; ++i) m.Store(KeyIn(0, i), 1);
  ASSERT_EQ(MapPeer::TableLen(m), 64);
  // The grow copied keys 0..124 into 25 full buckets; 125 sits alone in the 26th.
  for (uint64_t i = 0; i <= 122; ++i) m.Delete(KeyIn(0, i));
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(MapPeer::TableLen(m), 64);
  m.Delete(KeyIn(0, 123));  // 2 left, but its bucket still holds 124
  EXPECT_EQ(MapPeer::TableLen(m), 64);
  m.Delete(KeyIn(0, 125));  // empties its bucket with 1 left
  EXPECT_EQ(MapPeer::TableLen(m), 32);
  EXPECT_EQ(MapPeer::Shrinks(m), 1);
  EXPECT_EQ(m.Load(KeyIn(0, 124)), 1);
  m.Delete(KeyIn(0, 124));  // the minimum table never shrinks
  EXPECT_EQ(MapPeer::TableLen(m), 32);
  EXPECT_EQ(MapPeer::Shrinks(m), 1);
}

TEST(Map, EmptiedOverflowBucketStaysAndIsRefilledFirst) {
  PlacedMap m;
  for (uint64_t i = 0; i < 10; ++i) m.Store(KeyIn(3, i), 1);
  ASSERT_EQ(MapPeer::ChainLength(m, 3), 2);
  for (uint64_t i = 5; i < 10; ++i) m.Delete(KeyIn(3, i));
  EXPECT_EQ(MapPeer::ChainLength(m, 3), 2);
  m.Store(KeyIn(3, 20), 2);
  EXPECT_EQ(MapPeer::SlotOf(m, 3, KeyIn(3, 20)), std::make_pair(1, 0));
  // A gap in the root bucket is taken before the overflow bucket.
  m.Delete(KeyIn(3, 2));
  m.Store(KeyIn(3, 21), 3);
  EXPECT_EQ(MapPeer::SlotOf(m, 3, KeyIn(3, 21)), std::make_pair(0, 2));
}

TEST(Map, SameTagDifferentKeysAreTold) {
  PlacedMap m;
  // Equal bucket and tag, different high bits: only the key comparison tells them apart.
  const uint64_t a = KeyIn(1, 5), b = a | (uint64_t{1} << 50);
  m.Store(a, 1);
  m.Store(b, 2);
  EXPECT_EQ(m.Load(a), 1);
  EXPECT_EQ(m.Load(b), 2);
  EXPECT_EQ(m.LoadAndDelete(a), 1);
  EXPECT_EQ(m.Load(b), 2);
}

TEST(Map, RangeStopsAndToleratesWritesFromTheVisitor) {
  Map<int, int> m;
  for (int i = 0; i < 500; ++i) m.Store(i, i * 2);

  int visits = 0;
  m.Range([&](const int&, const int&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);

  std::set<int> seen;
  m.Range([&](const int& k, const int& v) {
    EXPECT_TRUE(seen.insert(k).second) << "visited twice: " << k;
    if (k >= 1000) return true;  // stored by this visitor, seen when its chain came later
    EXPECT_EQ(v, k * 2);
    m.Delete(k);            // the entry being visited
    m.Store(k + 1000, 0);   // and a new key
    return true;
  });
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(seen.count(i)) << i;
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(m.Load(i).has_value());
  EXPECT_EQ(m.Load(1000), 0);
}

TEST(Map, AddressAndPortKeysDifferByZone) {
  using lib::netip::MustParseAddrPort;
  Map<lib::netip::AddrPort, int> m;
  m.Store(MustParseAddrPort("[fe80::1%eth0]:53"), 1);
  m.Store(MustParseAddrPort("[fe80::1%eth1]:53"), 2);
  m.Store(MustParseAddrPort("[fe80::1]:53"), 3);
  m.Store(MustParseAddrPort("[fe80::1%eth0]:53"), 4);
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(m.Load(MustParseAddrPort("[fe80::1%eth0]:53")), 4);
  EXPECT_EQ(m.Load(MustParseAddrPort("[fe80::1%eth1]:53")), 2);
  EXPECT_FALSE(m.Load(MustParseAddrPort("[fe80::1%eth1]:54")).has_value());
}

TEST(Map, ClearEmptiesAndKeepsWorking) {
  Map<std::string, int> m;
  for (int i = 0; i < 1000; ++i) m.Store(std::to_string(i), i);
  EXPECT_GT(MapPeer::TableLen(m), 32);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(MapPeer::TableLen(m), 32);
  EXPECT_FALSE(m.Load("1").has_value());
  m.Store("1", 1);
  EXPECT_EQ(m.Load("1"), 1);
}

// Counts live values, to show that every replaced, deleted, cleared and
// destroyed value is freed once (ASan reports a second free).
struct Counted {
  static inline std::atomic<int> live{0};
  explicit Counted(int v) : value(v) { live.fetch_add(1); }
  Counted(const Counted& o) : value(o.value) { live.fetch_add(1); }
  ~Counted() { live.fetch_sub(1); }
  int value;
};

TEST(Map, RemovedValuesAreFreedOnceAfterReclamation) {
  {
    Map<int, Counted> m;
    for (int i = 0; i < 2000; ++i) m.Store(i, Counted(i));  // grows several times
    for (int i = 0; i < 2000; i += 2) m.Store(i, Counted(-i));
    for (int i = 0; i < 1900; ++i) m.Delete(i);  // shrinks
    EXPECT_EQ(m.Load(1951)->value, 1951);
    EXPECT_EQ(m.Load(1950)->value, -1950);
    m.Clear();
    for (int i = 0; i < 10; ++i) m.Store(i, Counted(i));
  }
  detail::ReclaimNow();
  EXPECT_EQ(Counted::live.load(), 0);
  EXPECT_EQ(detail::PendingRetired(), 0u);
}

}  // namespace
}  // namespace tarvok::common::xsync
