// TypedValue publishes immutable values of any type: every write makes a new
// copy and swaps one atomic reference, so a reader always sees a whole value.
#pragma once

#include <atomic>
#include <memory>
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
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  T Load() const {
    auto p = ref_.load();
    return p ? *p : T{};
  }
  // The stored value, or nullopt when nothing was ever stored.
  std::optional<T> LoadOk() const {
    auto p = ref_.load();
    if (!p) return std::nullopt;
    return *p;
  }
  void Store(T v) { ref_.store(std::make_shared<const T>(std::move(v))); }
  // Gives the value replaced (T{} when none).
  T Swap(T v) {
    auto old = ref_.exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // Replaces the value with new_value when the current value (T{} when never
  // stored) equals old_value. Equality is T's operator==, so a value equal to
  // old_value that another writer stored in between still matches.
  bool CompareAndSwap(const T& old_value, T new_value) {
    auto desired = std::make_shared<const T>(std::move(new_value));
    auto current = ref_.load();
    for (;;) {
      const T zero{};
      const T& value = current ? *current : zero;
      if (!(value == old_value)) return false;
      // On failure current is reloaded with the reference another task
      // stored, and its value is compared again.
      if (ref_.compare_exchange_weak(current, desired)) return true;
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
  std::atomic<std::shared_ptr<const T>> ref_;
};

template <typename T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace tarvok::common::atomic
