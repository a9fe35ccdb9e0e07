/*
 * Exercises the worker pool, detached tasks and blocking offload on real threads. The test bodies
 * run on a thread that is not a worker; they send coroutines to chosen workers through RunOn or
 * Spawn and then compare thread ids, executors and results. A spawned task hands nothing back, so
 * its effect is read through the captured bug lines, a shared counter or a promise. The first test
 * builds, stops and restarts a pool of its own, while the others use shared ones.
 */
#include "lib/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "lib/runtime/test_util.h"

namespace tarvok::lib::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunOn;

// Restores the default reporter when a test ends.
struct ReporterCapture {
  ReporterCapture() {
    SetBugReporter([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      cv.notify_all();
    });
  }
  // The installed lambda holds this, so it is taken out before mu, cv and lines are destroyed.
  ~ReporterCapture() { SetBugReporter(nullptr); }
  // Returns false after ten seconds, so a lost report fails the test instead of hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

TEST(Runtime, WorkersRoundRobinAndKnowThemselves) {
  Runtime rt(3);
  rt.Start();
  rt.Start();  // idempotent
  EXPECT_EQ(rt.Size(), 3u);
  EXPECT_FALSE(CurrentExecutor().has_value());

  std::set<std::thread::id> threads;
  for (size_t i = 0; i < 6; ++i) {
    auto ex = rt.Next();
    // A new pool starts at worker 0, so pick i lands on i % 3: the fifth pick, i = 4, gives
    // executor 1.
    EXPECT_EQ(ex, rt.Executor(i % 3));
    auto [id, current] = RunOn(ex, []() -> asio::awaitable<std::pair<std::thread::id, bool>> {
      auto self = co_await asio::this_coro::executor;
      auto cur = CurrentExecutor();
      co_return std::pair{std::this_thread::get_id(), cur.has_value() && *cur == self};
    }());
    EXPECT_TRUE(current);
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_THROW((void)rt.Executor(3), std::out_of_range);

  // Stop and start again: the pool is usable after a restart.
  rt.Stop();
  rt.Start();
  EXPECT_EQ(RunOn(rt.Next(), []() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(Runtime, DefaultIsStartedAndShared) {
  Runtime& a = Runtime::Default();
  EXPECT_EQ(&a, &Runtime::Default());
  EXPECT_GE(a.Size(), 1u);
  EXPECT_EQ(RunOn(a.Next(), []() -> asio::awaitable<int> { co_return 1; }()), 1);
}

asio::awaitable<void> Throws(std::string what) {
  auto ex = co_await asio::this_coro::executor;
  auto turn = asio::post(ex, asio::use_awaitable);
  // Passes through the worker's queue once, so the exception leaves a resumed coroutine and not
  // the task's first run.
  co_await std::move(turn);
  throw std::runtime_error(what);
}

// The counter is held by value in the frame, so it lives as long as the task does.
asio::awaitable<void> SetFlag(std::shared_ptr<std::atomic<int>> flag, int v) {
  flag->store(v);
  co_return;
}

TEST(Spawn, ExceptionIsReportedAndTheProcessLives) {
  Runtime& rt = testing::SharedRuntime();
  ReporterCapture capture;
  Spawn(rt.Executor(0), Throws("boom"));
  Spawn(rt.Executor(1), Throws("bang"));
  ASSERT_TRUE(capture.WaitFor(2));
  std::set<std::string> got(capture.lines.begin(), capture.lines.end());
  EXPECT_EQ(got, (std::set<std::string>{"[BUG] task ended with an exception: boom",
                                        "[BUG] task ended with an exception: bang"}));

  // The workers that ran the faulty tasks still serve new ones.
  auto flag = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i) {
    Spawn(rt.Executor(i), SetFlag(flag, i + 1));
    // This goes to the same worker after the Spawn, so the flag is expected to be stored once it
    // returns.
    EXPECT_EQ(RunOn(rt.Executor(i), []() -> asio::awaitable<int> { co_return 0; }()), 0);
  }
  EXPECT_NE(flag->load(), 0);
}

TEST(Spawn, RunsOnTheGivenExecutor) {
  Runtime& rt = testing::SharedRuntime();
  std::promise<bool> on_worker;
  auto want = rt.Executor(1);
  // The closure dies with this statement while the coroutine may still run, so its data comes in
  // as parameters, which the frame keeps, and not as captures.
  Spawn(want, [](std::promise<bool>* p, asio::any_io_executor want) -> asio::awaitable<void> {
    // An empty optional compares unequal to want, so running off a worker gives false too.
    p->set_value(CurrentExecutor() == want);
    co_return;
  }(&on_worker, want));
  EXPECT_TRUE(on_worker.get_future().get());
}

TEST(Offload, RunsOffTheWorkerAndResumesOnIt) {
  Runtime& rt = testing::SharedRuntime();
  auto [worker, blocking, resumed, value] = RunOn(
      rt.Next(), []() -> asio::awaitable<std::tuple<std::thread::id, std::thread::id,
                                                    std::thread::id, int>> {
        auto worker = std::this_thread::get_id();
        std::thread::id blocking;
        auto offloaded = Offload([&blocking] {
          blocking = std::this_thread::get_id();
          return 42;
        });
        int v = co_await std::move(offloaded);
        co_return std::tuple{worker, blocking, std::this_thread::get_id(), v};
      }());
  EXPECT_NE(worker, blocking);
  EXPECT_EQ(worker, resumed);
  EXPECT_EQ(value, 42);

  bool caught = RunOn(rt.Next(), []() -> asio::awaitable<bool> {
    try {
      // The exception surfaces at the co_await below, which is why that line has to sit inside the
      // try.
      auto offloaded = Offload([] { throw std::logic_error("bad"); });
      co_await std::move(offloaded);

    } catch (const std::logic_error& e) {
      co_return std::string(e.what()) == "bad";
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace tarvok::lib::runtime
