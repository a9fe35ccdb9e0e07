// Small list and text helpers shared across the engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/runtime/error.h"

namespace tarvok::common::utils {

// A new list whose element i is fn(list[i]).
template <typename T, typename Fn>
auto Map(const std::vector<T>& list, Fn&& fn) {
  std::vector<std::decay_t<std::invoke_result_t<Fn&, const T&>>> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(fn(v));
  return out;
}

// As above, keeping an absent list absent.
template <typename T, typename Fn>
auto Map(const std::optional<std::vector<T>>& list, Fn&& fn)
    -> std::optional<decltype(Map(*list, fn))> {
  if (!list) return std::nullopt;
  return Map(*list, std::forward<Fn>(fn));
}

// The elements for which test is true, in order.
template <typename T, typename Test>
std::vector<T> Filter(const std::vector<T>& list, Test&& test) {
  std::vector<T> out;
  for (const auto& v : list) {
    if (test(v)) out.push_back(v);
  }
  return out;
}

// Reverses the elements (or characters) in place and gives the same list.
template <typename Container>
Container& Reverse(Container& list) {
  std::reverse(list.begin(), list.end());
  return list;
}

// value unless it is its type's empty value, else def.
template <typename T>
T EmptyOr(T value, T def) {
  return value == T{} ? std::move(def) : std::move(value);
}

// A list gives one text per element in its default text form (texts
// unchanged, numbers in decimal, nested lists as "[a b]"); a text gives a
// one-element list; anything else fails with
// "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const boost::json::value& value);

// The pieces of text between runs of ASCII white space (space, tab, line
// feed, carriage return, vertical tab, form feed), in order; none for blank
// text. Views into text.
std::vector<std::string_view> Fields(std::string_view text);

// Views of the same bytes without copying; neither side may change them while
// the view is in use.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tarvok::common::utils
