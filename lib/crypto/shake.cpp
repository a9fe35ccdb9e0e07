#include "lib/crypto/shake.h"

#include <bit>
#include <cstring>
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

// Rho's rotation of lane x + 5y.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Every index below is a constant once the loops are unrolled, so the lanes
// live in registers rather than being walked through memory by table; a
// VMess stream squeezes its length masks from this permutation.
void KeccakF1600(std::array<uint64_t, 25>& state) {
  uint64_t a[25];
  std::memcpy(a, state.data(), sizeof a);
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
    // Theta, then rho and pi: lane (x, y) moves to (y, 2x + 3y).
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, y = i / 5;
      b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[i] ^ d[x], kRho[i]);
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, y = i / 5;
      a[i] = b[i] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    }
    a[0] ^= rc;
  }
  std::memcpy(state.data(), a, sizeof a);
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
