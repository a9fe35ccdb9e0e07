// Lookup helpers shared by the enumerations: their values run from 0 without
// gaps, so a value's text is an index into a fixed array.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace tarvok::constant::detail {

// The text of value v in table, or fallback when v lies outside the table.
template <typename E, size_t N>
constexpr std::string_view TextOf(const std::array<std::string_view, N>& table, E v,
                                  std::string_view fallback) {
  auto i = static_cast<std::underlying_type_t<E>>(v);
  if (i < 0 || static_cast<size_t>(i) >= N) return fallback;
  return table[static_cast<size_t>(i)];
}

// The value whose text in table equals text exactly; -1 when none does.
template <size_t N>
constexpr std::ptrdiff_t IndexOf(const std::array<std::string_view, N>& table,
                                 std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace tarvok::constant::detail

// Lets log lines and messages format an enumeration with "{}" through its
// String. Use at global scope after the String overload is declared.
#define TARVOK_FORMAT_AS_STRING(Type)                                          \
  template <>                                                                  \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {             \
    template <typename Ctx>                                                    \
    auto format(Type v, Ctx& ctx) const {                                      \
      return fmt::formatter<std::string_view>::format(String(v), ctx);         \
    }                                                                          \
  }
