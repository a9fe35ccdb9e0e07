// Cancellation contexts: a tree of cancellation with deadlines, a cause and
// values, shared by the tasks that work on one request.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   auto st = co_await Sleep(ctx, 1s);            // fails with ctx.Err() when cancelled
//   auto [ec, n] = co_await RunUnder(ctx,          // any Asio operation, cancelled
//       sock.async_read_some(buf, asio::as_tuple(asio::use_awaitable)));  // with ctx
//   cancel();                                      // ErrCanceled; cancel(err) sets a cause
//
// Cancelling a context cancels all contexts derived from it; cancelling a
// derived one leaves the parent alone. Err() is empty until cancelled, then
// ErrCanceled(), ErrDeadlineExceeded() or the cause given to the cancel
// function; derived contexts report the same cause. A Context is a cheap
// shared handle; a default-constructed one is Background() (never cancelled).
// Everything here is thread-safe.
//
// Waiting primitives (Sleep, the locks, channels ...) take a Context and
// register with it directly. RunUnder serves Asio operations, which only know
// cancellation slots: cancelling the context emits a terminal cancellation on
// the executor of the coroutine that awaits, whichever thread cancels.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/error.h"

namespace tarvok::lib::runtime {

namespace detail {
struct ContextNode;
struct CancelNode;
struct ContextAccess;
}  // namespace detail

// A typed key for context values. Its address is its identity, so declare
// keys once (namespace scope or function-local static):
//   const ContextKey<std::string> kUserKey("user");
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

// Keeps a callback registered by Context::OnCancel. Destroying or resetting it
// unregisters the callback and, if the callback is running on another thread
// at that moment, waits for it to return.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  void Reset() { cb_.reset(); }

 private:
  friend class Context;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background() { return Context(); }

  // Empty until cancelled; then the cause.
  Error Err() const;
  // False for contexts that can never be cancelled (Background and values
  // derived from it only).
  bool CanCancel() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under key by this context or the nearest ancestor that
  // has one; nullptr if none. Valid while the context lives.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Completes when the context is cancelled (at once if it already is), or
  // when the awaiting coroutine is cancelled through its Asio slot.
  boost::asio::awaitable<void> Done() const;

  // Runs fn once when the context is cancelled, on the cancelling thread (or
  // right here if it already is). fn must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // The underlying stop token (never stops for Background).
  std::stop_token Token() const;

 private:
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<detail::ContextNode> node_;
};

// Cancels its context. cancel() sets ErrCanceled(); cancel(err) sets err as
// the cause. Only the first cancellation counts; calling it again does
// nothing. Copies cancel the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = Error()) const;

 private:
  friend struct detail::ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::CancelNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::CancelNode> node_;
};

std::pair<Context, CancelFunc> WithCancel(Context parent);
// Cancelled with ErrDeadlineExceeded() at deadline (or the parent's earlier
// one). The timer runs on a worker of Runtime::Default().
std::pair<Context, CancelFunc> WithDeadline(Context parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(Context parent, std::chrono::nanoseconds timeout);

Context ContextWithValueErased(Context parent, const void* key, std::shared_ptr<const void> value);
template <typename T, typename V>
Context WithValue(Context parent, const ContextKey<T>& key, V&& value) {
  return ContextWithValueErased(std::move(parent), &key,
                                std::make_shared<const T>(std::forward<V>(value)));
}

// Waits for d. Fails with ctx.Err() when ctx is cancelled first, with
// ErrCanceled() when the awaiting coroutine is cancelled through its slot.
boost::asio::awaitable<Status> Sleep(Context ctx, std::chrono::nanoseconds d);
boost::asio::awaitable<Status> Sleep(std::chrono::nanoseconds d);

namespace detail {
boost::asio::awaitable<void> RunUnderErased(Context ctx, boost::asio::awaitable<void> op);

template <typename T>
boost::asio::awaitable<void> StoreResult(boost::asio::awaitable<T> op, std::optional<T>* out) {
  auto result = co_await std::move(op);
  out->emplace(std::move(result));
}
}  // namespace detail

// Awaits op (typically one Asio operation made with use_awaitable or
// as_tuple(use_awaitable)) so that cancelling ctx, before or while op runs,
// delivers a terminal cancellation to it on the awaiting coroutine's
// executor. The awaiting coroutine's own slot keeps working as well. Meant for
// one operation: within a longer coroutine check ctx.Err() between steps.
template <typename T>
boost::asio::awaitable<T> RunUnder(Context ctx, boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    auto guarded = detail::RunUnderErased(std::move(ctx), std::move(op));
    co_await std::move(guarded);
  } else {
    std::optional<T> out;
    auto storing = detail::StoreResult(std::move(op), &out);
    auto guarded = detail::RunUnderErased(std::move(ctx), std::move(storing));
    co_await std::move(guarded);

    co_return std::move(*out);
  }
}

}  // namespace tarvok::lib::runtime

namespace tarvok {
using lib::runtime::CancelFunc;
using lib::runtime::CancelRegistration;
using lib::runtime::Context;
using lib::runtime::ContextKey;
using lib::runtime::RunUnder;
using lib::runtime::Sleep;
using lib::runtime::WithCancel;
using lib::runtime::WithDeadline;
using lib::runtime::WithTimeout;
using lib::runtime::WithValue;
}  // namespace tarvok
