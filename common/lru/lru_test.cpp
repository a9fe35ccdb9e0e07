#include "common/lru/lru.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvok::common::lru {
namespace {

using std::chrono::seconds;

constexpr int64_t kT = 1'700'000'000;  // "second T" of the cases below

// A wall clock the test sets by hand, in whole seconds.
class FakeClock {
 public:
  Clock clock() const {
    return [now = now_] { return TimePoint(seconds(*now)); };
  }
  void Set(int64_t s) { *now_ = s; }

 private:
  std::shared_ptr<int64_t> now_ = std::make_shared<int64_t>(kT);
};

TimePoint At(int64_t s) { return TimePoint(seconds(s)); }

TEST(LruCache, WithoutOptionsKeepsEverythingForever) {
  FakeClock clk;
  LruCache<int, int> c(WithClock(clk.clock()));
  for (int i = 0; i < 1000; ++i) c.Set(i, i);
  clk.Set(kT + int64_t{100} * 365 * 86400);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.Get(i), i);
  auto [v, expires] = *c.GetWithExpire(7);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(expires, TimePoint{});  // the Unix epoch: stored without an age
}

// One entry stored by Set at second T into a cache with a maximum age of 10,
// then looked up at second T + offset.
TEST(LruCache, AgeBoundaryTable) {
  struct Case {
    const char* name;
    bool stale;
    bool update_age_on_get;
    int64_t offset;
    bool hit;
    bool exists_after;
  } cases[] = {
      {"fresh", false, false, 0, true, true},
      {"last live second", false, false, 9, true, true},
      {"expires at T+10", false, false, 10, false, false},
      {"long expired", false, false, 1000, false, false},
      {"stale return at T+10", true, false, 10, true, true},
      {"stale return much later", true, false, 1000, true, true},
      {"update-age does not revive", false, true, 10, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clk;
    auto c = tc.update_age_on_get
                 ? New<std::string, int>(WithAge(10), WithStale(tc.stale), WithUpdateAgeOnGet(),
                                         WithClock(clk.clock()))
                 : New<std::string, int>(WithAge(10), WithStale(tc.stale), WithClock(clk.clock()));
    c->Set("k", 1);
    clk.Set(kT + tc.offset);
    auto got = c->GetWithExpire("k");
    EXPECT_EQ(got.has_value(), tc.hit);
    if (got) {
      // Stale or fresh, the caller sees the expiry the entry was stored with.
      EXPECT_EQ(got->second, At(tc.update_age_on_get ? kT + tc.offset + 10 : kT + 10));
    }
    EXPECT_EQ(c->Exist("k"), tc.exists_after);
  }
}

TEST(LruCache, UpdateAgeOnGetKeepsAnEntryLookedUpEveryFiveSeconds) {
  FakeClock clk;
  LruCache<int, int> c(WithAge(10), WithUpdateAgeOnGet(), WithClock(clk.clock()));
  c.Set(1, 1);
  for (int64_t t = kT + 5; t <= kT + 100; t += 5) {
    clk.Set(t);
    ASSERT_EQ(c.Get(1), 1) << t - kT;
  }
  clk.Set(kT + 110);
  EXPECT_FALSE(c.Get(1).has_value());
}

TEST(LruCache, ExistIsTrueForAnExpiredEntryUntilALookupRemovesIt) {
  FakeClock clk;
  LruCache<int, int> c(WithAge(10), WithClock(clk.clock()));
  c.Set(1, 1);
  clk.Set(kT + 20);
  EXPECT_TRUE(c.Exist(1));
  EXPECT_FALSE(c.Get(1).has_value());
  EXPECT_FALSE(c.Exist(1));
}

TEST(LruCache, ExpiryGivenToSetWithExpire) {
  FakeClock clk;
  // Without a maximum age the expiry is only stored and reported back.
  LruCache<int, int> no_age(WithClock(clk.clock()));
  no_age.SetWithExpire(1, 1, At(kT - 100));
  EXPECT_EQ(no_age.GetWithExpire(1)->second, At(kT - 100));

  // With one, a past expiry is swept by the same store when everything in
  // front of it has expired too...
  LruCache<int, int> swept(WithAge(10), WithClock(clk.clock()));
  swept.SetWithExpire(1, 1, At(kT - 1));
  EXPECT_FALSE(swept.Exist(1));

  // ...and otherwise waits behind a live entry until it is looked up.
  LruCache<int, int> behind(WithAge(10), WithClock(clk.clock()));
  behind.Set(0, 0);
  behind.SetWithExpire(1, 1, At(kT - 1));
  EXPECT_TRUE(behind.Exist(1));
  EXPECT_FALSE(behind.Get(1).has_value());
  EXPECT_FALSE(behind.Exist(1));
  EXPECT_EQ(behind.Get(0), 0);

  // Sub-second parts are dropped.
  behind.SetWithExpire(2, 2, At(kT + 30) + std::chrono::milliseconds(900));
  EXPECT_EQ(behind.GetWithExpire(2)->second, At(kT + 30));
}

TEST(LruCache, SweepStopsAtTheFirstLiveEntry) {
  FakeClock clk;
  LruCache<int, int> c(WithAge(10), WithClock(clk.clock()));
  c.Set(1, 1);
  clk.Set(kT + 5);
  c.Set(2, 2);
  clk.Set(kT + 12);  // 1 expired, 2 not
  c.Set(3, 3);       // the sweep after this store removes 1 only
  EXPECT_FALSE(c.Exist(1));
  EXPECT_TRUE(c.Exist(2));
}

TEST(LruCache, SizeBoundEvictsTheLeastRecentlyUsed) {
  LruCache<std::string, int> plain(WithSize(2));
  plain.Set("a", 1);
  plain.Set("b", 2);
  plain.Set("c", 3);
  EXPECT_FALSE(plain.Exist("a"));
  EXPECT_TRUE(plain.Exist("b"));
  EXPECT_TRUE(plain.Exist("c"));

  LruCache<std::string, int> touched(WithSize(2));
  touched.Set("a", 1);
  touched.Set("b", 2);
  EXPECT_EQ(touched.Get("a"), 1);
  touched.Set("c", 3);
  EXPECT_TRUE(touched.Exist("a"));
  EXPECT_FALSE(touched.Exist("b"));
  EXPECT_TRUE(touched.Exist("c"));
}

TEST(LruCache, CloneCopiesEntriesInOrderAndStaysIndependent) {
  FakeClock clk;
  LruCache<std::string, std::string> src(WithAge(60), WithClock(clk.clock()));
  src.Set("a", "1");
  src.Set("b", "2");
  src.Set("c", "3");
  LruCache<std::string, std::string> dst(WithSize(2), WithClock(clk.clock()));
  dst.Set("old", "x");
  src.CloneTo(dst);

  // The target dropped its own entry and holds all three, beyond its bound.
  EXPECT_FALSE(dst.Exist("old"));
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(dst.Exist(k)) << k;

  // Updates through either cache stay in that cache.
  src.Set("a", "changed");
  dst.SetWithExpire("b", "target", At(kT + 5));
  EXPECT_EQ(dst.Get("a"), "1");
  EXPECT_EQ(src.Get("b"), "2");
  EXPECT_EQ(src.GetWithExpire("b")->second, At(kT + 60));

  // Storing existing keys never evicts, even over the bound.
  dst.Set("c", "3'");
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(dst.Exist(k)) << k;
  // Each insertion removes one entry from the front. The order was copied
  // (a, b, c) and then changed in the target only: b stored, a looked up, c
  // stored, so the front is b, then a.
  dst.Set("d", "4");
  EXPECT_FALSE(dst.Exist("b"));
  EXPECT_TRUE(dst.Exist("a"));
  dst.Set("e", "5");
  EXPECT_FALSE(dst.Exist("a"));
  EXPECT_TRUE(dst.Exist("c"));
  EXPECT_TRUE(dst.Exist("d"));
  EXPECT_TRUE(dst.Exist("e"));
  // The source kept its three entries.
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(src.Exist(k)) << k;

  src.CloneTo(src);  // no-op, no deadlock
  EXPECT_EQ(src.Get("a"), "changed");
}

TEST(LruCache, ComputeAndGetOrStore) {
  FakeClock clk;
  LruCache<int, int> c(WithAge(10), WithClock(clk.clock()));
  auto del = [](const int&, bool) { return std::pair<int, bool>(0, true); };
  EXPECT_FALSE(c.Compute(1, del).has_value());
  EXPECT_FALSE(c.Exist(1));

  auto bump = [](const int& old, bool found) { return std::pair<int, bool>(found ? old + 1 : 1, false); };
  EXPECT_EQ(c.Compute(1, bump), 1);
  clk.Set(kT + 8);
  EXPECT_EQ(c.Compute(1, bump), 2);
  EXPECT_EQ(c.GetWithExpire(1)->second, At(kT + 18));  // stored with a fresh age
  EXPECT_FALSE(c.Compute(1, del).has_value());
  EXPECT_FALSE(c.Exist(1));

  int made = 0;
  auto make = [&] { return ++made * 100; };
  EXPECT_EQ(c.GetOrStore(5, make), std::make_pair(100, false));
  EXPECT_EQ(c.GetOrStore(5, make), std::make_pair(100, true));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(c.Get(5), 100);
}

TEST(LruCache, EvictCallbackPaths) {
  FakeClock clk;
  std::vector<std::string> evicted;
  LruCache<std::string, int> c(WithAge(10), WithSize(3), WithClock(clk.clock()),
                               WithEvict([&](const std::string& k, const int&) { evicted.push_back(k); }));
  c.Set("a", 1);
  c.Set("a", 2);  // overwrite: no callback
  c.Set("b", 1);
  c.Set("c", 1);
  c.Set("d", 1);  // size bound: a
  c.Delete("b");
  c.Compute("c", [](const int&, bool) { return std::pair<int, bool>(0, true); });
  clk.Set(kT + 10);
  EXPECT_FALSE(c.Get("d").has_value());  // expired on lookup
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b", "c", "d"}));

  c.Set("x", 1);
  c.Clear();  // no callback
  LruCache<std::string, int> other;
  other.Set("y", 1);
  other.CloneTo(c);  // dropping the target's entries: no callback
  EXPECT_EQ(evicted.size(), 4u);
}

TEST(LruCache, DeleteAndClearOnAnEmptyCache) {
  LruCache<int, int> c;
  c.Delete(1);
  c.Clear();
  EXPECT_FALSE(c.Exist(1));
  c.Set(1, 1);
  c.Clear();
  EXPECT_FALSE(c.Get(1).has_value());
}

}  // namespace
}  // namespace tarvok::common::lru
