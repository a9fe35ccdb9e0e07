#include "lib/quic/ack_tracker.h"

#include <gtest/gtest.h>

namespace tarvok::lib::quic {
namespace {

constexpr Duration ms = kMillisecond;
const Time t0 = kSecond;

std::vector<std::pair<uint64_t, uint64_t>> Ranges(const AckTracker& t) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& r : t.Ranges()) out.emplace_back(r.smallest, r.largest);
  return out;
}

TEST(QuicAckTracker, MergesRangesInAnyArrivalOrder) {
  AckTracker t(false, 25 * ms);
  for (uint64_t pn : {5, 1, 2, 9, 3, 7, 8, 0}) {
    ASSERT_FALSE(t.Seen(pn));
    t.OnReceived(pn, true, t0);
    EXPECT_TRUE(t.Seen(pn));
  }
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(Ranges(t), (std::vector<P>{{7, 9}, {5, 5}, {0, 3}}));
  t.OnReceived(4, true, t0);
  t.OnReceived(6, true, t0);
  EXPECT_EQ(Ranges(t), (std::vector<P>{{0, 9}}));
  EXPECT_EQ(t.Largest(), 9);
}

TEST(QuicAckTracker, DeadlineFollowsTheRules) {
  // One in-order ack-eliciting packet waits for the maximum delay.
  AckTracker t(false, 25 * ms);
  t.OnReceived(0, true, t0);
  ASSERT_TRUE(t.AckDeadline());
  EXPECT_EQ(*t.AckDeadline(), t0 + 25 * ms);
  // The second one makes it immediate.
  t.OnReceived(1, true, t0 + 1 * ms);
  EXPECT_EQ(*t.AckDeadline(), t0);
  t.OnAckSent();
  EXPECT_FALSE(t.AckDeadline());
  // Non-eliciting packets never set a deadline.
  t.OnReceived(2, false, t0 + 2 * ms);
  EXPECT_FALSE(t.AckDeadline());
  // A packet after a gap is acknowledged at once.
  t.OnReceived(5, true, t0 + 3 * ms);
  EXPECT_EQ(*t.AckDeadline(), t0 + 3 * ms);
  EXPECT_EQ(t.AckDelay(t0 + 10 * ms), 7 * ms);

  AckTracker hs(true, 25 * ms);
  hs.OnReceived(0, true, t0);
  EXPECT_EQ(*hs.AckDeadline(), t0);
}

TEST(QuicAckTracker, KeepsBoundedRangesAndForgetsAcknowledgedOnes) {
  AckTracker t(false, 25 * ms);
  for (uint64_t pn = 0; pn < 1000; pn += 2) t.OnReceived(pn, false, t0);
  EXPECT_EQ(t.Ranges().size(), AckTracker::kMaxRanges);
  // What fell off counts as seen: a late copy is a duplicate.
  EXPECT_TRUE(t.Seen(1));
  EXPECT_FALSE(t.Seen(999));
  t.OnAckAcked(990);
  EXPECT_EQ(t.Ranges().size(), 4u);
  EXPECT_TRUE(t.Seen(989));
}

}  // namespace
}  // namespace tarvok::lib::quic
