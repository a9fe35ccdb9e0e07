// Pool: a bounded set of idle, reusable elements (typically connected
// protocol connections), handed out oldest first and dropped when they stayed
// idle too long. Taking and returning never wait: an empty pool builds a new
// element with its factory, a full one evicts what is returned.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::component::pool {

using TimePoint = std::chrono::steady_clock::time_point;
// The monotonic clock ages are measured on; replaceable for tests.
using Clock = std::function<TimePoint()>;

struct Settings {
  int size = 10;        // capacity of the idle queue; 0 keeps nothing
  int64_t max_age = 0;  // milliseconds an element may stay idle; 0: no limit
  Clock clock;          // empty: std::chrono::steady_clock::now
};

// Edits the settings of a new pool; applied in the order given.
using Option = std::function<void(Settings&)>;

inline Option WithAge(int64_t milliseconds) {
  return [milliseconds](Settings& s) { s.max_age = milliseconds; };
}
// A negative capacity counts as 0.
inline Option WithSize(int size) {
  return [size](Settings& s) { s.size = size < 0 ? 0 : size; };
}
inline Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}

// Sets the function that disposes of elements the pool drops.
template <typename F>
struct EvictOption {
  F fn;
};
template <typename F>
EvictOption<F> WithEvict(F fn) {
  return EvictOption<F>{std::move(fn)};
}

template <typename T>
class Pool {
 public:
  using Factory = std::function<boost::asio::awaitable<Result<T>>(lib::runtime::Context)>;
  using Evict = std::function<void(T)>;

  template <typename... Opts>
  explicit Pool(Factory factory, Opts&&... options) : factory_(std::move(factory)) {
    (Apply(std::forward<Opts>(options)), ...);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Passes every element still idle to the evict function.
  ~Pool() {
    std::deque<Idle> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
    for (Idle& e : idle) Drop(std::move(e.elm));
  }

  // The oldest idle element that is not too old (older ones are evicted on
  // the way), else the factory's result for ctx, error included.
  boost::asio::awaitable<Result<T>> GetContext(lib::runtime::Context ctx) {
    if (std::optional<T> elm = TakeIdle()) co_return std::move(*elm);
    auto making = factory_(std::move(ctx));
    co_return co_await std::move(making);
  }

  // GetContext with the background context.
  boost::asio::awaitable<Result<T>> Get() { return GetContext(lib::runtime::Context::Background()); }

  // Returns elm to the pool; when the pool is full it is evicted at once.
  void Put(T elm) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < static_cast<size_t>(settings_.size)) {
        idle_.push_back(Idle{std::move(elm), Now()});
        return;
      }
    }
    Drop(std::move(elm));
  }

 private:
  struct Idle {
    T elm;
    TimePoint time;  // when it was put back
  };

  void Apply(const Option& option) { option(settings_); }
  template <typename F>
  void Apply(EvictOption<F> option) {
    evict_ = std::move(option.fn);
  }

  TimePoint Now() const { return settings_.clock ? settings_.clock() : std::chrono::steady_clock::now(); }

  void Drop(T elm) {
    if (evict_) evict_(std::move(elm));
  }

  std::optional<T> TakeIdle() {
    const TimePoint now = Now();
    for (;;) {
      std::optional<Idle> e;
      {
        std::lock_guard lock(mu_);
        if (idle_.empty()) return std::nullopt;
        e.emplace(std::move(idle_.front()));
        idle_.pop_front();
      }
      const int64_t age =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (settings_.max_age != 0 && age > settings_.max_age) {
        Drop(std::move(e->elm));
        continue;
      }
      return std::move(e->elm);
    }
  }

  Factory factory_;
  Evict evict_;
  Settings settings_;
  std::mutex mu_;
  std::deque<Idle> idle_;
};

// New: a pool around factory with the options applied in order.
template <typename T, typename... Opts>
std::unique_ptr<Pool<T>> New(typename Pool<T>::Factory factory, Opts&&... options) {
  return std::make_unique<Pool<T>>(std::move(factory), std::forward<Opts>(options)...);
}

}  // namespace tarvok::component::pool
