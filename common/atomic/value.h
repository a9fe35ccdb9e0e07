// Lock-free values for settings that the control surfaces change while the
// data path reads them, and for flags and counters shared between tasks. Each
// can sit directly in a record that is published as JSON or read from YAML.
//
// YAML forms: MarshalYAML gives the plain value to encode; UnmarshalYAML takes
// the decoder's operation, a callable `Status(T&)` that fills a fresh value.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/runtime/error.h"

namespace tarvok::common::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }

  // "true" or "false".
  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  // Only the JSON literals true and false are accepted; on error the value is
  // kept.
  Status UnmarshalJSON(std::string_view json);
  bool MarshalYAML() const { return Load(); }
  template <typename Decode>
  Status UnmarshalYAML(Decode&& decode) {
    bool fresh = false;
    auto st = decode(fresh);
    if (!st) return st;
    Store(fresh);
    return {};
  }

 private:
  std::atomic<bool> v_{false};
};

inline Bool NewBool(bool v) { return Bool(v); }

namespace detail {
// Reads a JSON integer that fits in [min, max]; fractions, exponents and
// other kinds of value are refused.
Result<int64_t> ParseJSONInt(std::string_view json, int64_t min, int64_t max);
}  // namespace detail

// Int32 and Int64 share one implementation; their text, JSON and YAML forms
// are the decimal integer.
template <typename T>
class Int {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>);

 public:
  Int() = default;
  explicit Int(T v) : v_(v) {}
  Int(const Int&) = delete;
  Int& operator=(const Int&) = delete;

  T Load() const { return v_.load(); }
  void Store(T v) { v_.store(v); }
  T Swap(T v) { return v_.exchange(v); }
  bool CompareAndSwap(T old_value, T new_value) {
    return v_.compare_exchange_strong(old_value, new_value);
  }
  // Adds delta (wrapping on overflow) and gives the new value.
  T Add(T delta) {
    using U = std::make_unsigned_t<T>;
    T prev = v_.fetch_add(delta);
    return static_cast<T>(static_cast<U>(prev) + static_cast<U>(delta));
  }

  std::string String() const { return std::to_string(Load()); }
  std::string MarshalJSON() const { return String(); }
  // A JSON integer within T's range; on error the value is kept.
  Status UnmarshalJSON(std::string_view json) {
    auto v = detail::ParseJSONInt(json, std::numeric_limits<T>::min(),
                                  std::numeric_limits<T>::max());
    if (!v) return Fail(v.error());
    Store(static_cast<T>(*v));
    return {};
  }
  T MarshalYAML() const { return Load(); }
  template <typename Decode>
  Status UnmarshalYAML(Decode&& decode) {
    T fresh = 0;
    auto st = decode(fresh);
    if (!st) return st;
    Store(fresh);
    return {};
  }

 private:
  std::atomic<T> v_{0};
};

using Int32 = Int<int32_t>;
using Int64 = Int<int64_t>;

inline Int32 NewInt32(int32_t v) { return Int32(v); }
inline Int64 NewInt64(int64_t v) { return Int64(v); }

// An enumeration whose values fit 32 bits (the dispatcher's mode and status),
// held as an atomic 32-bit integer.
template <typename E>
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(E v) : v_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  E Load() const { return static_cast<E>(v_.load()); }
  void Store(E v) { v_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> v_{0};
};

template <typename E>
Int32Enum<E> NewInt32Enum(E v) {
  return Int32Enum<E>(v);
}

}  // namespace tarvok::common::atomic
