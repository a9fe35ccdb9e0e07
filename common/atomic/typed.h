// TypedValue publishes immutable values of any type: every write makes a new
// copy and swaps one reference, so a reader always sees a whole value and
// never waits for anything but another reference copy.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/runtime/error.h"

namespace tarvok::common::atomic {

// How a TypedValue<T> is written to and read from JSON: Marshal(const T&)
// giving the JSON text and Unmarshal(json, T&) giving a Status. The default
// for every type Boost.JSON converts is in common/atomic/typed_json.h, which
// callers of MarshalJSON and UnmarshalJSON include; specialise it for other
// types that need a JSON form.
template <typename T>
struct JsonCodec;

template <typename T>
class TypedValue {
 public:
  // Never stored: Load gives T{}, LoadOk gives nullopt.
  TypedValue() = default;
  explicit TypedValue(T v) : ref_(std::make_shared<const T>(std::move(v))) {}
  ~TypedValue() = default;
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  T Load() const {
    auto p = Get();
    return p ? *p : T{};
  }
  // The stored value, or nullopt when nothing was ever stored.
  std::optional<T> LoadOk() const {
    auto p = Get();
    if (!p) return std::nullopt;
    return *p;
  }
  void Store(T v) { Exchange(std::make_shared<const T>(std::move(v))); }
  // Gives the value replaced (T{} when none).
  T Swap(T v) {
    auto old = Exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // Replaces the value with new_value when the current value (T{} when never
  // stored) equals old_value. Equality is T's operator==, so a value equal to
  // old_value that another writer stored in between still matches.
  bool CompareAndSwap(const T& old_value, T new_value) {
    auto desired = std::make_shared<const T>(std::move(new_value));
    for (;;) {
      auto current = Get();
      const T zero{};
      const T& value = current ? *current : zero;
      // Compared outside the lock: T's operator== may be arbitrary code.
      if (!(value == old_value)) return false;
      std::unique_lock lock(mu_);
      if (ref_ == current) {
        std::swap(ref_, desired);
        lock.unlock();
        return true;  // the replaced value is released by desired's destructor
      }
      // Another task replaced the value meanwhile: compare its value again.
    }
  }

  // The JSON of Load (a never-stored value is written as T{}).
  std::string MarshalJSON() const { return JsonCodec<T>::Marshal(Load()); }
  // Decodes into a fresh T and stores it; on error the value is kept.
  Status UnmarshalJSON(std::string_view json) {
    T fresh{};
    auto st = JsonCodec<T>::Unmarshal(json, fresh);
    if (!st) return st;
    Store(std::move(fresh));
    return {};
  }
  T MarshalYAML() const { return Load(); }
  template <typename Decode>
  Status UnmarshalYAML(Decode&& decode) {
    T fresh{};
    auto st = decode(fresh);
    if (!st) return st;
    Store(std::move(fresh));
    return {};
  }

 private:
  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mu_);
    return ref_;
  }
  // Gives the replaced reference, so the old value is freed outside the lock.
  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> next) {
    std::lock_guard lock(mu_);
    std::swap(ref_, next);
    return next;
  }

  // The lock only covers copying or swapping the reference, never the use of
  // a value, so readers cannot be held up by anything but another copy.
  // Work-around: libstdc++ 12's std::atomic<std::shared_ptr> (a lock bit, not
  // lock-free either) releases that bit with relaxed order after a load,
  // which leaves the pointer read unordered with the next writer: a data race
  // in the memory model that ThreadSanitizer reports.
  mutable std::mutex mu_;
  std::shared_ptr<const T> ref_;
};

}  // namespace tarvok::common::atomic
