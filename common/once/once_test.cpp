/*
 * Checks that a guard runs its function once per arming, even when it is reset in mid-run, and
 * that copies of a computed value share one computation.
 */
#include "common/once/once.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tarvok::common::once {
namespace {

TEST(Once, ResetReArmsAfterTheRunningFunctionEnds) {
  Once o;
  int runs = 0;
  EXPECT_FALSE(o.Done());
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_TRUE(o.Done());
  EXPECT_EQ(runs, 1);

  o.Reset();
  EXPECT_FALSE(o.Done());
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    o.Do([&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++runs;
      finished = true;
    });
  });
  while (!inside) std::this_thread::yield();
  // The runner holds the guard's lock by now, so the flag is cleared only after the function has
  // ended and set it.
  o.Reset();  // waits for the function above
  EXPECT_TRUE(finished);
  EXPECT_FALSE(o.Done());
  runner.join();
  o.Do([&] { ++runs; });
  // The first Do, the thread's and the last one ran; the repeated Do did not.
  EXPECT_EQ(runs, 3);
}

TEST(Once, ValueIsComputedOnceAndShared) {
  std::atomic<int> calls{0};
  auto get = OnceValue([&] {
    ++calls;
    return std::string("pool");
  });
  auto copy = get;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(copy(), "pool"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(get(), "pool");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tarvok::common::once
