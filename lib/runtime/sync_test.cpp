/*
 * Tests the primitives with coroutines spread over several workers while the test thread directs
 * them. Waiting order is made predictable by starting one coroutine, flushing its worker so that
 * it has reached its wait, and only then starting the next. Coroutines report through a Journal,
 * whose order shows who was admitted when. Waits on futures are often bounded: ten seconds where
 * completion is expected, a few milliseconds where the coroutine should still be blocked. The last
 * test uses an io_context of its own, so that it can destroy it under suspended waiters.
 */
#include "lib/runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_util.h"

namespace tarvok::lib::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::RunOn;

// Runs a no-op on ex and waits for it: everything posted to that worker
// before has run up to its first suspension.
void Flush(const asio::any_io_executor& ex) {
  // Works because each worker has its own io_context run by one thread, so the no-op takes its
  // turn behind earlier handlers.
  RunOn(ex, []() -> asio::awaitable<void> { co_return; }());
}

// Locked because coroutines on different workers write to it while the test thread reads; Get
// returns a copy for the same reason.
struct Journal {
  void Add(int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
  }
  std::vector<int> Get() {
    std::lock_guard lock(mu);
    return order;
  }
  std::mutex mu;
  std::vector<int> order;
};

// The events are copied handles, so held.Set() here is seen by the test. The mutex is not copyable
// and comes as a pointer, so it must outlive the coroutine.
asio::awaitable<void> HoldUntil(AsyncMutex* mu, Event release, Event held) {
  auto locking = mu->Lock();
  auto lock = co_await std::move(locking);
  EXPECT_TRUE(lock.has_value());
  held.Set();
  auto released = release.Wait();
  co_await std::move(released);  // still held across this wait
}

asio::awaitable<void> TakeInTurn(AsyncMutex* mu, Journal* journal, std::atomic<int>* inside,
                                 int id) {
  auto locking = mu->Lock();
  auto lock = co_await std::move(locking);
  EXPECT_TRUE(lock.has_value());
  // fetch_add returns the previous value, so anything but 0 means another coroutine is inside the
  // lock.
  EXPECT_EQ(inside->fetch_add(1), 0);
  journal->Add(id);
  // Staying inside for a moment gives a second holder the chance to show up in the counter.
  auto pause = Sleep(2ms);
  co_await std::move(pause);
  // Runs before the guard is destroyed at the end of the frame; the other way round, the next
  // holder could still read 1.
  inside->fetch_sub(1);
}

