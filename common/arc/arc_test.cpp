/*
 * Tests the cache through its public calls and, by way of ArcPeer, through its private lists,
 * target and counters. Fixed sequences check where a key lands after a store or a request; a
 * randomised run then checks that the bookkeeping stays consistent after each step. ArcPeer reads
 * without taking the lock, so these tests stay on one thread.
 */
#include "common/arc/arc.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace tarvok::common::arc {

namespace detail {
struct ArcPeer {
  template <typename C>
  static int P(const C& c) {
    return c.p_;
  }
  // "t1", "b1", "t2", "b2" or "" for a key the cache does not know.
  template <typename C, typename K>
  static std::string Where(const C& c, const K& key) {
    auto it = c.cache_.find(key);
    if (it == c.cache_.end()) return "";
    // Indexed by the List enumerator, so the order here must follow kT1, kB1, kT2, kB2, kNone.
    static const char* names[] = {"t1", "b1", "t2", "b2", "none"};
    return names[it->second->ll];
  }
  template <typename C>
  static std::vector<int> Sizes(const C& c) {
    std::vector<int> s;
    for (const auto& l : c.lists_) s.push_back(static_cast<int>(l.size()));
    return s;
  }
  // Every invariant the algorithm keeps while the capacity stays fixed.
  template <typename C>
  static void CheckInvariants(const C& c) {
    const int t1 = c.Size(C::kT1), b1 = c.Size(C::kB1), t2 = c.Size(C::kT2), b2 = c.Size(C::kB2);
    EXPECT_LE(t1 + b1, c.c_);
    EXPECT_LE(t1 + t2, c.c_);
    EXPECT_LE(t1 + b1 + t2 + b2, 2 * c.c_);
    EXPECT_GE(c.p_, 0);
    EXPECT_LE(c.p_, c.c_);
    // Together with the walk below, equal totals prove that no entry is indexed without being on a
    // list, or listed twice.
    EXPECT_EQ(static_cast<size_t>(t1 + b1 + t2 + b2), c.cache_.size());
    int holding = 0;
    for (int id = 0; id < 4; ++id) {
      for (auto it = c.lists_[id].begin(); it != c.lists_[id].end(); ++it) {
        const auto* e = *it;
        auto found = c.cache_.find(e->key);
        ASSERT_NE(found, c.cache_.end());
        EXPECT_EQ(found->second.get(), e);
        EXPECT_EQ(static_cast<int>(e->ll), id);
        // SetMru erases through this stored iterator, so it must point at the entry's own element.
        EXPECT_TRUE(e->el == it);
        EXPECT_EQ(e->ghost, !e->value.has_value());
        // t2 gets no such check: a request for a ghost moves it there still empty, and it stays a
        // ghost until the next store.
        if (id == C::kT1) {
          EXPECT_FALSE(e->ghost);
        }
        if (id == C::kB1 || id == C::kB2) {
          EXPECT_TRUE(e->ghost);
        }
        holding += !e->ghost;
      }
    }
    EXPECT_EQ(c.len_, holding);
    EXPECT_GE(c.len_, 0);
  }
};
}  // namespace detail

