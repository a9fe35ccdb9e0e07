/*
 * Runs picker races from a table and checks the winning value together with the recorded error.
 * Each row holds makers, which build their tasks once Race has created the picker and its context;
 * Race starts them in order, waits for all to end and returns both results. The tasks differ in
 * when and how they end, so the order of finishing follows from the row.
 */
#include "common/picker/picker.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/test_util.h"

namespace tarvok::common::picker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using P = Picker<std::string>;
using R = Result<std::string>;

asio::awaitable<R> FailNow(std::string text) { co_return lib::runtime::Fail(text); }
asio::awaitable<R> SucceedNow(std::string v) { co_return v; }
// Succeeds only after a few turns of the worker, so tasks started before it
// finish first.
asio::awaitable<R> SucceedLater(std::string v) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 5; ++i) {
    // Each post queues the rest of this coroutine behind work already waiting on the worker.
    auto turn = asio::post(ex, asio::use_awaitable);
    co_await std::move(turn);
  }
  co_return v;
}
asio::awaitable<R> FailLater(std::string text) {
  auto sleeping = lib::runtime::Sleep(20ms);
  co_await std::move(sleeping);
  co_return lib::runtime::Fail(text);
}
// Never answers on its own: it ends only when the picker's context does.
asio::awaitable<R> WaitForContext(Context ctx) {
  auto done = ctx.Done();
  co_await std::move(done);
  co_return lib::runtime::Fail(ctx.Err());
}
asio::awaitable<R> Throw() {
  throw std::runtime_error("bad state");
  // Never reached, but it makes this a coroutine, so the exception comes out when the task is
  // awaited.
  co_return "";
}

struct Outcome {
  std::string value;
  Error err;
};

// One race as a table row: the tasks, started in order on one worker.
using TaskMaker = std::function<P::Fn(Context)>;
// The outer lambda receives the race's context, the inner one is what Go runs. The text is
// captured by value, as a row outlives no promise about its source string.
TaskMaker Now(std::string v) {
  return [v](Context) { return [v] { return SucceedNow(v); }; };
}
TaskMaker Later(std::string v) {
  return [v](Context) { return [v] { return SucceedLater(v); }; };
}
TaskMaker Fails(std::string t) {
  return [t](Context) { return [t] { return FailNow(t); }; };
}
TaskMaker FailsLater(std::string t) {
  return [t](Context) { return [t] { return FailLater(t); }; };
}
TaskMaker Watches() {
  return [](Context ctx) { return [ctx] { return WaitForContext(ctx); }; };
}
TaskMaker Throws() {
  return [](Context) { return [] { return Throw(); }; };
}

asio::awaitable<Outcome> Race(std::chrono::nanoseconds timeout, std::vector<TaskMaker> tasks) {
  auto [picker, ctx] = P::WithTimeout(Context(), timeout);
  for (auto& t : tasks) picker.Go(t(ctx));
  auto waiting = picker.Wait();
  std::string v = co_await std::move(waiting);
  // The error is settled here because every task has ended. A win does not clear it, so "answer"
  // can come with "refused".
  Outcome out{v, picker.Error()};
  EXPECT_TRUE(ctx.Err());  // Wait always ends the context
  EXPECT_TRUE(picker.Close());
  EXPECT_TRUE(picker.Close());
  co_return out;
}

TEST(Picker, Races) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    std::vector<TaskMaker> tasks;
    std::string want_value;
    std::string want_err;  // "" for none
  };
  // In the second row "refused" is recorded first, then "answer" wins and cancels the context; the
  // watcher's own error comes too late to replace it. In the empty-success row the win is decided
  // by a flag and not by the value, so "real" cannot take over.
  const std::vector<Case> cases = {
      {"no tasks", 10s, {}, "", ""},
      {"first success cancels the rest", 60s, {Fails("refused"), Later("answer"), Watches()},
       "answer", "refused"},
      {"all fail: the first failure is kept", 60s, {FailsLater("late"), Fails("early")}, "",
       "early"},
      {"an empty success still wins", 60s, {Now(""), Later("real")}, "", ""},
      {"a throwing task is a failure", 60s, {Throws(), Later("ok")}, "ok",
       "task failed: bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunOn(SharedRuntime().Next(), Race(c.timeout, c.tasks));
    EXPECT_EQ(out.value, c.want_value);
    if (c.want_err.empty()) {
      EXPECT_FALSE(out.err) << out.err.Message();
    } else {
      EXPECT_EQ(out.err.Message(), c.want_err);
    }
  }
}

TEST(Picker, TimeOutEndsTasksThatWatchTheContext) {
  // No task can succeed, so the context ends only at the 30 ms deadline, and the first watcher to
  // wake records that error.
  auto out = RunOn(SharedRuntime().Next(), Race(30ms, {Watches(), Watches()}));
  EXPECT_EQ(out.value, "");
  EXPECT_TRUE(Is(out.err, lib::runtime::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace tarvok::common::picker
