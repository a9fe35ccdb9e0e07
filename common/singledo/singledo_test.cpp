/*
 * Checks how Single shares, stores, expires and drops outcomes, without real waiting. Start queues
 * a Do on the fixture's io_context, Poll runs whatever is ready, and the caller's Slot then shows
 * whether it has finished. Operations built by Op count their runs and can block on an Event, so a
 * test can hold a run in flight while others join, reset or cancel it. Stored outcomes age only
 * when a test advances the fake clock.
 */
#include "common/singledo/singledo.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarvok::common::singledo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lib::runtime::Event;

// Time stands still unless a test moves it.
struct FakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;
  // Shared by all tests and not set back between them; only differences matter, since an outcome's
  // age is taken from the time it was stored.
  static inline std::atomic<int64_t> nanos{1'000'000'000};
  static time_point now() { return time_point(duration(nanos.load())); }
  static void Advance(std::chrono::nanoseconds d) { nanos += d.count(); }
};

using S = Single<int, FakeClock>;

// Drives every caller on one io_context run by the test thread, so "all
// callers are waiting" is simply "poll() returned".
class SingleTest : public ::testing::Test {
 protected:
  // Held by both the test and the completion handler; r means something only once done is true.
  struct Slot {
    bool done = false;
    DoResult<int> r;
  };
  // Starts one Do; its result lands in the returned slot.
  std::shared_ptr<Slot> Start(S& s, S::Fn fn) {
    auto slot = std::make_shared<Slot>();
    asio::co_spawn(ioc_, s.Do(std::move(fn)), [slot](std::exception_ptr e, DoResult<int> r) {
      // An exception from Do leaves the handler, and with it poll(), so it surfaces in the test
      // that called Poll.
      if (e) std::rethrow_exception(e);
      slot->r = std::move(r);
      slot->done = true;
    });
    return slot;
  }
  // Runs one Do into slot; cancelling this coroutine cancels the Do.
  static asio::awaitable<void> DoInto(std::shared_ptr<Slot> slot, S* s, S::Fn fn) {
    auto done = s->Do(std::move(fn));
    slot->r = co_await std::move(done);
    slot->done = true;
  }
  void Poll() {
    // A context that ran out of work is stopped, and poll() on it would return at once without
    // running newly spawned callers.
    ioc_.restart();
    ioc_.poll();
  }
  DoResult<int> Call(S& s, S::Fn fn) {
    auto slot = Start(s, std::move(fn));
    Poll();
    // One Poll is enough for an operation without a gate; a Do that joined a blocked run would
    // fail here.
    EXPECT_TRUE(slot->done);
    return slot->r;
  }

  // An operation that counts its runs, waits for `gate` (when given) and
  // returns `value`.
  S::Fn Op(int value, Event gate = Event(), bool gated = false) {
    return [this, value, gate, gated]() -> asio::awaitable<Result<int>> {
      return Body(&runs_, value, gate, gated);
    };
  }
  // Static, with its inputs taken by value, so the coroutine frame does not depend on the lambda
  // made by Op; only runs points outside, into the fixture.
  static asio::awaitable<Result<int>> Body(std::atomic<int>* runs, int value, Event gate,
                                           bool gated) {
    ++*runs;
    if (gated) {
      auto waiting = gate.Wait();
      // The status of the wait is dropped: a wait that ends with an error still goes on to return
      // value.
      co_await std::move(waiting);
    }
    if (value < 0) co_return lib::runtime::Fail("failed run");
    co_return value;
  }

  asio::io_context ioc_;
  std::atomic<int> runs_{0};
};

