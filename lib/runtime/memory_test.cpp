#include "lib/runtime/memory.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarvok::lib::runtime {
namespace {

using namespace std::chrono_literals;
constexpr size_t kMiB = size_t{1} << 20;

// One look after another: slack seen, time since the start, whether a trim
// is due, and the slack a trim left when one was done.
struct Look {
  size_t slack;
  std::chrono::milliseconds at;
  bool due;
  size_t left = 0;
};

TEST(MemoryReturn, TrimsOnGrowthSinceTheLastTrimAndNotTooOften) {
  MemoryReturnPolicy policy{.period = 1s, .min_gap = 10s, .min_growth = 32 * kMiB};
  const std::vector<Look> looks = {
      {20 * kMiB, 0s, false},                // the program's own pages: nothing freed yet
      {40 * kMiB, 2s, true, 24 * kMiB},      // a burst ended: trim, 24 MiB could not go back
      {200 * kMiB, 4s, false},               // another burst, but the last trim is too recent
      {200 * kMiB, 12s, true, 30 * kMiB},    // the gap has passed
      {50 * kMiB, 30s, false},               // growth of 20 MiB over what the trim left
      {62 * kMiB, 40s, true, 30 * kMiB},     // 32 MiB over it
      {10 * kMiB, 60s, false},               // less than the baseline
  };
  MemoryReturnState state(policy);
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  for (const Look& l : looks) {
    SCOPED_TRACE(testing::Message() << "slack " << l.slack / kMiB << " MiB at " << l.at.count());
    EXPECT_EQ(state.Due(l.slack, start + l.at), l.due);
    if (l.due) state.Trimmed(l.left, start + l.at);
  }
}

}  // namespace
}  // namespace tarvok::lib::runtime
