// Runs keyed tasks concurrently, at most n at a time when limited, and keeps
// each task's outcome under its key. The first failure is kept with its key
// and cancels the batch's context; tasks already running go on.
//
//   auto [batch, ctx] = Batch<bool>::New(Context(), {WithConcurrencyNum(50)});
//   batch.Go(request_text, [=] { return TestDelay(ctx, request_text); });
//
// A task that throws (a bug) fails with "task failed: <what>" and the fault
// is reported. Batch is a shared handle: copies refer to the same batch, and
// the tasks keep it alive. Thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::common::batch {

using lib::runtime::Context;

// One finished task.
template <typename T>
struct Result {
  T value{};
  lib::runtime::Error err;
};

// The first failure of a batch.
struct Error {
  std::string key;
  lib::runtime::Error err;
};

// The settings options edit, in the order given.
struct Settings {
  std::optional<int64_t> concurrency;  // absent: no limit
};
using Option = std::function<void(Settings&)>;

// At most n task functions run at the same time; further tasks wait for a
// free slot in arrival order. n < 1 means no limit.
Option WithConcurrencyNum(int n);

namespace detail {
// The error of a task that threw; reports the fault.
lib::runtime::Error TaskThrew(std::exception_ptr e);
}  // namespace detail

template <typename T>
struct BatchPeer;  // test access

template <typename T>
class Batch {
 public:
  using Fn = std::function<boost::asio::awaitable<lib::runtime::Result<T>>()>;

  // A batch whose context is a cancellable child of parent.
  static std::pair<Batch, Context> New(Context parent, std::vector<Option> options = {}) {
    Settings settings;
    for (const auto& opt : options) opt(settings);
    Batch b;
    if (settings.concurrency) {
      b.state_->queue = std::make_unique<lib::runtime::Semaphore>(*settings.concurrency);
    }
    auto [ctx, cancel] = lib::runtime::WithCancel(std::move(parent));
    b.state_->cancel = std::move(cancel);
    return {std::move(b), std::move(ctx)};
  }

  // Starts fn in a task of its own (on the calling worker, or a worker of the
  // default runtime), once a slot is free.
  void Go(std::string key, Fn fn) {
    state_->wg.Add(1);
    auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
    lib::runtime::Spawn(ex, Run(state_, std::move(key), std::move(fn)));
  }

 private:
  friend struct BatchPeer<T>;
  struct State {
    std::unique_ptr<lib::runtime::Semaphore> queue;  // present with a limit
    lib::runtime::WaitGroup wg;
    std::mutex mux;  // guards result and err
    std::unordered_map<std::string, Result<T>> result;
    std::optional<Error> err;
    lib::runtime::CancelFunc cancel;
  };

  Batch() : state_(std::make_shared<State>()) {}

  static boost::asio::awaitable<void> Run(std::shared_ptr<State> s, std::string key, Fn fn) {
    bool holds_slot = false;
    if (s->queue) {
      auto acquiring = s->queue->Acquire(1);
      lib::runtime::Status st = co_await std::move(acquiring);
      holds_slot = st.has_value();
    }
    auto guarded = Guarded(std::move(fn));
    lib::runtime::Result<T> r = co_await std::move(guarded);
    Result<T> entry;
    if (r) {
      entry.value = std::move(*r);
    } else {
      entry.err = r.error();
      bool first = false;
      {
        std::lock_guard lock(s->mux);
        if (!s->err) {
          s->err = Error{key, r.error()};
          first = true;
        }
      }
      if (first) s->cancel();
    }
    {
      std::lock_guard lock(s->mux);
      s->result.insert_or_assign(key, std::move(entry));
    }
    if (holds_slot) s->queue->Release(1);
    s->wg.Done();
  }

  static boost::asio::awaitable<lib::runtime::Result<T>> Guarded(Fn fn) {
    std::exception_ptr thrown;
    try {
      auto running = fn();
      co_return co_await std::move(running);
    } catch (...) {
      thrown = std::current_exception();
    }
    co_return lib::runtime::Fail(detail::TaskThrew(thrown));
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarvok::common::batch
