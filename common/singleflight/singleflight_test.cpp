/*
 * Checks that overlapping callers of one key share a run in Group, and what becomes of kept,
 * forgotten and throwing runs. Do callers advance only when the test thread polls the fixture's
 * io_context, while functions started by DoChan run on other threads; Get blocks for those. Tests
 * hold a run open with an Event, add callers, then open it, so who joins whom is fixed before the
 * run ends. Where work crosses from the runtime's threads to the test, a bounded loop waits for
 * it.
 */
#include "common/singleflight/singleflight.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/test_util.h"

namespace tarvok::common::singleflight {
namespace {

namespace asio = boost::asio;
using lib::runtime::Event;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using ::testing::StartsWith;

using G = Group<std::string>;
using R = lib::runtime::Result<std::string>;

// Do callers run on an io_context driven by the test thread, so "every caller
// is waiting" is "poll() returned". DoChan runs land on the default runtime.
class GroupTest : public ::testing::Test {
 protected:
  struct Slot {
    bool done = false;
    Result<std::string> r;
    std::exception_ptr thrown;
  };
  std::shared_ptr<Slot> Start(G& g, std::string key, G::Fn fn) {
    auto slot = std::make_shared<Slot>();
    asio::co_spawn(ioc_, g.Do(std::move(key), std::move(fn)),
                   [slot](std::exception_ptr e, Result<std::string> r) {
                     // Kept instead of rethrown so that tests can examine the PanicError; after a
                     // throw, r is only a default value.
                     slot->thrown = e;
                     slot->r = std::move(r);
                     slot->done = true;
                   });
    return slot;
  }
  void Poll() {
    ioc_.restart();
    ioc_.poll();
  }
  Result<std::string> Call(G& g, std::string key, G::Fn fn) {
    auto slot = Start(g, std::move(key), std::move(fn));
    Poll();
    EXPECT_TRUE(slot->done);
    return slot->r;
  }
  static Result<std::string> Get(lib::runtime::Future<Result<std::string>> f) {
    // There are two layers of result: the outer one tells whether waiting on the future worked,
    // the inner one holds the run's outcome.
    auto r = RunOn(SharedRuntime().Next(), f.Get());
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Result<std::string>{};
  }

  // Counts its runs; waits for gate when gated; fails when value is empty.
  G::Fn Op(std::string value, Event gate = Event(), bool gated = false) {
    return [this, value, gate, gated] { return Body(&runs_, value, gate, gated); };
  }
  static asio::awaitable<R> Body(std::atomic<int>* runs, std::string value, Event gate,
                                 bool gated) {
    // Atomic because functions started by DoChan count here from a runtime thread while the test
    // thread reads.
    ++*runs;
    if (gated) {
      auto waiting = gate.Wait();
      co_await std::move(waiting);
    }
    if (value.empty()) co_return lib::runtime::Fail("lookup failed");
    co_return value;
  }

