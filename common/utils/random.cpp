/*
 * Hands out random bytes from a fast mixed counter and from the cryptographic source of
 * lib::crypto. The counter is seeded on first use through SeedBytes, which tries the cryptographic
 * source first; later calls only advance that shared counter.
 */
#include "common/utils/random.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <random>

#include "lib/crypto/secret.h"

namespace tarvok::common::utils {
namespace {

uint64_t Load64(std::span<const uint8_t, 8> b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// splitmix64 over one atomic counter: lock-free, safe for concurrent use, and
// every caller gets a distinct state.
std::atomic<uint64_t>& FastState() {
  static std::atomic<uint64_t> state = [] {
    std::array<uint8_t, 8> b{};
    detail::SeedBytes(b);
    return Load64(b);
  }();
  return state;
}

}  // namespace

uint64_t FastRandomUint64() {
  // fetch_add gives the value before the step, so the constant is added again to mix the new
  // state. Relaxed order is enough, as no other data is published through the counter.
  uint64_t z = FastState().fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) +
               0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

size_t FastRandomRead(std::span<uint8_t> buf) {
  uint64_t v = FastRandomUint64();
  size_t i = 0;
  while (i < buf.size()) {
    v = (v ^ 0xa0761d6478bd642fULL) * 0xe7037ed1a0b428dbULL;
    for (size_t j = 0; j < 8 && i < buf.size(); ++j, ++i) {
      buf[i] ^= static_cast<uint8_t>(v >> (8 * j));
    }
    // Swaps the halves, since a multiplication carries only upwards and the next round must also
    // spread the high bits.
    v = (v << 32) | (v >> 32);
  }
  return buf.size();
}

Status SecureRandomBytes(std::span<uint8_t> buf) { return lib::crypto::RandomBytes(buf); }

namespace detail {

void SeedBytes(std::span<uint8_t> buf) {
  if (SecureRandomBytes(buf)) return;
  std::random_device rd;
  for (auto& b : buf) b = static_cast<uint8_t>(rd());
}

}  // namespace detail
}  // namespace tarvok::common::utils
