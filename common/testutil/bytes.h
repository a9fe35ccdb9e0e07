// Byte strings for the codec tests: from text, from small numbers, and
// joined.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tarvok::common::testutil {

using Bytes = std::vector<uint8_t>;

inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each number as one byte.
inline Bytes Ints(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tarvok::common::testutil
