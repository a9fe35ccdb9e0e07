#include "common/maphash/maphash.h"

#include <cstring>

#include "common/utils/random.h"

namespace tarvok::common::maphash {
namespace {

constexpr uint64_t kP0 = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kP1 = 0xd6e8feb86659fd93ULL;
constexpr uint64_t kP2 = 0xbf58476d1ce4e5b9ULL;
constexpr uint64_t kP3 = 0x94d049bb133111ebULL;

__extension__ typedef unsigned __int128 U128;  // g++ extension; -Wpedantic otherwise

// Folds the 128-bit product into 64 bits: every output bit depends on every
// input bit of both factors.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  U128 r = static_cast<U128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

uint64_t MakeSeed() {
  for (;;) {
    if (uint64_t v = utils::FastRandomUint64(); v != 0) return v;
  }
}

uint64_t HashBytes(uint64_t seed, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The state never starts at a value an input word could cancel without
  // knowing the seed, so chosen inputs cannot force collisions across seeds.
  uint64_t h = Fold(seed ^ kP0, static_cast<uint64_t>(size) ^ kP1) ^ seed;
  size_t n = size;
  while (n >= 8) {
    h = Fold(Load64(p) ^ h ^ kP1, (h << 32 | h >> 32) ^ kP2);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = Fold(w ^ h ^ kP2, (h << 32 | h >> 32) ^ kP3 ^ n);
  }
  return HashWord(seed, h);
}

uint64_t HashWord(uint64_t seed, uint64_t value) {
  uint64_t h = Fold(value ^ seed ^ kP0, (seed ^ kP3) | 1);
  h ^= h >> 29;
  h *= kP2;
  return h ^ (h >> 32);
}

}  // namespace tarvok::common::maphash
