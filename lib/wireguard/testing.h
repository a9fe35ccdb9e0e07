// Test helpers of lib/wireguard: hex, scripted random sources and two
// devices joined in memory.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "lib/crypto/kex.h"
#include "lib/crypto/test_hex.h"
#include "lib/wireguard/device.h"

namespace tarvok::lib::wireguard::testing {

inline std::vector<uint8_t> Unhex(std::string_view s) { return crypto::testing::Hex(s); }
inline std::string Hex(std::span<const uint8_t> b) { return crypto::testing::ToHex(b); }

inline std::string PublicHex(std::span<const uint8_t> priv) { return Hex(*crypto::X25519PublicKey(priv)); }

// Random bytes handed out in a fixed order; each request must match the
// next prepared block's length.
struct ScriptedRandom {
  std::deque<std::vector<uint8_t>> blocks;
  void operator()(std::span<uint8_t> out) {
    ASSERT_FALSE(blocks.empty()) << "random bytes requested beyond the script";
    ASSERT_EQ(blocks.front().size(), out.size());
    std::copy(blocks.front().begin(), blocks.front().end(), out.begin());
    blocks.pop_front();
  }
};

// A deterministic but never repeating source.
inline std::function<void(std::span<uint8_t>)> CountingRandom(uint8_t seed) {
  auto n = std::make_shared<uint32_t>(seed * 1000003u);
  return [n](std::span<uint8_t> out) {
    for (auto& b : out) {
      *n = *n * 1103515245u + 12345u;
      b = static_cast<uint8_t>(*n >> 16);
    }
  };
}

inline std::vector<uint8_t> Ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::string_view payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), &p[12]);
  std::copy(dst.begin(), dst.end(), &p[16]);
  std::copy(payload.begin(), payload.end(), &p[20]);
  return p;
}

}  // namespace tarvok::lib::wireguard::testing
