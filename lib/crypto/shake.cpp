#include "lib/crypto/shake.h"

#include <stdexcept>

namespace tarvok::lib::crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and the lane permutation of rho and pi, walked in pi's
// order starting from lane 1.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                          27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

void KeccakF1600(std::array<uint64_t, 25>& a) {
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      uint64_t next = a[kPi[i]];
      a[kPi[i]] = Rotl(t, kRho[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

// The state's bytes in FIPS 202 order: lane i holds bytes 8i..8i+7, little
// endian.
inline void XorByte(std::array<uint64_t, 25>& s, size_t i, uint8_t b) {
  s[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}
inline uint8_t GetByte(const std::array<uint64_t, 25>& s, size_t i) {
  return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

}  // namespace

Shake::Shake(Strength strength) : rate_(strength == Strength::k128 ? 168 : 136) {}

void Shake::Permute() { KeccakF1600(state_); }

void Shake::Update(std::span<const uint8_t> data) {
  if (squeezing_) throw std::logic_error("shake: update after read");
  for (uint8_t b : data) {
    XorByte(state_, pos_++, b);
    if (pos_ == rate_) {
      Permute();
      pos_ = 0;
    }
  }
}

void Shake::Read(std::span<uint8_t> out) {
  if (!squeezing_) {
    // SHAKE's domain bits 1111 and the first bit of pad10*1, then its last.
    XorByte(state_, pos_, 0x1f);
    XorByte(state_, rate_ - 1, 0x80);
    Permute();
    pos_ = 0;
    squeezing_ = true;
  }
  for (uint8_t& b : out) {
    if (pos_ == rate_) {
      Permute();
      pos_ = 0;
    }
    b = GetByte(state_, pos_++);
  }
}

uint16_t Shake::Next16() {
  uint8_t two[2];
  Read(two);
  return static_cast<uint16_t>(two[0] << 8 | two[1]);
}

void Shake128(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake s(Shake::Strength::k128);
  s.Update(data);
  s.Read(out);
}

}  // namespace tarvok::lib::crypto
