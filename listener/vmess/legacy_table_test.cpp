#include "listener/vmess/legacy_table.h"

#include <gtest/gtest.h>

namespace tarvok::listener::vmess {
namespace {

namespace vm = lib::vmess;

vm::Uuid Id(uint8_t n) {
  vm::Uuid id{};
  id.fill(n);
  return id;
}

// Users 0 and 2 have legacy ids (three and two), user 1 none.
std::vector<std::vector<vm::Uuid>> Users() { return {{Id(1), Id(2), Id(3)}, {}, {Id(7), Id(8)}}; }

std::optional<LegacyTable::Match> Lookup(const LegacyTable& t, const vm::Uuid& id, int64_t time) {
  return t.Find(vm::LegacyAuthHash(id, time));
}

// A window of 5 seconds each side and 2 ahead: 13 seconds of 5 ids. Each
// move hashes only the seconds that enter, whichever way the clock goes.
TEST(LegacyTable, MovesWithTheClockBySecondsEnteringAndLeaving) {
  LegacyTable t(5, 2);
  t.Reset(Users(), 1000);
  EXPECT_EQ(t.Seconds(), 13u);
  EXPECT_EQ(t.Entries(), 13u * 5);
  EXPECT_EQ(t.HashesMade(), 13u * 5);

  struct Step {
    int64_t now;
    uint64_t hashed;  // hashes this move makes
    int64_t first, last;
  } steps[] = {
      {1000, 0, 995, 1007},        // nothing moved
      {1003, 3 * 5, 998, 1010},    // three seconds enter, three leave
      {1013, 10 * 5, 1008, 1020},  // a late tick: ten at once
      {1010, 3 * 5, 1005, 1017},   // the clock stepped back
      {5000, 13 * 5, 4995, 5007},  // a jump past the window: filled anew
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    uint64_t before = t.HashesMade();
    t.Advance(s.now);
    EXPECT_EQ(t.HashesMade() - before, s.hashed);
    EXPECT_EQ(t.Seconds(), 13u);
    auto first = Lookup(t, Id(2), s.first);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->user, 0u);
    EXPECT_EQ(first->time, s.first);
    auto last = Lookup(t, Id(8), s.last);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->user, 2u);
    EXPECT_EQ(last->time, s.last);
    EXPECT_FALSE(Lookup(t, Id(2), s.first - 1));
    EXPECT_FALSE(Lookup(t, Id(8), s.last + 1));
    EXPECT_FALSE(Lookup(t, Id(9), s.now)) << "not a user's id";
  }

  // New users replace the old ones whole.
  t.Reset({{Id(9)}}, 5000);
  EXPECT_FALSE(Lookup(t, Id(2), 5000));
  ASSERT_TRUE(Lookup(t, Id(9), 5000));
  EXPECT_EQ(Lookup(t, Id(9), 5000)->user, 0u);
  t.Reset({}, 5000);
  EXPECT_EQ(t.Entries(), 0u);
}

// The largest alterId peers use: its last alternate id is found like the
// first.
TEST(LegacyTable, EveryAlternateIdOfTheLargestCount) {
  const vm::Uuid primary = vm::UserId("27848739-7e62-4138-9fd3-098a63964b6b");
  std::vector<vm::Uuid> ids = vm::AlterIds(primary, 65535);
  ids.insert(ids.begin(), primary);
  LegacyTable t(1, 0);
  t.Reset({{}, ids}, 2000);
  EXPECT_EQ(t.Entries(), 3u * 65536);
  for (size_t i : {size_t(0), size_t(1), size_t(65535)}) {
    auto m = Lookup(t, ids[i], 2001);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->user, 1u);
    EXPECT_EQ(m->time, 2001);
  }
}

}  // namespace
}  // namespace tarvok::listener::vmess
