/*
 * Tests that a batch never runs more tasks at once than its limit allows, and that a failed task
 * is recorded and cancels the context without dropping the others. RunBatch starts tasks that
 * count themselves in a shared Gauge and then wait on one gate, so the number running can be read
 * while the started ones are held. It then opens the gate, waits for the batch through BatchPeer
 * and hands back a Run for the tests to check.
 */
#include "common/batch/batch.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/test_util.h"

namespace tarvok::common::batch {

// Reads a batch's state_ directly, so a test can look at results and error separately. Both
// getters copy under mux, and the copy is made before the lock is released.
template <typename T>
struct BatchPeer {
  static boost::asio::awaitable<void> Wait(const Batch<T>& b) {
    auto all_done = b.state_->wg.Wait();
    co_await std::move(all_done);
  }
  static std::unordered_map<std::string, Result<T>> Results(const Batch<T>& b) {
    std::lock_guard lock(b.state_->mux);
    return b.state_->result;
  }
  static std::optional<Error> Err(const Batch<T>& b) {
    std::lock_guard lock(b.state_->mux);
    return b.state_->err;
  }
};

namespace {

namespace asio = boost::asio;
using lib::runtime::Event;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using Peer = BatchPeer<int>;
using R = lib::runtime::Result<int>;

asio::awaitable<void> Yield() {
  auto ex = co_await asio::this_coro::executor;
  auto turn = asio::post(ex, asio::use_awaitable);
  co_await std::move(turn);
}

struct Gauge {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
};

// Runs while counted in gauge, until gate is set; fails for odd values when
// fail_odd is set.
asio::awaitable<R> Work(Gauge* g, Event gate, int v, bool fail_odd) {
  int now = ++g->running;
  int peak = g->peak.load();
  // Raises peak to now unless another task has already recorded as much. A failed exchange reloads
  // peak, so the loop compares against the newest value.
  while (now > peak && !g->peak.compare_exchange_weak(peak, now)) {
  }
  auto waiting = gate.Wait();
  co_await std::move(waiting);
  --g->running;
  if (fail_odd && v % 2 == 1) co_return lib::runtime::Fail(fmt::format("task {} failed", v));
  co_return v * 10;
}

struct Run {
  int running_before_gate = 0;
  int peak = 0;
  std::unordered_map<std::string, Result<int>> results;
  std::optional<Error> err;
  bool ctx_cancelled = false;
};

asio::awaitable<Run> RunBatch(std::vector<Option> options, int tasks, bool fail_odd,
                              int want_running) {
  auto [b, ctx] = Batch<int>::New(Context(), std::move(options));
  // Tasks hold a pointer to gauge, so this coroutine must not finish before they do; the Wait
  // below ensures that.
  Gauge gauge;
  Event gate;
  for (int i = 0; i < tasks; ++i) {
    b.Go(fmt::format("t{}", i), [&gauge, gate, i, fail_odd] { return Work(&gauge, gate, i, fail_odd); });
  }
  // Bounded, so a batch that starts too few tasks ends in a failed expectation instead of a hang.
  for (int i = 0; i < 200 && gauge.running < want_running; ++i) {
    auto yield = Yield();
    co_await std::move(yield);
  }
  for (int i = 0; i < 20; ++i) {  // room for any task beyond the limit to start
    auto yield = Yield();
    co_await std::move(yield);
  }

  Run out;
  out.running_before_gate = gauge.running;
  gate.Set();
  auto waiting = Peer::Wait(b);
  co_await std::move(waiting);
  // Read after the wait, so it also covers tasks that started once the gate opened: with limit 2
  // and five tasks, three start late and peak must still be 2.
  out.peak = gauge.peak;
  out.results = Peer::Results(b);
  out.err = Peer::Err(b);
  out.ctx_cancelled = static_cast<bool>(ctx.Err());
  co_return out;
}

TEST(Batch, NeverMoreThanItsLimitAtOnce) {
  struct Case {
    const char* name;
    std::vector<Option> options;
    int want_running;
  };
  const std::vector<Case> cases = {
      {"limit 2", {WithConcurrencyNum(2)}, 2},
      {"limit 1", {WithConcurrencyNum(1)}, 1},
      {"no limit", {}, 5},
      {"a later option wins", {WithConcurrencyNum(1), WithConcurrencyNum(3)}, 3},
      {"zero means no limit", {WithConcurrencyNum(0)}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunOn(SharedRuntime().Next(), RunBatch(c.options, 5, false, c.want_running));
    EXPECT_EQ(out.running_before_gate, c.want_running);
    EXPECT_EQ(out.peak, c.want_running);
    ASSERT_EQ(out.results.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      const auto& r = out.results.at(fmt::format("t{}", i));
      EXPECT_EQ(r.value, i * 10);
      EXPECT_FALSE(r.err);
    }
    EXPECT_FALSE(out.err);
    EXPECT_FALSE(out.ctx_cancelled);
  }
}

TEST(Batch, FirstFailureIsKeptAndCancelsTheContext) {
  // With a limit of one, tasks run in the order they were started.
  auto out = RunOn(SharedRuntime().Next(), RunBatch({WithConcurrencyNum(1)}, 4, true, 1));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->key, "t1");
  EXPECT_EQ(out.err->err.Message(), "task 1 failed");
  EXPECT_TRUE(out.ctx_cancelled);
  // A failure doesn't stop the rest: t2 and t3 still run after t1 has failed, and t3's later error
  // does not replace t1's.
  ASSERT_EQ(out.results.size(), 4u);
  EXPECT_EQ(out.results.at("t1").err.Message(), "task 1 failed");
  EXPECT_EQ(out.results.at("t3").err.Message(), "task 3 failed");
  EXPECT_EQ(out.results.at("t2").value, 20);
}

}  // namespace
}  // namespace tarvok::common::batch
