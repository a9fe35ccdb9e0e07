// Test helpers for the frame codecs: hex vectors and two sessions wired
// back to back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mux/codec.h"

namespace tarvok::lib::mux::testing {

inline std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Moves output both ways until neither side has any; false on a receive
// error.
inline bool Exchange(Session& a, Session& b) {
  for (int i = 0; i < 1000 && (a.HasOutput() || b.HasOutput()); ++i) {
    if (a.HasOutput() && !b.Receive(a.TakeOutput())) return false;
    if (b.HasOutput() && !a.Receive(b.TakeOutput())) return false;
  }
  return true;
}

inline std::string ReadAll(Session& s, StreamId id) {
  std::string out;
  uint8_t buf[4096];
  while (size_t n = s.Read(id, buf)) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

}  // namespace tarvok::lib::mux::testing
