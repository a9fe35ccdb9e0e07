// A list of callbacks of one argument type. Emit calls every registered
// callback with a value, each in a task of its own, and never waits for them.
//
//   Callback<bool> on_change;                       // process-wide value
//   auto closer = on_change.Register([](bool off) { ... });
//   on_change.Emit(true);
//   closer.Close();                                 // removes that one callback
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/error.h"
#include "lib/runtime/runtime.h"

namespace tarvok::common::utils {

// Removes one registration. Copies share it: only the first Close of any of
// them acts. Close always succeeds.
class CallbackCloser {
 public:
  CallbackCloser() = default;
  lib::runtime::Status Close() const {
    if (state_ && !state_->closed.exchange(true, std::memory_order_acq_rel)) state_->remove();
    return {};
  }

 private:
  template <typename T>
  friend class Callback;
  struct State {
    std::atomic<bool> closed{false};
    std::function<void()> remove;
  };
  explicit CallbackCloser(std::function<void()> remove) : state_(std::make_shared<State>()) {
    state_->remove = std::move(remove);
  }
  std::shared_ptr<State> state_;
};

template <typename T>
class Callback {
 public:
  using Fn = std::function<void(T)>;

  Callback() : list_(std::make_shared<List>()) {}
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // Appends fn. The same function may be registered more than once; each
  // registration is called and closed on its own.
  CallbackCloser Register(Fn fn) {
    typename std::list<Fn>::iterator it;
    {
      std::unique_lock lock(list_->mutex);
      it = list_->fns.insert(list_->fns.end(), std::move(fn));
    }
    std::weak_ptr<List> weak = list_;
    return CallbackCloser([weak, it] {
      if (auto list = weak.lock()) {
        std::unique_lock lock(list->mutex);
        list->fns.erase(it);
      }
    });
  }

  // Starts one task per registered callback, in registration order, and
  // returns without waiting for any of them. A callback may block: it runs
  // on the blocking pool, never on a worker. Callbacks registered meanwhile
  // are not called by this Emit.
  void Emit(const T& value) const {
    std::shared_lock lock(list_->mutex);
    for (const Fn& fn : list_->fns) {
      lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), Invoke(fn, value));
    }
  }

 private:
  struct List {
    std::shared_mutex mutex;  // guards fns; held only to change or walk it
    std::list<Fn> fns;        // registration order
  };

  // The references stay valid: this frame outlives the Offload it awaits.
  // (Move-capturing the coroutine's parameters instead makes g++ 12 destroy
  // them twice.)
  static boost::asio::awaitable<void> Invoke(Fn fn, T value) {
    auto offloaded = lib::runtime::Offload([&fn, &value] { fn(std::move(value)); });
    co_await std::move(offloaded);
  }

  std::shared_ptr<List> list_;
};

}  // namespace tarvok::common::utils
