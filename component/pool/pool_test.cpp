/*
 * Checks the pool's order, age limit, capacity, eviction and error passing with plain integers as
 * elements. A counting factory numbers new elements from 100, so a result shows whether it came
 * from the idle queue or was newly built. Time moves by hand through a manual clock, and RunToEnd
 * drives each coroutine to its result on the calling thread.
 */
#include "component/pool/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace tarvok::component::pool {
namespace {

using namespace std::chrono_literals;

using lib::runtime::Context;
using IntPool = Pool<int>;

// Each call has its own io_context; run returns when the coroutine has finished and no work is
// left, so out is filled by then. An exception from the coroutine is rethrown in the handler and
// leaves through run into the test.
template <typename T>
T RunToEnd(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr ep, T v) {
    if (ep) std::rethrow_exception(ep);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Named coroutines with by-value arguments rather than coroutine lambdas
// (g++ 12 mishandles lambda captures in coroutine frames).
boost::asio::awaitable<Result<int>> MakeNext(std::shared_ptr<int> next,
                                             std::shared_ptr<std::vector<bool>> contexts,
                                             Context ctx) {
  contexts->push_back(ctx.CanCancel());
  co_return (*next)++;
}

boost::asio::awaitable<Result<int>> FailWith(Error err) { co_return Fail(err); }

// Hands out 100, 101, ... and records whether the context it was given can be
// cancelled (the background context cannot).
struct Counting {
  // Shared with the factories made from this object, so a test can read contexts after the pool
  // has called its copy.
  std::shared_ptr<int> next = std::make_shared<int>(100);
  std::shared_ptr<std::vector<bool>> contexts = std::make_shared<std::vector<bool>>();
  IntPool::Factory factory() const {
    return [next = next, contexts = contexts](Context ctx) { return MakeNext(next, contexts, ctx); };
  }
};

class ManualClock {
 public:
  Clock clock() const {
    // Captures the shared pointer and not the time, so the pool's copy of the function sees later
    // Advance calls.
    return [now = now_] { return *now; };
  }
  void Advance(std::chrono::milliseconds d) { *now_ += d; }

 private:
  std::shared_ptr<TimePoint> now_ = std::make_shared<TimePoint>(TimePoint{} + 1h);
};

TEST(Pool, IdleElementsComeBackOldestFirstBeforeTheFactoryIsAsked) {
  Counting f;
  IntPool p(f.factory());
  p.Put(1);
  p.Put(2);
  EXPECT_EQ(RunToEnd(p.Get()).value(), 1);
  auto [ctx, cancel] = lib::runtime::WithCancel(Context::Background());
  EXPECT_EQ(RunToEnd(p.GetContext(ctx)).value(), 2);
  EXPECT_TRUE(f.contexts->empty());
  EXPECT_EQ(RunToEnd(p.GetContext(ctx)).value(), 100);
  EXPECT_EQ(RunToEnd(p.Get()).value(), 101);
  // Two entries for four takes: the factory ran for 100 with the cancellable context and for 101
  // with the background one.
  EXPECT_EQ(*f.contexts, (std::vector<bool>{true, false}));
  cancel();
}

TEST(Pool, AgeLimitIsInclusive) {
  Counting f;
  ManualClock clk;
  // Declared before the pool and so destroyed after it, since the pool's destructor may still
  // evict into this vector.
  std::vector<int> evicted;
  IntPool p(f.factory(), WithAge(15000), WithClock(clk.clock()),
            WithEvict([&](int e) { evicted.push_back(e); }));

  p.Put(1);
  clk.Advance(15000ms);
  EXPECT_EQ(RunToEnd(p.Get()).value(), 1);  // exactly at the limit: still handed out
  EXPECT_TRUE(evicted.empty());

  p.Put(2);
  clk.Advance(1ms);
  p.Put(3);
  clk.Advance(15000ms);  // 2 is 15001 ms old, 3 is 15000 ms old
  // One Get evicts 2 on its way and hands out 3 without asking the factory.
  EXPECT_EQ(RunToEnd(p.Get()).value(), 3);
  EXPECT_EQ(evicted, std::vector<int>{2});

  p.Put(4);
  clk.Advance(15001ms);
  EXPECT_EQ(RunToEnd(p.Get()).value(), 100);  // the only idle one was too old: a new one
  EXPECT_EQ(evicted, (std::vector<int>{2, 4}));
}

TEST(Pool, EleventhPutIsEvictedAtOnce) {
  Counting f;
  std::vector<int> evicted;
  {
    IntPool p(f.factory(), WithSize(10), WithEvict([&](int e) { evicted.push_back(e); }));
    for (int i = 1; i <= 10; ++i) p.Put(i);
    EXPECT_TRUE(evicted.empty());
    p.Put(11);
    EXPECT_EQ(evicted, std::vector<int>{11});
    EXPECT_EQ(RunToEnd(p.Get()).value(), 1);
  }
  // Destroying the pool evicted the nine still idle, each once.
  EXPECT_EQ(evicted, (std::vector<int>{11, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(Pool, DefaultCapacityIsTenAndZeroKeepsNothing) {
  Counting f;
  int dropped = 0;
  IntPool ten(f.factory(), WithEvict([&](int) { ++dropped; }));
  for (int i = 0; i < 11; ++i) ten.Put(i);
  // Elements 0 to 9 fill the queue and 10 is dropped. The ten still idle are evicted when the test
  // ends, after the last check of the counter.
  EXPECT_EQ(dropped, 1);

  IntPool none(f.factory(), WithSize(0), WithEvict([&](int) { ++dropped; }));
  none.Put(5);
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(RunToEnd(none.Get()).value(), 100);

  IntPool silent(f.factory(), WithSize(0));  // no evict function: dropped silently
  silent.Put(6);
}

TEST(Pool, FactoryErrorIsReturnedUnchanged) {
  const Error boom = Error::New("dial failed");
  IntPool p([boom](Context) { return FailWith(boom); });
  Result<int> r = RunToEnd(p.Get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), boom);
}

TEST(Pool, DestroyingAPoolEvictsEachIdleElementOnce) {
  Counting f;
  std::vector<int> evicted;
  {
    auto p = New<int>(f.factory(), WithEvict([&](int e) { evicted.push_back(e); }));
    p->Put(1);
    p->Put(2);
    p->Put(3);
  }
  EXPECT_EQ(evicted, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace tarvok::component::pool
