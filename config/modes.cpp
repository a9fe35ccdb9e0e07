/*
 * Converts the two mode enumerations to and from their configuration texts. Each has a table whose
 * index is the enumerator's value; shared templates search it when reading and index it when
 * writing.
 */
#include "config/modes.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarvok::config {

namespace {

// The order must follow the enumerators: kRule is 1, so "rule" sits at index 1. Reordering one
// side alone would silently swap modes.
constexpr std::array<std::string_view, 3> kTunnelModes = {"global", "rule", "direct"};
constexpr std::array<std::string_view, 3> kFindProcessModes = {"strict", "always", "off"};

std::string Lower(std::string_view text) {
  std::string s(text);
  // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

template <typename E, size_t N>
bool Lookup(const std::array<std::string_view, N>& table, std::string_view text, E& out) {
  std::string lower = Lower(text);
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == lower) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

template <typename E, size_t N>
std::string_view TextOf(const std::array<std::string_view, N>& table, E v, std::string_view other) {
  // A negative value wraps to a huge index, so the single bound check below covers both ends.
  auto i = static_cast<size_t>(v);
  return i < N ? table[i] : other;
}

}  // namespace

std::string_view String(TunnelMode m) { return TextOf(kTunnelModes, m, "unknown"); }
std::string MarshalText(TunnelMode m) { return std::string(String(m)); }
Status UnmarshalText(TunnelMode& out, std::string_view text) {
  if (!Lookup(kTunnelModes, text, out)) return Fail("invalid mode");
  return {};
}

std::string_view String(FindProcessMode m) { return TextOf(kFindProcessModes, m, "strict"); }
std::string MarshalText(FindProcessMode m) { return std::string(String(m)); }
Status UnmarshalText(FindProcessMode& out, std::string_view text) {
  if (!Lookup(kFindProcessModes, text, out)) return Fail("invalid find process mode");
  return {};
}

}  // namespace tarvok::config