TEST_F(SingleTest, TenCallersShareOneRun) {
  S s(1s);
  Event gate;
  std::vector<std::shared_ptr<Slot>> slots;
  // The first caller becomes the runner and blocks on the gate; the other nine find its Call and
  // wait for it. Copies of an Event share one state, so the Set() below reaches the copy inside
  // the operation.
  for (int i = 0; i < 10; ++i) slots.push_back(Start(s, Op(42, gate, true)));
  Poll();
  EXPECT_EQ(runs_, 1);
  for (auto& sl : slots) EXPECT_FALSE(sl->done);
  gate.Set();
  Poll();
  int unshared = 0;
  for (auto& sl : slots) {
    ASSERT_TRUE(sl->done);
    ASSERT_TRUE(sl->r.val);
    EXPECT_EQ(*sl->r.val, 42);
    unshared += !sl->r.shared;
  }
  EXPECT_EQ(unshared, 1);
  EXPECT_EQ(runs_, 1);
}

TEST_F(SingleTest, OutcomeIsReusedForTheWaitPeriod) {
  struct Step {
    std::chrono::nanoseconds advance;  // before the call
    int value;                         // what a new run would return (<0: error)
    bool want_run;
    bool want_ok;
    int want_value;
  };
  struct Case {
    const char* name;
    std::chrono::nanoseconds wait;
    std::vector<Step> steps;
  };
  // In the first case the outcome 1 is stored at 0 ms. At 500 ms and 999 ms its age is below 1 s,
  // so 1 comes back; at 1000 ms the strict comparison fails and 4 is run. Reuse does not renew the
  // stored time, or the last step would still get 1.
  const std::vector<Case> cases = {
      {"reused within wait, rerun at exactly wait",
       1s,
       {{0s, 1, true, true, 1}, {500ms, 2, false, true, 1}, {499ms, 3, false, true, 1},
        {1ms, 4, true, true, 4}}},
      {"error reused like a value",
       1s,
       {{0s, -1, true, false, 0}, {999ms, 5, false, false, 0}, {1ms, 6, true, true, 6}}},
      {"wait of zero never reuses", 0s, {{0s, 1, true, true, 1}, {0s, 2, true, true, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S s(c.wait);
    for (const auto& step : c.steps) {
      FakeClock::Advance(step.advance);
      // runs_ goes on counting across steps and cases, so each step looks at the difference.
      int before = runs_;
      auto r = Call(s, Op(step.value));
      EXPECT_EQ(runs_ - before, step.want_run ? 1 : 0);
      EXPECT_EQ(r.shared, !step.want_run);
      ASSERT_EQ(r.val.has_value(), step.want_ok);
      if (step.want_ok) {
        EXPECT_EQ(*r.val, step.want_value);
      } else {
        EXPECT_EQ(r.val.error().Message(), "failed run");
      }
    }
  }
}

TEST_F(SingleTest, ResetAfterRunRunsAgainAtOnce) {
  S s(10s);
  EXPECT_EQ(*Call(s, Op(1)).val, 1);
  // The clock has not moved, so without this the outcome 1 would be served for another 10 s.
  s.Reset();
  auto r = Call(s, Op(2));
  EXPECT_FALSE(r.shared);
  EXPECT_EQ(*r.val, 2);
  EXPECT_EQ(runs_, 2);
}

TEST_F(SingleTest, ResetDuringRunLetsJoinersFinishAndStoresNothing) {
  S s(10s);
  Event first_gate, second_gate;
  auto a = Start(s, Op(1, first_gate, true));
  auto b = Start(s, Op(9, first_gate, true));  // joins a's run
  Poll();
  // Single lets go of a's Call, but a and b still hold it, so the first gate can complete both of
  // them.
  s.Reset();
  auto c = Start(s, Op(2, second_gate, true));  // a second run, overlapping the first
  Poll();
  EXPECT_EQ(runs_, 2);

  // When a finishes, the Call in flight is c's and not its own, so a neither clears it nor stores
  // the value 1.
  first_gate.Set();
  Poll();
  ASSERT_TRUE(a->done && b->done);
  EXPECT_EQ(*a->r.val, 1);
  EXPECT_FALSE(a->r.shared);
  EXPECT_EQ(*b->r.val, 1);
  EXPECT_TRUE(b->r.shared);
  EXPECT_FALSE(c->done);

  // The end of the first run left the second in place: a new caller joins it.
  auto d = Start(s, Op(7));
  Poll();
  EXPECT_FALSE(d->done);
  second_gate.Set();
  Poll();
  ASSERT_TRUE(c->done && d->done);
  EXPECT_EQ(*c->r.val, 2);
  EXPECT_FALSE(c->r.shared);
  EXPECT_EQ(*d->r.val, 2);
  EXPECT_TRUE(d->r.shared);

  // Only the second run's outcome was stored.
  auto e = Call(s, Op(8));
  EXPECT_TRUE(e.shared);
  EXPECT_EQ(*e.val, 2);
  EXPECT_EQ(runs_, 2);
}

TEST_F(SingleTest, ACancelledRunIsNeitherSharedNorStored) {
  S s(10s);
  Event first_gate, second_gate;
  asio::cancellation_signal cancel;
  auto a = std::make_shared<Slot>();
  // The slot bound to the completion handler belongs to the spawned coroutine, and a cancellation
  // passes from there into the Do it awaits.
  asio::co_spawn(ioc_, DoInto(a, &s, Op(1, first_gate, true)),
                 asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
  auto b = Start(s, Op(2, second_gate, true));  // joins a's run
  Poll();
  EXPECT_EQ(runs_, 1);

  // Terminal is the cancellation type an Asio coroutine accepts by default.
  cancel.emit(asio::cancellation_type::terminal);
  Poll();
  ASSERT_TRUE(a->done);
  EXPECT_FALSE(a->r.shared);
  // b does not take a's aborted outcome: it runs the operation itself.
  EXPECT_FALSE(b->done);
  // Joining leaves b's own function unused, so after seeing the cancelled flag b can loop, find no
  // usable run and start its own.
  EXPECT_EQ(runs_, 2);
  second_gate.Set();
  Poll();
  ASSERT_TRUE(b->done);
  ASSERT_TRUE(b->r.val) << b->r.val.error().Message();
  EXPECT_EQ(*b->r.val, 2);
  EXPECT_FALSE(b->r.shared);
  // Later callers get b's outcome, not the cancelled one.
  auto c = Call(s, Op(9));
  EXPECT_TRUE(c.shared);
  EXPECT_EQ(*c.val, 2);
  EXPECT_EQ(runs_, 2);
}

// The co_return makes this a coroutine, so the exception appears when the result is awaited, not
// when the function is called.
asio::awaitable<Result<int>> Throwing() {
  throw std::logic_error("boom");
  co_return 0;
}

TEST_F(SingleTest, ThrowingOperationBecomesAnErrorForEveryCaller) {
  std::vector<std::string> reports;
  lib::runtime::SetBugReporter([&](std::string_view line) { reports.emplace_back(line); });
  S s(1s);
  auto r = Call(s, [] { return Throwing(); });
  ASSERT_FALSE(r.val);
  EXPECT_EQ(r.val.error().Message(), "operation threw: boom");
  // Answered from the stored error, so the operation does not throw again and one report is
  // expected in total.
  auto again = Call(s, [] { return Throwing(); });
  EXPECT_TRUE(again.shared);
  EXPECT_EQ(again.val.error().Message(), "operation threw: boom");
  // The reporter writes to a local vector and must not stay installed beyond this test.
  lib::runtime::SetBugReporter(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "[BUG] single call: operation threw: boom");
}

TEST_F(SingleTest, VoidOperation) {
  Single<void, FakeClock> s(1s);
  int runs = 0;
  // Single<void> takes operations yielding Result<void>, which Status has to be for this lambda to
  // fit. The calls are spawned by hand because Slot holds an int result.
  auto fn = [&runs]() -> asio::awaitable<lib::runtime::Status> {
    ++runs;
    co_return lib::runtime::Status();
  };
  // Only the runs matter here; the lambda outlives both calls.
  bool done = false;
  asio::co_spawn(ioc_, s.Do(fn), [&](std::exception_ptr, DoResult<void> r) {
    EXPECT_TRUE(r.val);
    done = true;
  });
  Poll();
  asio::co_spawn(ioc_, s.Do(fn), [&](std::exception_ptr, DoResult<void> r) {
    EXPECT_TRUE(r.shared);
  });
  Poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tarvok::common::singledo
