// Fan-out of items to any number of subscribers, each with its own bounded
// queue.
//
//   Observable<Event> events;
//   auto sub = events.Subscribe();            // Result<Subscription<Event>>
//   events.Publish(ev);                       // never waits
//   Result<Event> next = co_await sub->Receive(ctx);
//   events.UnSubscribe(*sub);                 // the subscriber sees the end
//
// Publish hands the item to every subscriber under one short lock that never
// awaits, so all subscribers see the items in one order, the order in which
// the Publish calls took the lock. A subscriber whose queue is full misses
// that item and nothing else: one that stops reading can neither hold up the
// publisher nor the other subscribers, and it can always be unsubscribed.
//
// Thread-safe. An Observable is an object (neither copyable nor movable); a
// Subscription is a cheap handle, copies refer to the same subscriber.
#pragma once

#include <cstddef>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/channel.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::common::observable {

using lib::runtime::Channel;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;

// Room of every subscriber's queue.
inline constexpr size_t kSubscriberBuffer = 200;

// "observable is closed"
const Error& ErrObservableClosed();

template <typename T>
class Observable;

// The receiving end of one subscriber.
template <typename T>
class Subscription {
 public:
  // The next item. Fails with ErrChannelClosed() once the subscriber was
  // unsubscribed (or the observable closed) and every queued item has been
  // received; with ctx.Err() or ErrCanceled() when the wait is abandoned.
  boost::asio::awaitable<Result<T>> Receive(Context ctx = {}) const {
    return state_->buffer.Receive(std::move(ctx));
  }
  // The next queued item, if any; never waits.
  std::optional<T> TryReceive() const { return state_->buffer.TryReceive(); }
  // True once the subscriber is closed (queued items may still be received).
  bool Closed() const { return state_->buffer.IsClosed(); }

  friend bool operator==(const Subscription& a, const Subscription& b) {
    return a.state_ == b.state_;
  }

 private:
  friend class Observable<T>;
  struct State {
    explicit State(size_t room) : buffer(room) {}
    Channel<T> buffer;
  };
  explicit Subscription(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <typename T>
class Observable {
 public:
  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // A new subscriber with room for kSubscriberBuffer items. Fails with
  // ErrObservableClosed() once the observable is closed.
  Result<Subscription<T>> Subscribe() {
    auto state = std::make_shared<typename Subscription<T>::State>(kSubscriberBuffer);
    std::lock_guard lock(mu_);
    if (done_) return lib::runtime::Fail(ErrObservableClosed());
    listener_.emplace(state.get(), state);
    count_.store(listener_.size(), std::memory_order_relaxed);
    return Subscription<T>(std::move(state));
  }

  // Removes the subscriber and closes its queue: its reader receives what is
  // queued, then the end of the stream. Unknown or already removed
  // subscriptions are ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    std::shared_ptr<typename Subscription<T>::State> state;
    {
      std::lock_guard lock(mu_);
      auto it = listener_.find(sub.state_.get());
      if (it == listener_.end()) return;
      state = std::move(it->second);
      listener_.erase(it);
      count_.store(listener_.size(), std::memory_order_relaxed);
    }
    state->buffer.Close();
  }

  // Offers item to every subscriber; a subscriber whose queue is full misses
  // it. Never waits. Returns how many subscribers took it. After Close, does
  // nothing.
  size_t Publish(const T& item) {
    std::lock_guard lock(mu_);
    if (done_) return 0;
    size_t taken = 0;
    for (auto& [key, state] : listener_) {
      if (state->buffer.TrySend(item)) ++taken;
    }
    return taken;
  }

  // Whether anyone is subscribed, without taking the lock: lets a source skip
  // building an item nobody would receive. A subscriber added at the same
  // moment may be missed.
  bool HasSubscribers() const { return count_.load(std::memory_order_relaxed) != 0; }

  // The source has ended: every subscriber is closed (readers drain what is
  // queued and then see the end) and Subscribe fails from now on.
  // Subscribers stay registered, so UnSubscribe of them still works (and
  // closes nothing twice). Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    for (auto& [key, state] : listener_) state->buffer.Close();
  }

 private:
  using StatePtr = std::shared_ptr<typename Subscription<T>::State>;

  std::mutex mu_;  // guards listener_ and done_; never held across an await
  std::unordered_map<const void*, StatePtr> listener_;
  bool done_ = false;
  std::atomic<size_t> count_{0};
};

}  // namespace tarvok::common::observable
