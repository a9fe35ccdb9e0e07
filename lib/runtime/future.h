// One-shot results passed between tasks on any workers.
//
//   auto [promise, future] = MakePromise<int>();
//   Spawn(other_worker, Produce(std::move(promise)));   // promise.SetValue(7)
//   Result<int> v = co_await future.Get(ctx);
//
//   Future<int> f = SpawnFuture(ex, Compute());          // spawn and join
//   Result<int> r = co_await f.Get();
//
// A promise destroyed without a value fails its future with
// ErrBrokenPromise(). Only the first SetValue/SetError counts. Promise and
// Future are move-only; Get() hands the value to its one caller.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::lib::runtime {

// "broken promise"
const Error& ErrBrokenPromise();

namespace detail {
template <typename T>
struct FutureState {
  Event ready;
  std::atomic<bool> claimed{false};
  // Written once by the claimant before `ready` is set, read after.
  std::optional<Result<T>> value;

  bool Publish(Result<T> v) {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return false;
    value.emplace(std::move(v));
    ready.Set();
    return true;
  }
};
}  // namespace detail

template <typename T>
class Future;

template <typename T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      Break();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Promise() { Break(); }

  template <typename... V>
  bool SetValue(V&&... v) {
    if constexpr (std::is_void_v<T>) {
      static_assert(sizeof...(V) == 0);
      return state_->Publish(Status());
    } else {
      return state_->Publish(Result<T>(std::in_place, std::forward<V>(v)...));
    }
  }
  bool SetError(Error e) { return state_->Publish(Fail(std::move(e))); }
  Future<T> GetFuture() const;

 private:
  void Break() {
    if (state_) state_->Publish(Fail(ErrBrokenPromise()));
  }
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <typename T>
class Future {
 public:
  Future() = default;
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;

  bool Valid() const { return state_ != nullptr; }
  bool Ready() const { return state_ && state_->ready.IsSet(); }
  // Waits for the result and moves it out. Fails with ctx.Err() or
  // ErrCanceled() when the wait is abandoned; a later Get() still works.
  boost::asio::awaitable<Result<T>> Get(Context ctx = {}) {
    return GetImpl(state_, std::move(ctx));
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : state_(std::move(s)) {}
  static boost::asio::awaitable<Result<T>> GetImpl(std::shared_ptr<detail::FutureState<T>> s,
                                                   Context ctx) {
    auto ready = s->ready.Wait(std::move(ctx));
    Status st = co_await std::move(ready);

    if (!st) co_return Fail(st.error());
    co_return std::move(*s->value);
  }
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <typename T>
Future<T> Promise<T>::GetFuture() const {
  return Future<T>(state_);
}

template <typename T>
std::pair<Promise<T>, Future<T>> MakePromise() {
  Promise<T> p;
  Future<T> f = p.GetFuture();
  return {std::move(p), std::move(f)};
}

namespace detail {
template <typename T>
boost::asio::awaitable<void> RunIntoPromise(boost::asio::awaitable<T> task, Promise<T> p) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      p.SetValue();
    } else {
      auto value = co_await std::move(task);
      p.SetValue(std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string what = DescribeException(failure);
    ReportBug("task ended with an exception: " + what);
    p.SetError(Error::New("task failed: " + what));
  }
}
}  // namespace detail

// Spawn with a joinable result. An exception escaping task is reported like
// Spawn's and the future fails with "task failed: <what>".
template <typename T>
Future<T> SpawnFuture(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  Promise<T> p;
  Future<T> f = p.GetFuture();
  Spawn(ex, detail::RunIntoPromise(std::move(task), std::move(p)));
  return f;
}

}  // namespace tarvok::lib::runtime

namespace tarvok {
using lib::runtime::Future;
using lib::runtime::MakePromise;
using lib::runtime::Promise;
using lib::runtime::SpawnFuture;
}  // namespace tarvok
