// Test support for the AnyTLS listener: the bytes a client of its own
// making sends, its preamble's digest and session frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/anytls/session/frame.h"
#include "transport/anytls/session/preamble.h"

namespace tarvok::listener::testing {

inline std::string AnyTLSDigest(std::string_view password) {
  auto d = transport::anytls::session::DigestPassword(password);
  return std::string(d.begin(), d.end());
}

inline std::string AnyTLSFrame(uint8_t cmd, uint32_t id, std::string_view payload = {}) {
  std::vector<uint8_t> f;
  transport::anytls::session::AppendFrame(f, cmd, id, payload);
  return std::string(f.begin(), f.end());
}

}  // namespace tarvok::listener::testing