TEST(AsyncMutex, HeldAcrossAwaitAndHandedOverInOrder) {
  Runtime& rt = testing::SharedRuntime();
  AsyncMutex mu;
  Event release, held;
  auto holder = asio::co_spawn(rt.Executor(0), HoldUntil(&mu, release, held), asio::use_future);
  // Waits until the lock is really held, so that every later coroutine has to queue.
  RunOn(rt.Executor(0), held.Wait());

  Journal journal;
  std::atomic<int> inside{0};
  std::vector<std::future<void>> waiters;
  for (int id = 1; id <= 6; ++id) {
    // Ids 1, 2 and 3 go to executors 2, 3 and 1, so neighbours in the queue sit on different
    // workers and their order comes from the mutex. The shared pool needs at least four workers
    // for this.
    auto ex = rt.Executor(1 + id % 3);
    waiters.push_back(
        asio::co_spawn(ex, TakeInTurn(&mu, &journal, &inside, id), asio::use_future));
    Flush(ex);  // waiter `id` is queued before the next one starts
  }
  // Leaves time for a waiter that was wrongly let in to write to the journal.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(journal.Get().empty());
  EXPECT_TRUE(mu.IsLocked());
  EXPECT_FALSE(mu.TryLock());

  release.Set();
  holder.get();
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(journal.Get(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(mu.IsLocked());
  LockGuard g = mu.TryLock();
  EXPECT_TRUE(g);
  g.Unlock();
  EXPECT_FALSE(mu.IsLocked());
}

// Returns the error if the lock was not obtained and nullopt if it was, so has_value() means
// failure in the checks below.
asio::awaitable<std::optional<Error>> LockThenRecord(AsyncMutex* mu, Context ctx, Journal* journal,
                                                     int id) {
  auto locking = mu->Lock(ctx);
  auto lock = co_await std::move(locking);
  if (!lock) co_return lock.error();
  journal->Add(id);
  co_return std::nullopt;
}

TEST(AsyncMutex, AbandonedWaitersAreSkipped) {
  Runtime& rt = testing::SharedRuntime();
  AsyncMutex mu;
  LockGuard first = mu.TryLock();
  ASSERT_TRUE(first);

  Journal journal;
  auto [ctx, cancel] = WithCancel(Context());
  // Three waiters queue in order: this one, which is cancelled through ctx, then one that stays,
  // then one that times out. Only the middle one may get the lock.
  auto a = asio::co_spawn(rt.Executor(1), LockThenRecord(&mu, ctx, &journal, 1), asio::use_future);
  Flush(rt.Executor(1));
  auto b = asio::co_spawn(rt.Executor(0), LockThenRecord(&mu, Context(), &journal, 2),
                          asio::use_future);
  Flush(rt.Executor(0));
  // The third gives up through its Asio slot.
  bool timed_out = RunOn(rt.Executor(0), [](AsyncMutex* m) -> asio::awaitable<bool> {
    // Index 0 would mean that the lock came first and index 1 that the sleep did. The test still
    // holds the lock, so only the sleep can finish, and the || then cancels the pending Lock.
    auto locked_or_timeout = m->Lock() || Sleep(5ms);
    auto v = co_await std::move(locked_or_timeout);
    co_return v.index() == 1;
  }(&mu));
  EXPECT_TRUE(timed_out);

  cancel();
  auto a_result = a.get();
  ASSERT_TRUE(a_result.has_value());
  EXPECT_TRUE(Is(*a_result, ErrCanceled()));
  first.Unlock();
  EXPECT_FALSE(b.get().has_value());
  // Only id 2 was recorded, so the unlock passed over the cancelled first waiter.
  EXPECT_EQ(journal.Get(), std::vector<int>{2});
  EXPECT_FALSE(mu.IsLocked());

  // A context cancelled before the wait fails at once.
  LockGuard again = mu.TryLock();
  // The lock has to be held for this check, because a free mutex is granted without looking at the
  // context.
  auto late = RunOn(rt.Executor(0), LockThenRecord(&mu, ctx, &journal, 3));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(Is(*late, ErrCanceled()));
}

asio::awaitable<void> Read(AsyncSharedMutex* mu, Journal* journal, int id, Event release) {
  auto locking = mu->LockShared();
  auto lock = co_await std::move(locking);
  EXPECT_TRUE(lock.has_value());
  journal->Add(id);
  auto released = release.Wait();
  co_await std::move(released);
}

asio::awaitable<void> Write(AsyncSharedMutex* mu, Journal* journal, int id, Context ctx) {
  auto locking = mu->Lock(ctx);
  auto lock = co_await std::move(locking);
  // A cancelled writer leaves no entry, which is how the test tells giving up from getting in.
  if (!lock) co_return;
  journal->Add(id);
}

TEST(AsyncSharedMutex, ReadersShareWritersQueueFairly) {
  Runtime& rt = testing::SharedRuntime();
  AsyncSharedMutex mu;
  Journal journal;
  Event release_first;
  auto r1 = asio::co_spawn(rt.Executor(0), Read(&mu, &journal, 1, release_first), asio::use_future);
  Flush(rt.Executor(0));
  auto r2 = asio::co_spawn(rt.Executor(1), Read(&mu, &journal, 2, release_first), asio::use_future);
  Flush(rt.Executor(1));
  EXPECT_EQ(journal.Get().size(), 2u);  // both readers inside together
  // Refused because two readers are inside; an exclusive lock needs none.
  EXPECT_FALSE(mu.TryLock());

  auto [wctx, cancel_writer] = WithCancel(Context());
  auto w = asio::co_spawn(rt.Executor(0), Write(&mu, &journal, 10, wctx), asio::use_future);
  Flush(rt.Executor(0));
  // A reader arriving behind a waiting writer waits too.
  EXPECT_FALSE(mu.TryLockShared());
  Event release_second;
  // Set in advance, so the third reader leaves as soon as it has been admitted and recorded.
  release_second.Set();
  auto r3 = asio::co_spawn(rt.Executor(1), Read(&mu, &journal, 3, release_second), asio::use_future);
  Flush(rt.Executor(1));
  // Still two entries: the third reader is queued behind the writer although only readers hold the
  // lock.
  EXPECT_EQ(journal.Get().size(), 2u);

  // The writer gives up: the reader queued behind it is admitted at once.
  cancel_writer();
  w.get();
  ASSERT_EQ(r3.wait_for(10s), std::future_status::ready);
  // The first two readers are still inside, so the third was let in beside them. Entry 10 is
  // missing because that writer never got the lock.
  EXPECT_EQ(journal.Get(), (std::vector<int>{1, 2, 3}));

  // Now a writer that waits gets in after the readers leave.
  auto w2 = asio::co_spawn(rt.Executor(1), Write(&mu, &journal, 11, Context()), asio::use_future);
  Flush(rt.Executor(1));
  // Wakes both readers. The first to leave takes the count from 2 to 1, which is not enough for
  // the writer; the second brings it to 0 and lets the writer in.
  release_first.Set();
  r1.get();
  r2.get();
  ASSERT_EQ(w2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(journal.Get().back(), 11);
  EXPECT_TRUE(mu.TryLock());
}

TEST(AsyncOnce, RunsOnceWhileOthersWait) {
  Runtime& rt = testing::SharedRuntime();
  AsyncOnce once;
  std::atomic<int> runs{0};
  Event gate;
  // Copies the event handle and a pointer to the counter, so copies of this lambda share one gate
  // and one count.
  auto init = [runs = &runs, gate]() -> asio::awaitable<void> {
    runs->fetch_add(1);
    auto opened = gate.Wait();
    co_await std::move(opened);
  };
  std::vector<std::future<Status>> calls;
  for (size_t i = 0; i < 6; ++i) {
    auto ex = rt.Executor(i % 3);
    calls.push_back(asio::co_spawn(ex, once.Do(init), asio::use_future));
    // Lets call i reach its wait before the next starts, so the first call is the one that runs
    // init and the other five queue.
    Flush(ex);
  }
  for (auto& c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(once.Done());
  gate.Set();
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.Done());
  // Takes the finished path: init is passed again but not called, as the unchanged count confirms.
  EXPECT_TRUE(RunOn(rt.Next(), once.Do(init)));
  EXPECT_EQ(runs.load(), 1);

  // A fault in fn reaches its caller and still completes the once.
  AsyncOnce faulty;
  bool threw = RunOn(rt.Next(), [](AsyncOnce* o) -> asio::awaitable<bool> {
    try {
      auto initialising = o->Do([]() -> asio::awaitable<void> {
        throw std::runtime_error("init failed");
        // Never reached, but it makes the lambda a coroutine, so the exception is thrown when the
        // result is awaited and not by the call itself.
        co_return;
      });
      co_await std::move(initialising);
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }(&faulty));
  EXPECT_TRUE(threw);
  EXPECT_TRUE(faulty.Done());
}

TEST(Event, OneShotAndRearmable) {
  Runtime& rt = testing::SharedRuntime();
  Event ev;
  std::vector<std::future<Status>> waits;
  for (size_t i = 0; i < 4; ++i) {
    waits.push_back(asio::co_spawn(rt.Executor(i % 2), ev.Wait(), asio::use_future));
  }
  // All four waits must be queued before the pulse; one that started after Reset would find the
  // flag cleared and stay suspended.
  Flush(rt.Executor(0));
  Flush(rt.Executor(1));
  ev.Set();
  ev.Reset();  // a pulse: the waiters already queued are woken
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  EXPECT_FALSE(ev.IsSet());

  // Re-armed: a new waiter waits again until the next Set, which sticks.
  auto late = asio::co_spawn(rt.Executor(0), ev.Wait(), asio::use_future);
  Flush(rt.Executor(0));
  EXPECT_EQ(late.wait_for(5ms), std::future_status::timeout);
  ev.Set();
  EXPECT_TRUE(late.get());
  // The flag is still set after waking the earlier waiter, so this wait returns without
  // suspending.
  EXPECT_TRUE(RunOn(rt.Next(), ev.Wait()));

  // An abandoned wait reports the context's cause.
  Event never;
  auto [ctx, cancel] = WithTimeout(Context(), 5ms);
  Status st = RunOn(rt.Next(), never.Wait(ctx));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
}

asio::awaitable<void> WorkThenDone(WaitGroup wg, std::atomic<int>* done) {
  auto pause = Sleep(1ms);
  co_await std::move(pause);
  // Counted before Done, so once the group reaches zero all nine increments have been made.
  done->fetch_add(1);
  wg.Done();
}

TEST(WaitGroup, WaitsForEveryTask) {
  Runtime& rt = testing::SharedRuntime();
  WaitGroup wg;
  EXPECT_TRUE(RunOn(rt.Next(), wg.Wait()));  // zero: returns at once
  std::atomic<int> done{0};
  // Added before any task starts; otherwise an early Done could take the counter below zero.
  wg.Add(9);
  for (int i = 0; i < 9; ++i) Spawn(rt.Next(), WorkThenDone(wg, &done));
  EXPECT_TRUE(RunOn(rt.Next(), wg.Wait()));
  EXPECT_EQ(done.load(), 9);
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_THROW(wg.Done(), std::logic_error);
}

// Keeps the permits when it ends, so the test has to release them and can follow the free count
// exactly.
asio::awaitable<void> AcquireAndRecord(Semaphore* sem, int64_t n, Journal* journal, int id) {
  auto acquiring = sem->Acquire(n);
  Status st = co_await std::move(acquiring);
  EXPECT_TRUE(st);
  journal->Add(id);
}

TEST(Semaphore, WeightedFifo) {
  Runtime& rt = testing::SharedRuntime();
  Semaphore sem(5);
  EXPECT_TRUE(sem.TryAcquire(4));
  Journal journal;
  // Needs 3 (only 1 free): it waits, and the small request behind it must
  // not overtake it.
  auto big = asio::co_spawn(rt.Executor(0), AcquireAndRecord(&sem, 3, &journal, 1),
                            asio::use_future);
  Flush(rt.Executor(0));
  auto small = asio::co_spawn(rt.Executor(1), AcquireAndRecord(&sem, 1, &journal, 2),
                              asio::use_future);
  Flush(rt.Executor(1));
  // One permit is free, but a request is queued, so trying must fail.
  EXPECT_FALSE(sem.TryAcquire(1));
  EXPECT_TRUE(journal.Get().empty());
  sem.Release(2);  // 3 free: the big one, then nothing left for the small one
  // The 1 free permit plus the 2 released make 3, which the big request uses up completely.
  ASSERT_EQ(big.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(small.wait_for(5ms), std::future_status::timeout);
  sem.Release(1);
  ASSERT_EQ(small.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(journal.Get(), (std::vector<int>{1, 2}));
  EXPECT_EQ(sem.Available(), 0);

  // Abandoning the head lets the one behind it through.
  sem.Release(5);
  // Leaves 1 permit free: too few for the request for 2 that comes next, enough for the request
  // for 1 behind it.
  ASSERT_TRUE(sem.TryAcquire(4));
  auto [ctx, cancel] = WithCancel(Context());
  auto doomed = asio::co_spawn(rt.Executor(0), sem.Acquire(2, ctx), asio::use_future);
  Flush(rt.Executor(0));
  auto next = asio::co_spawn(rt.Executor(1), sem.Acquire(1), asio::use_future);
  Flush(rt.Executor(1));
  EXPECT_EQ(next.wait_for(5ms), std::future_status::timeout);
  cancel();
  EXPECT_FALSE(doomed.get());
  EXPECT_TRUE(next.get());
  // The 4 taken above and the 1 granted after the cancellation account for all 5 permits; the
  // abandoned request took none.
  EXPECT_EQ(sem.Available(), 0);

  Status too_big = RunOn(rt.Next(), sem.Acquire(6));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "semaphore: acquire of 6 exceeds capacity 5");
  sem.Release(5);
  // All 5 permits are back, so one more would exceed the capacity.
  EXPECT_THROW(sem.Release(1), std::logic_error);
}

asio::awaitable<void> LockAndKeep(AsyncMutex* mu, std::shared_ptr<int> alive) {
  (void)alive;  // its use count tells whether this frame still exists
  auto locking = mu->Lock();
  auto lock = co_await std::move(locking);
  // The test holds the lock until this frame has been destroyed, so getting here means that a dead
  // waiter was woken.
  ADD_FAILURE() << "a waiter of a destroyed context was resumed";
}

asio::awaitable<void> WaitForever(Channel<int> ch, Event ev, std::shared_ptr<int> alive) {
  (void)alive;
  auto receiving = ch.Receive();
  auto v = co_await std::move(receiving);
  auto set = ev.Wait();
  co_await std::move(set);
}

TEST(Teardown, DestroyingTheContextFreesItsWaiters) {
  AsyncMutex mu;
  LockGuard held = mu.TryLock();
  Channel<int> ch;
  Event ev;
  auto alive = std::make_shared<int>(0);
  {
    asio::io_context io;
    asio::co_spawn(io, LockAndKeep(&mu, alive), asio::detached);
    asio::co_spawn(io, WaitForever(ch, ev, alive), asio::detached);
    // Runs what is ready on the test thread and returns without blocking, leaving both coroutines
    // suspended.
    io.poll();  // both suspend in their waits
    // One reference belongs to the test and one to each of the two frames.
    EXPECT_EQ(alive.use_count(), 3);
  }
  // The coroutines are gone, and so are their places in the queues.
  EXPECT_EQ(alive.use_count(), 1);
  // A waiter left in the queue would be handed the lock here and the mutex would stay locked, so
  // the next check shows that the queue is empty.
  held.Unlock();
  EXPECT_FALSE(mu.IsLocked());
  EXPECT_FALSE(ch.TrySend(1));  // no receiver is left waiting
}

}  // namespace
}  // namespace tarvok::lib::runtime
