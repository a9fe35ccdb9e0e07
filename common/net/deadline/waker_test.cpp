#include "common/net/deadline/waker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tarvok::common::net::deadline::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs what is ready; the context stops whenever it runs out of work.
void Drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

struct WaiterCase {
  bool deadline = false;  // a short deadline
  bool cancel = false;    // cancelled before the Wake
  Wakeup want = Wakeup::kWoken;
};

struct ConcurrentCase {
  const char* name;
  std::vector<WaiterCase> waiters;
  std::vector<int> order;  // of completion
};

// Starts every waiter, cancels the marked ones, lets the deadlines pass,
// then wakes: each waiter ends once, with its own cause, the rest in order.
TEST(Waker, ConcurrentWaitersEachEndOnce) {
  const ConcurrentCase cases[] = {
      {"two woken", {{}, {}}, {0, 1}},
      {"three woken", {{}, {}, {}}, {0, 1, 2}},
      {"middle cancelled", {{}, {false, true, Wakeup::kCanceled}, {}}, {1, 0, 2}},
      {"first deadline", {{true, false, Wakeup::kDeadline}, {}, {}}, {0, 1, 2}},
      {"last deadline, first cancelled",
       {{false, true, Wakeup::kCanceled}, {}, {true, false, Wakeup::kDeadline}},
       {0, 2, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto waker = Waker::Make();
    const size_t n = tc.waiters.size();
    std::vector<std::optional<Wakeup>> got(n);
    std::vector<int> order;
    std::vector<asio::cancellation_signal> signals(n);
    for (size_t i = 0; i < n; ++i) {
      const Deadline dl = tc.waiters[i].deadline ? DeadlineClock::now() + 20ms : kNoDeadline;
      asio::co_spawn(io, waker->Wait(dl),
                     asio::bind_cancellation_slot(signals[i].slot(), [&, i](std::exception_ptr e, Wakeup r) {
                       EXPECT_FALSE(e);
                       EXPECT_FALSE(got[i].has_value()) << "completed twice: " << i;
                       got[i] = r;
                       order.push_back(static_cast<int>(i));
                     }));
    }
    Drain(io);
    for (size_t i = 0; i < n; ++i) {
      if (tc.waiters[i].cancel) signals[i].emit(asio::cancellation_type::terminal);
    }
    Drain(io);
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; tc.waiters[i].deadline && !got[i] && k < 1000; ++k) {
        io.restart();
        io.run_one_for(10ms);
      }
    }
    waker->Wake();
    Drain(io);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(got[i].has_value()) << i;
      EXPECT_EQ(*got[i], tc.waiters[i].want) << i;
    }
    EXPECT_EQ(order, tc.order);
    // Nothing of the old waits lingers: a new Wait sees its own Wake.
    std::optional<Wakeup> again;
    asio::co_spawn(io, waker->Wait(kNoDeadline), [&](std::exception_ptr, Wakeup r) { again = r; });
    Drain(io);
    EXPECT_FALSE(again.has_value());
    waker->Wake();
    Drain(io);
    EXPECT_EQ(again, Wakeup::kWoken);
  }
}

// A Wake with nobody waiting is kept for one Wait; one noted by epoch ends
// every wait on that epoch, so a second waiter never misses it.
TEST(Waker, WakeBeforeWaitIsNotLost) {
  asio::io_context io;
  auto waker = Waker::Make();
  const uint64_t epoch = waker->Epoch();
  waker->Wake();
  std::vector<std::optional<Wakeup>> got(4);
  asio::co_spawn(io, waker->Wait(kNoDeadline), [&](std::exception_ptr, Wakeup r) { got[0] = r; });
  asio::co_spawn(io, waker->Wait(epoch, kNoDeadline), [&](std::exception_ptr, Wakeup r) { got[1] = r; });
  asio::co_spawn(io, waker->Wait(epoch, kNoDeadline), [&](std::exception_ptr, Wakeup r) { got[2] = r; });
  Drain(io);
  EXPECT_EQ(got[0], Wakeup::kWoken);
  EXPECT_EQ(got[1], Wakeup::kWoken);
  EXPECT_EQ(got[2], Wakeup::kWoken);
  // The kept Wake was taken: the next plain Wait runs to its deadline, one
  // already past ends at once.
  asio::co_spawn(io, waker->Wait(kDeadlinePassed), [&](std::exception_ptr, Wakeup r) { got[3] = r; });
  Drain(io);
  EXPECT_EQ(got[3], Wakeup::kDeadline);
}

struct Round {
  std::atomic<int> done = 0;
  std::promise<void> all;
};

asio::awaitable<void> WaitWoken(std::shared_ptr<Waker> waker, uint64_t epoch, std::shared_ptr<Round> round) {
  auto op = waker->Wait(epoch, kNoDeadline);
  auto r = co_await std::move(op);
  EXPECT_EQ(r, Wakeup::kWoken);
  if (round->done.fetch_add(1) == 2) round->all.set_value();
}

// Wakes from another thread reach every waiter and lose none: each round
// has three waiters and one Wake racing with their start.
TEST(Waker, WakesFromAnotherThread) {
  asio::io_context io;
  auto waker = Waker::Make();
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 200; ++i) {
    auto round = std::make_shared<Round>();
    auto all = round->all.get_future();
    std::promise<void> noted;
    asio::post(io, [&] {
      const uint64_t epoch = waker->Epoch();
      for (int k = 0; k < 3; ++k) asio::co_spawn(io, WaitWoken(waker, epoch, round), asio::detached);
      noted.set_value();
    });
    noted.get_future().wait();
    waker->Wake();
    ASSERT_EQ(all.wait_for(10s), std::future_status::ready) << i;
  }
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace tarvok::common::net::deadline::detail
