// One run at a time of an operation without a key, its outcome reused for a
// wait period.
//
//   Single<std::shared_ptr<const Table>> single(20s);
//   auto [table, shared] = co_await single.Do(LoadTable);
//
// While a run is in flight, further callers wait for it and get its outcome.
// After it finished, its outcome (value or error alike) is handed out again
// without a new run until `wait` has passed since it was recorded (a caller
// at exactly `wait` runs the operation again). Reset forgets the run in flight
// and the stored outcome: callers already waiting still get that run's
// outcome, but it is not stored, and the next caller starts a new run.
//
// An operation that throws (a bug) is reported through lib/runtime's fault
// reporter, and its callers get an error "operation threw: <what>" in place
// of a value, like any other failed run.
//
// Thread-safe; the lock is never held while the operation runs or a caller
// waits. A waiting caller whose coroutine is cancelled (Asio cancellation
// slot) stops waiting with ErrCanceled(); the run goes on. When the caller
// that runs the operation is cancelled, its aborted outcome is neither stored
// nor handed to the callers waiting for it: they start over, and the first of
// them runs the operation anew.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/runtime/error.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::common::singledo {

using lib::runtime::Error;
using lib::runtime::Result;

template <typename T>
struct DoResult {
  Result<T> val;
  // False for the caller that ran the operation itself; true for callers
  // served by another caller's run or by the stored outcome.
  bool shared = false;
};

namespace detail {
// The error a caller gets when the operation threw; reports the fault.
Error Thrown(std::exception_ptr e);
}  // namespace detail

template <typename T, typename Clock = std::chrono::steady_clock>
class Single {
 public:
  using Fn = std::function<boost::asio::awaitable<Result<T>>()>;

  explicit Single(std::chrono::nanoseconds wait) : state_(std::make_shared<State>(wait)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // fn is kept alive until its run has finished.
  boost::asio::awaitable<DoResult<T>> Do(Fn fn) { return DoImpl(state_, std::move(fn)); }

  void Reset() {
    std::lock_guard lock(state_->mu);
    state_->call.reset();
    state_->result.reset();
  }

 private:
  struct Call {
    lib::runtime::Event done;
    std::optional<Result<T>> val;  // written once before `done` is set
    bool cancelled = false;        // likewise: the runner's caller was cancelled
  };
  struct Stored {
    Result<T> val;
    typename Clock::time_point time;
  };
  struct State {
    explicit State(std::chrono::nanoseconds w) : wait(w) {}
    std::mutex mu;  // guards call and result
    const std::chrono::nanoseconds wait;
    std::shared_ptr<Call> call;    // the run in flight
    std::optional<Stored> result;  // the last recorded outcome
  };

  static boost::asio::awaitable<DoResult<T>> DoImpl(std::shared_ptr<State> s, Fn fn) {
    for (;;) {
      std::shared_ptr<Call> joined;
      std::shared_ptr<Call> mine;
      {
        std::lock_guard lock(s->mu);
        if (s->result && Clock::now() - s->result->time < s->wait) {
          co_return DoResult<T>{s->result->val, true};
        }
        s->result.reset();
        if (s->call) {
          joined = s->call;
        } else {
          mine = std::make_shared<Call>();
          s->call = mine;
        }
      }
      if (joined) {
        auto finished = joined->done.Wait();
        auto st = co_await std::move(finished);
        if (!st) co_return DoResult<T>{lib::runtime::Fail(st.error()), true};
        // The runner's caller was cancelled: its aborted outcome says
        // nothing about the operation, so this caller tries again (and may
        // run it itself).
        if (joined->cancelled) continue;
        co_return DoResult<T>{*joined->val, true};
      }
      auto run = Run(std::move(fn));
      Result<T> val = co_await std::move(run);
      boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
      const bool cancelled = cs.cancelled() != boost::asio::cancellation_type::none ||
                             (!val && Is(val.error(), lib::runtime::ErrCanceled()));
      mine->val.emplace(val);
      mine->cancelled = cancelled;
      mine->done.Set();
      {
        std::lock_guard lock(s->mu);
        if (s->call == mine) {
          s->call.reset();
          if (!cancelled) s->result.emplace(Stored{val, Clock::now()});
        }
      }
      co_return DoResult<T>{std::move(val), false};
    }
  }

  static boost::asio::awaitable<Result<T>> Run(Fn fn) {
    std::exception_ptr thrown;
    try {
      auto running = fn();
      co_return co_await std::move(running);
    } catch (...) {
      thrown = std::current_exception();
    }
    co_return lib::runtime::Fail(detail::Thrown(thrown));
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarvok::common::singledo