  asio::io_context ioc_;
  std::atomic<int> runs_{0};
};

TEST_F(GroupTest, CallersOfOneKeyShareOneRun) {
  G g;
  Event gate;
  auto a = Start(g, "k", Op("v", gate, true));
  // Spawned second, so it joins a's run and its own function is never called; the two runs counted
  // below are one for "k" and one for "x".
  auto b = Start(g, "k", Op("other", gate, true));
  auto c = Start(g, "x", Op("x"));  // another key runs on its own
  Poll();
  EXPECT_TRUE(c->done);
  EXPECT_FALSE(c->r.shared);
  EXPECT_FALSE(a->done || b->done);
  gate.Set();
  Poll();
  ASSERT_TRUE(a->done && b->done);
  EXPECT_EQ(*a->r.val, "v");
  EXPECT_EQ(*b->r.val, "v");
  EXPECT_TRUE(a->r.shared);  // a joiner was counted before the runner looked
  EXPECT_TRUE(b->r.shared);
  EXPECT_EQ(runs_, 2);

  // The run is gone: the next caller runs again, alone.
  auto again = Call(g, "k", Op("w"));
  EXPECT_EQ(*again.val, "w");
  EXPECT_FALSE(again.shared);
  EXPECT_EQ(runs_, 3);
}

TEST_F(GroupTest, StoredResultsLiveUntilForgetOrReset) {
  G g(true);
  struct Step {
    const char* action;  // "do", "forget", "reset"
    std::string value;   // what a new run returns ("" fails)
    bool want_run;
    std::string want;    // "" wants the failure
  };
  // Only steps that run can bring out their own value: "v1" meets the kept failure, "v2" runs
  // after Forget and also answers the "v3" step, and "v4" runs after Reset and also answers the
  // "v5" step.
  const std::vector<Step> steps = {
      {"do", "", true, ""},        {"do", "v1", false, ""},  // the failure is kept
      {"forget", "", false, ""},   {"do", "v2", true, "v2"},
      {"do", "v3", false, "v2"},   {"reset", "", false, ""},
      {"do", "v4", true, "v4"},    {"do", "v5", false, "v4"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(i);
    if (std::string_view(s.action) == "forget") {
      g.Forget("k");
      continue;
    }
    if (std::string_view(s.action) == "reset") {
      g.Reset();
      continue;
    }
    int before = runs_;
    auto r = Call(g, "k", Op(s.value));
    EXPECT_EQ(runs_ - before, s.want_run ? 1 : 0);
    // A caller served by a kept run counts as a joiner, while the runner had none when it finished
    // and so reports false.
    EXPECT_EQ(r.shared, !s.want_run);
    if (s.want.empty()) {
      ASSERT_FALSE(r.val);
      EXPECT_EQ(r.val.error().Message(), "lookup failed");
    } else {
      ASSERT_TRUE(r.val);
      EXPECT_EQ(*r.val, s.want);
    }
  }
  // A kept key answers DoChan at once.
  auto kept = Get(g.DoChan("k", Op("v6")));
  EXPECT_EQ(*kept.val, "v4");
  EXPECT_TRUE(kept.shared);
}

TEST_F(GroupTest, ForgetDuringRunStartsASecondRunThatTheFirstLeavesAlone) {
  G g;
  Event first_gate, second_gate;
  auto a = Start(g, "k", Op("first", first_gate, true));
  auto b = Start(g, "k", Op("unused"));
  Poll();
  // Removes the map entry only; a and b still hold the Call and wait for its end.
  g.Forget("k");
  auto c = Start(g, "k", Op("second", second_gate, true));
  Poll();
  EXPECT_EQ(runs_, 2);
  // On finishing, the first run compares the entry for "k" with its own Call, finds the second
  // run's and leaves it, so d can still join that one.
  first_gate.Set();
  Poll();
  ASSERT_TRUE(a->done && b->done);
  EXPECT_EQ(*a->r.val, "first");
  EXPECT_EQ(*b->r.val, "first");
  EXPECT_FALSE(c->done);

  auto d = Start(g, "k", Op("third"));  // joins the second run
  Poll();
  EXPECT_FALSE(d->done);
  second_gate.Set();
  Poll();
  ASSERT_TRUE(c->done && d->done);
  EXPECT_EQ(*c->r.val, "second");
  EXPECT_EQ(*d->r.val, "second");
  EXPECT_TRUE(d->r.shared);
  EXPECT_EQ(runs_, 2);
}

TEST_F(GroupTest, UnusedGroupForgetAndReset) {
  G g;
  // The map does not exist before the first caller, so both calls must cope with its absence and
  // leave the group usable.
  g.Forget("k");
  g.Reset();
  auto r = Call(g, "k", Op("v"));
  EXPECT_EQ(*r.val, "v");
}

TEST_F(GroupTest, DoChanDeliversToEveryCallerInJoiningOrder) {
  G g;
  Event gate;
  auto f1 = g.DoChan("q", Op("answer", gate, true));
  // The first DoChan entered its Call under the lock before returning, and the gate keeps that run
  // open, so this joins it whatever the other thread has done so far.
  auto f2 = g.DoChan("q", Op("unused"));
  auto joiner = Start(g, "q", Op("unused"));
  // The Do caller must be counted before the gate opens; otherwise it could find the key gone and
  // start a second run.
  Poll();
  gate.Set();
  auto r1 = Get(std::move(f1));
  auto r2 = Get(std::move(f2));
  EXPECT_EQ(*r1.val, "answer");
  EXPECT_EQ(*r2.val, "answer");
  EXPECT_TRUE(r1.shared && r2.shared);
  // The Do joiner is woken on its own io_context.
  for (int i = 0; i < 2000 && !joiner->done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Poll();
  }
  ASSERT_TRUE(joiner->done);
  EXPECT_EQ(*joiner->r.val, "answer");
  EXPECT_EQ(runs_, 1);

  auto alone = Get(g.DoChan("solo", Op("s")));
  EXPECT_EQ(*alone.val, "s");
  EXPECT_FALSE(alone.shared);
}

// Throws only after the gate opens, which leaves time for a second caller to join the run.
asio::awaitable<R> GatedThrow(Event gate) {
  auto waiting = gate.Wait();
  co_await std::move(waiting);
  throw std::logic_error("boom");
}

TEST_F(GroupTest, ThrowingFunctionRethrowsInEveryDoCaller) {
  G g;
  Event gate;
  auto thrower = [gate]() -> asio::awaitable<R> { return GatedThrow(gate); };
  auto a = Start(g, "k", thrower);
  auto b = Start(g, "k", thrower);
  Poll();
  gate.Set();
  Poll();
  ASSERT_TRUE(a->done && b->done);
  ASSERT_TRUE(a->thrown && b->thrown);
  for (auto e : {a->thrown, b->thrown}) {
    try {
      std::rethrow_exception(e);
    } catch (const PanicError& p) {
      // Only the start is compared, since a stack trace follows the blank line.
      EXPECT_THAT(p.what(), StartsWith("boom\n\n"));
      try {
        std::rethrow_exception(p.Unwrap());
      } catch (const std::logic_error& l) {
        EXPECT_STREQ(l.what(), "boom");
      }
    }
  }
  // Both callers raised the very same object.
  const PanicError* pa = nullptr;
  const PanicError* pb = nullptr;
  // The slot's exception_ptr keeps the object alive after the catch block, so its address can
  // still be compared; this relies on rethrow_exception not copying the exception.
  try { std::rethrow_exception(a->thrown); } catch (const PanicError& p) { pa = &p; }
  try { std::rethrow_exception(b->thrown); } catch (const PanicError& p) { pb = &p; }
  EXPECT_EQ(pa, pb);
}

TEST_F(GroupTest, ThrowingFunctionUnderDoChanIsAnErrorForEveryWaiter) {
  // The reporter is called from a runtime thread while the test thread reads the vector.
  std::mutex mu;
  std::vector<std::string> reports;
  lib::runtime::SetBugReporter([&](std::string_view line) {
    std::lock_guard lock(mu);
    reports.emplace_back(line);
  });
  G g;
  Event gate;
  auto thrower = [gate]() -> asio::awaitable<R> { return GatedThrow(gate); };
  auto f1 = g.DoChan("k", thrower);
  auto f2 = g.DoChan("k", thrower);
  gate.Set();
  for (auto* f : {&f1, &f2}) {
    auto r = Get(std::move(*f));
    ASSERT_FALSE(r.val);
    EXPECT_THAT(r.val.error().Message(), StartsWith("boom\n\n"));
    EXPECT_TRUE(r.shared);
  }
  // The key is free again and the process carries on.
  auto next = Get(g.DoChan("k", Op("fine")));
  EXPECT_EQ(*next.val, "fine");
  // The run's own task ends with the fault, reported once.
  auto report_count = [&] {
    std::lock_guard lock(mu);
    return reports.size();
  };
  // RunTask rethrows after the waiters have their errors, so the report may come later than both
  // Get calls.
  for (int i = 0; i < 2000 && report_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  lib::runtime::SetBugReporter(nullptr);
  std::lock_guard lock(mu);
  // Two callers got the error, but only the one task that ran the function ended with the
  // exception.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], StartsWith("[BUG] task ended with an exception: boom\n\n"));
}

}  // namespace
}  // namespace tarvok::common::singleflight