namespace {

using detail::ArcPeer;
using Cache = ARC<std::string, int>;

const TimePoint kExp = TimePoint(std::chrono::seconds(1'700'000'000));

// With c = 1 the second store finds t1 + b1 == c and t1 full, so DelLru drops a outright and
// leaves no ghost in b1.
TEST(ARC, CapacityOneForgetsTheOldEntryEntirely) {
  Cache c(WithSize(1));
  c.SetWithExpire("a", 1, kExp);
  c.SetWithExpire("b", 2, kExp);
  EXPECT_EQ(ArcPeer::Where(c, "a"), "");
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_EQ(ArcPeer::Sizes(c), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(c.Get("b"), 2);
  ArcPeer::CheckInvariants(c);
}

// The capacity-2 script: each step with where the keys are, p and Len.
TEST(ARC, CapacityTwoScript) {
  // Requesting b while it is in b1 (length 1, b2 empty) raises p from 0 to 1. t1 then holds 1
  // entry, no more than p, so Replace demotes a from t2. b moves to t2 without a value, so Len
  // drops to 1 until b is stored again.
  Cache c(WithSize(2));
  struct Step {
    const char* what;
    std::function<void()> run;
    int p, len;
    std::vector<std::pair<std::string, std::string>> where;
  } steps[] = {
      {"store a", [&] { c.SetWithExpire("a", 1, kExp); }, 0, 1, {{"a", "t1"}}},
      {"store b", [&] { c.SetWithExpire("b", 2, kExp); }, 0, 2, {{"a", "t1"}, {"b", "t1"}}},
      {"get a", [&] { EXPECT_EQ(c.Get("a"), 1); }, 0, 2, {{"a", "t2"}, {"b", "t1"}}},
      {"store c", [&] { c.SetWithExpire("c", 3, kExp); }, 0, 2,
       {{"a", "t2"}, {"b", "b1"}, {"c", "t1"}}},
      {"get b misses", [&] { EXPECT_FALSE(c.Get("b").has_value()); }, 1, 1,
       {{"a", "b2"}, {"b", "t2"}, {"c", "t1"}}},
      {"store b revives it", [&] { c.SetWithExpire("b", 20, kExp); }, 1, 2,
       {{"a", "b2"}, {"b", "t2"}, {"c", "t1"}}},
      {"get b", [&] { EXPECT_EQ(c.Get("b"), 20); }, 1, 2, {{"b", "t2"}, {"c", "t1"}}},
      {"store c again moves it to t2", [&] { c.SetWithExpire("c", 30, kExp); }, 1, 2,
       {{"b", "t2"}, {"c", "t2"}}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.run();
    EXPECT_EQ(ArcPeer::P(c), s.p);
    EXPECT_EQ(c.Len(), s.len);
    for (const auto& [key, list] : s.where) EXPECT_EQ(ArcPeer::Where(c, key), list) << key;
    ArcPeer::CheckInvariants(c);
  }
}

TEST(ARC, ExpiryIsReportedNotEnforced) {
  Cache c(WithSize(4));
  // 10.7 s after the epoch is floored to 10 s on storing.
  const TimePoint past = TimePoint(std::chrono::seconds(10)) + std::chrono::milliseconds(700);
  c.SetWithExpire("old", 7, past);
  auto got = c.GetWithExpire("old");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 7);
  EXPECT_EQ(got->second, TimePoint(std::chrono::seconds(10)));
  EXPECT_FALSE(c.GetWithExpire("missing").has_value());
}

TEST(ARC, ClearKeepsTheCapacity) {
  Cache c(WithSize(2));
  c.SetWithExpire("a", 1, kExp);
  c.SetWithExpire("b", 1, kExp);
  c.Get("a");
  c.SetWithExpire("c", 1, kExp);
  c.Get("b");  // raises p
  c.Clear();
  EXPECT_EQ(c.Len(), 0);
  EXPECT_EQ(ArcPeer::P(c), 0);
  for (const char* k : {"a", "b", "c"}) EXPECT_FALSE(c.Get(k).has_value());
  // From the third store on, t1 is full and its oldest key leaves, so 2 of the 5 remain.
  for (int i = 0; i < 5; ++i) c.SetWithExpire(std::to_string(i), i, kExp);
  EXPECT_EQ(c.Len(), 2);
  ArcPeer::CheckInvariants(c);
}

TEST(ARC, ZeroCapacityKeepsNothing) {
  // No option leaves size at 0, so the store returns before touching anything.
  Cache c;
  c.SetWithExpire("a", 1, kExp);
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_EQ(c.Len(), 0);
}

// Random requests and stores over a small key set for several capacities:
// the invariants hold after every step, p stays within [0, c] and Len within
// [0, c].
TEST(ARC, InvariantsHoldUnderRandomUse) {
  std::mt19937 rng(12345);
  for (int cap = 1; cap <= 6; ++cap) {
    for (int run = 0; run < 20; ++run) {
      ARC<int, int> c(WithSize(cap));
      // More keys than the 2 * cap the lists can track, so unknown keys keep turning up beside
      // residents and ghosts.
      const int keys = cap * 3;
      for (int step = 0; step < 400; ++step) {
        const int k = static_cast<int>(rng() % keys);
        if (rng() % 2 == 0) {
          if (auto v = c.Get(k)) {
            ASSERT_EQ(*v, k);
          }
        } else {
          c.SetWithExpire(k, k, kExp);
        }
        ArcPeer::CheckInvariants(c);
        ASSERT_LE(c.Len(), cap);
        // The expectations in CheckInvariants do not end the test, so stop here at the first bad
        // step and name it.
        if (::testing::Test::HasFailure()) {
          FAIL() << "cap " << cap << " run " << run << " step " << step;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvok::common::arc
