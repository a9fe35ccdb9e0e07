/*
 * Checks the retry delay calculation on its own, then the failure limiter built on it. The Backoff
 * tests compare delays with exact values or, under jitter, with bounds. The SlowDown tests go
 * through DoOnce, which reports whether the wrapped operation ran, and hand it an already
 * cancelled context, so a call that has to wait fails where an unthrottled call still runs. State
 * builds up in one SlowDown across the calls of a test, so their order matters.
 */
#include "component/slowdown/backoff.h"

#include <gtest/gtest.h>

#include "lib/runtime/test_util.h"

namespace tarvok::component::slowdown {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace rt = lib::runtime;

// Without jitter the delay is min times factor to the power of attempt, capped at max. With the
// defaults, attempt 3 gives 100 ms * 8 = 800 ms, while attempt 10 would give 102.4 s and is cut to
// 10 s.
TEST(Backoff, ForAttemptTable) {
  struct Case {
    double factor;
    Nanos min, max;
    double attempt;
    Nanos want;
  } cases[] = {
      // All fields zero: 100 ms doubling up to 10 s.
      {0, Nanos(0), Nanos(0), 0, milliseconds(100)},
      {0, Nanos(0), Nanos(0), 3, milliseconds(800)},
      {0, Nanos(0), Nanos(0), 10, seconds(10)},
      // Min above Max: always Max.
      {2, seconds(2), seconds(1), 0, seconds(1)},
      {2, seconds(2), seconds(1), 5, seconds(1)},
      // A factor of 0 or less is 2; a factor of 1 stays at Min.
      {-1, milliseconds(10), seconds(1), 3, milliseconds(80)},
      {1, milliseconds(10), seconds(1), 50, milliseconds(10)},
      // Beyond 64-bit nanoseconds: Max rather than a wrapped value.
      {2, milliseconds(10), seconds(1), 1000, seconds(1)},
      {2, milliseconds(100), Nanos(INT64_MAX), 200, Nanos(INT64_MAX)},
  };
  for (const auto& c : cases) {
    Backoff b(c.factor, false, c.min, c.max);
    EXPECT_EQ(b.ForAttempt(c.attempt), c.want) << c.factor << " " << c.attempt;
  }
}

TEST(Backoff, JitterStaysBetweenMinAndTheDelay) {
  Backoff b(2, true, milliseconds(10), seconds(1));
  for (int i = 0; i < 200; ++i) {
    // At attempt 0 the delay equals Min, so jitter has no room and the result is exact.
    EXPECT_EQ(b.ForAttempt(0), milliseconds(10));
    // Attempt 2 without jitter is 10 ms * 4 = 40 ms, which is the upper bound here.
    auto d = b.ForAttempt(2);
    EXPECT_GE(d, milliseconds(10));
    EXPECT_LE(d, milliseconds(40));
    EXPECT_LE(b.ForAttempt(20), seconds(1));
  }
}

TEST(Backoff, DurationCountsAttempts) {
  Backoff b(2, false, milliseconds(10), seconds(1));
  EXPECT_EQ(b.Duration(), milliseconds(10));
  EXPECT_EQ(b.Duration(), milliseconds(20));
  EXPECT_EQ(b.Attempt(), 2);
  // Two Duration calls left the count at 2; this makes it 3, so the next delay is 10 ms * 8 = 80
  // ms.
  b.AddAttempt();
  EXPECT_EQ(b.Duration(), milliseconds(80));
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0);
  EXPECT_EQ(b.Duration(), milliseconds(10));
}

boost::asio::awaitable<Result<int>> Failing() { co_return rt::Fail("dial failed"); }
boost::asio::awaitable<Result<int>> Succeeding() { co_return 7; }

// Runs Do once and reports whether the operation ran.
boost::asio::awaitable<std::pair<bool, Result<int>>> DoOnce(std::shared_ptr<SlowDown> sd,
                                                            rt::Context ctx, bool succeed) {
  // Shared, because std::function may copy the lambda and each copy has to set the same flag.
  auto ran = std::make_shared<bool>(false);
  std::function<boost::asio::awaitable<Result<int>>()> op = [ran, succeed] {
    *ran = true;
    return succeed ? Succeeding() : Failing();
  };
  auto doing = Do<int>(sd, ctx, op);
  Result<int> r = co_await std::move(doing);
  co_return std::pair<bool, Result<int>>{*ran, std::move(r)};
}

TEST(SlowDown, DelaysOnlyAfterMoreThanTenFailures) {
  auto ex = rt::testing::SharedRuntime().Next();
  auto sd = New();
  // A cancelled context makes any wait fail at once, so it shows which calls
  // would have waited without measuring time.
  auto [cancelled, cancel] = rt::WithCancel(rt::Context());
  cancel();
  // Call 11 still runs at once because only 10 failures precede it; its own failure brings the
  // count to 11.
  for (int i = 1; i <= 11; ++i) {
    auto [ran, r] = rt::testing::RunOn(ex, DoOnce(sd, cancelled, false));
    EXPECT_TRUE(ran) << "call " << i << " runs at once";
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_EQ(sd->ErrTimes(), 11);
  auto [ran12, r12] = rt::testing::RunOn(ex, DoOnce(sd, cancelled, false));
  EXPECT_FALSE(ran12) << "call 12 waits first";
  ASSERT_FALSE(r12.has_value());
  // The error is the cancellation and not "dial failed", which confirms that the operation was
  // never started.
  EXPECT_TRUE(Is(r12.error(), rt::ErrCanceled()));
  EXPECT_EQ(sd->backoff().Attempt(), 1) << "the cut-short wait still counts";

  // A success (after a real, short wait) clears both counters.
  auto [ran_ok, ok] = rt::testing::RunOn(ex, DoOnce(sd, rt::Context(), true));
  EXPECT_TRUE(ran_ok);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(sd->ErrTimes(), 0);
  EXPECT_EQ(sd->backoff().Attempt(), 0);
  // The cancelled context would fail any wait, so running here proves that the success lifted the
  // throttling.
  auto [ran_again, r_again] = rt::testing::RunOn(ex, DoOnce(sd, cancelled, false));
  EXPECT_TRUE(ran_again);
}

TEST(SlowDown, WaitWithEndedContextFailsAtOnce) {
  auto ex = rt::testing::SharedRuntime().Next();
  SlowDown sd;
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  cancel();
  auto st = rt::testing::RunOn(ex, sd.Wait(ctx));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), rt::ErrCanceled()));
  EXPECT_EQ(sd.backoff().Attempt(), 1);
}

}  // namespace
}  // namespace tarvok::component::slowdown
