// Races tasks for one answer: the first task that succeeds supplies the
// result and cancels the picker's context, so that the others can stop.
//
//   auto [picker, ctx] = Picker<Msg>::WithTimeout(parent, 5s);
//   for (auto& c : clients) picker.Go([c, ctx] { return c->Exchange(ctx, query); });
//   Msg msg = co_await picker.Wait();     // after every task has ended
//   if (!msg) fail(picker.Error());        // the first failure
//   picker.Close();
//
// Wait returns only when every task has ended; the tasks should watch the
// picker's context, which ends at the first success, at the time-out, when
// the parent ends, or at Wait or Close. A task that throws (a bug) counts as
// a failure with the error "task failed: <what>", and the fault is reported.
//
// Picker is a shared handle: copies refer to the same race, and the tasks
// keep it alive. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::common::picker {

using lib::runtime::Context;
using lib::runtime::Result;

namespace detail {
// The error of a task that threw; reports the fault.
lib::runtime::Error TaskThrew(std::exception_ptr e, const char* what_for);
}  // namespace detail

template <typename T>
class Picker {
 public:
  using Fn = std::function<boost::asio::awaitable<Result<T>>()>;

  // A picker whose context is a child of parent that ends after timeout.
  static std::pair<Picker, Context> WithTimeout(Context parent, std::chrono::nanoseconds timeout) {
    auto [ctx, cancel] = lib::runtime::WithTimeout(std::move(parent), timeout);
    Picker p;
    p.state_->ctx = ctx;
    p.state_->cancel = std::move(cancel);
    return {std::move(p), std::move(ctx)};
  }

  // Starts fn in a task of its own (on the calling worker, or a worker of the
  // default runtime).
  void Go(Fn fn) {
    state_->wg.Add(1);
    auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
    lib::runtime::Spawn(ex, Run(state_, std::move(fn)));
  }

  // Waits for every task started so far, cancels the context and returns the
  // winning value, or T{} when no task succeeded. A cancelled wait (Asio
  // slot) returns what is known so far.
  boost::asio::awaitable<T> Wait() { return WaitImpl(state_); }

  // The first task error; empty when none failed.
  lib::runtime::Error Error() const {
    std::lock_guard lock(state_->mu);
    return state_->err;
  }

  // Cancels the context; always succeeds.
  lib::runtime::Status Close() {
    state_->cancel();
    return {};
  }

 private:
  struct State {
    Context ctx;
    lib::runtime::CancelFunc cancel;  // idempotent and thread-safe
    lib::runtime::WaitGroup wg;
    std::mutex mu;  // guards the fields below
    bool won = false;
    T result{};
    lib::runtime::Error err;
  };

  Picker() : state_(std::make_shared<State>()) {}

  static boost::asio::awaitable<void> Run(std::shared_ptr<State> s, Fn fn) {
    auto guarded = Guarded(std::move(fn));
    Result<T> r = co_await std::move(guarded);
    if (r) {
      bool first = false;
      {
        std::lock_guard lock(s->mu);
        if (!s->won) {
          s->won = first = true;
          s->result = std::move(*r);
        }
      }
      if (first) s->cancel();
    } else {
      std::lock_guard lock(s->mu);
      if (!s->err) s->err = r.error();
    }
    s->wg.Done();
  }

  static boost::asio::awaitable<Result<T>> Guarded(Fn fn) {
    std::exception_ptr thrown;
    try {
      auto running = fn();
      co_return co_await std::move(running);
    } catch (...) {
      thrown = std::current_exception();
    }
    co_return lib::runtime::Fail(detail::TaskThrew(thrown, "picker"));
  }

  static boost::asio::awaitable<T> WaitImpl(std::shared_ptr<State> s) {
    auto waiting = s->wg.Wait();
    co_await std::move(waiting);
    s->cancel();
    std::lock_guard lock(s->mu);
    co_return s->result;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarvok::common::picker
