#include "lib/vmess/replay.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace tarvok::lib::vmess {
namespace {

std::array<uint8_t, 16> Id(uint32_t n) {
  std::array<uint8_t, 16> id{};
  for (int i = 0; i < 4; ++i) id[i] = uint8_t(n >> (8 * i));
  return id;
}

TEST(ReplaySet, SecondSightingIsRefusedUntilTheWindowHasPassed) {
  ReplaySet set;
  const int64_t t = 1'700'000'000;
  struct Step {
    uint32_t id;
    int64_t id_time, now;
    bool admitted;
  } steps[] = {
      {1, t, t, true},
      {1, t, t + 5, false},                        // a replay
      {2, t, t + 5, true},                         // a fresh id
      {1, t, t + kTimeWindowSeconds, false},       // still inside the window
      {1, t, t + kTimeWindowSeconds + 2, true},    // forgotten: the window refuses it now
  };
  for (const auto& s : steps) {
    EXPECT_EQ(set.Admit(Id(s.id), s.id_time, s.now), s.admitted) << s.id << " at " << s.now - t;
  }
  EXPECT_TRUE(WithinWindow(t, t + kTimeWindowSeconds));
  EXPECT_FALSE(WithinWindow(t, t + kTimeWindowSeconds + 1));
  EXPECT_FALSE(WithinWindow(t + kTimeWindowSeconds + 1, t));
}

// Exact memory: thousands of fresh ids from many threads at once are all
// admitted, and each one only once.
TEST(ReplaySet, FreshIdsUnderConcurrencyAreNeverRefused) {
  ReplaySet set;
  constexpr int kThreads = 8, kEach = 5000;
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        // Every id twice: once fresh, once replayed.
        const uint32_t n = uint32_t(k * kEach + i);
        (set.Admit(Id(n), 1000, 1000) ? admitted : refused)++;
        (set.Admit(Id(n), 1000, 1000) ? admitted : refused)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kThreads * kEach);
  EXPECT_EQ(refused.load(), kThreads * kEach);
  EXPECT_EQ(set.Size(), size_t(kThreads * kEach));
}

}  // namespace
}  // namespace tarvok::lib::vmess
