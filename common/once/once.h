// Run-once guards for plain (non-awaiting) initialisation: a guard that can
// be re-armed and asked whether it has run, and a value computed on first use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarvok::common::once {

// Runs its function once; the lock is held while the function runs, so
// concurrent callers of Do wait for it. The function must not await or call
// back into the same guard.
class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <typename F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(fn)();
    done_.store(true, std::memory_order_release);
  }

  // Re-arms the guard: waits for a run in progress, then clears the flag so
  // that the next Do runs its function again.
  void Reset() {
    std::lock_guard lock(mu_);
    done_.store(false, std::memory_order_release);
  }

  // Whether the function has run (and the guard was not reset since).
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

// A function that calls fn the first time it is called and returns that same
// value on every call after. Copies share the value. Thread-safe; fn must not
// await.
template <typename F>
auto OnceValue(F fn) -> std::function<std::invoke_result_t<F&>()> {
  using R = std::invoke_result_t<F&>;
  struct State {
    explicit State(F f) : fn(std::move(f)) {}
    std::once_flag flag;
    F fn;
    std::optional<R> value;
  };
  auto state = std::make_shared<State>(std::move(fn));
  return [state]() -> R {
    std::call_once(state->flag, [&] { state->value.emplace(state->fn()); });
    return *state->value;
  };
}

}  // namespace tarvok::common::once
