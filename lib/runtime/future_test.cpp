#include "lib/runtime/future.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "lib/runtime/test_util.h"

namespace tarvok::lib::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunOn;

asio::awaitable<void> ProduceLater(Promise<std::unique_ptr<int>> p, int v) {
  auto pause = Sleep(2ms);
  co_await std::move(pause);
  EXPECT_TRUE(p.SetValue(std::make_unique<int>(v)));
}

TEST(Promise, ValueCrossesWorkers) {
  Runtime& rt = testing::SharedRuntime();
  auto [promise, future] = MakePromise<std::unique_ptr<int>>();
  EXPECT_FALSE(future.Ready());
  Spawn(rt.Executor(0), ProduceLater(std::move(promise), 42));
  auto got = RunOn(rt.Executor(1), future.Get());
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 42);
  EXPECT_TRUE(future.Ready());
}

TEST(Promise, FirstResultWinsAndBrokenPromisesFail) {
  Runtime& rt = testing::SharedRuntime();
  auto [p, f] = MakePromise<int>();
  EXPECT_TRUE(p.SetError(Error::New("nope")));
  EXPECT_FALSE(p.SetValue(1));
  auto r = RunOn(rt.Next(), f.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "nope");

  Future<void> orphan;
  {
    auto [p2, f2] = MakePromise<void>();
    orphan = std::move(f2);
  }
  Status st = RunOn(rt.Next(), orphan.Get());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrBrokenPromise()));

  // An abandoned wait does not consume the result.
  auto [p3, f3] = MakePromise<int>();
  auto [ctx, cancel] = WithTimeout(Context(), 5ms);
  auto early = RunOn(rt.Next(), f3.Get(ctx));
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrDeadlineExceeded()));
  p3.SetValue(9);
  EXPECT_EQ(RunOn(rt.Next(), f3.Get()).value(), 9);
}

asio::awaitable<int> Square(int v) {
  auto pause = Sleep(1ms);
  co_await std::move(pause);
  co_return v * v;
}

asio::awaitable<int> Explode() {
  auto pause = Sleep(1ms);
  co_await std::move(pause);
  throw std::runtime_error("kaboom");
}

TEST(SpawnFuture, JoinsResultsAndReportsFaults) {
  Runtime& rt = testing::SharedRuntime();
  std::vector<Future<int>> futures;
  for (int i = 0; i < 6; ++i) futures.push_back(SpawnFuture(rt.Next(), Square(i)));
  int sum = RunOn(rt.Next(), [](std::vector<Future<int>> fs) -> asio::awaitable<int> {
    int total = 0;
    for (auto& f : fs) {
      auto joined = f.Get();
      total += (co_await std::move(joined)).value();
    }

    co_return total;
  }(std::move(futures)));
  EXPECT_EQ(sum, 0 + 1 + 4 + 9 + 16 + 25);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  SetBugReporter([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  Future<int> bad = SpawnFuture(rt.Next(), Explode());
  auto r = RunOn(rt.Next(), bad.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "task failed: kaboom");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !lines.empty(); }));
    EXPECT_EQ(lines[0], "[BUG] task ended with an exception: kaboom");
  }
  SetBugReporter(nullptr);
}

}  // namespace
}  // namespace tarvok::lib::runtime
