/*
 * Runs the ChaCha rounds on a 16-word state and builds three things on them: a keystream block,
 * the HChaCha subkey, and a stream that continues across calls. The stream keeps one generated
 * block in block_ and the number of its spent bytes in used_, while state_ already holds the
 * counter of the block after it. Words are read and written as little-endian bytes on every host,
 * and the working copies of the state are wiped before returning.
 */
#include "lib/crypto/chacha.h"

#include <cstring>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto::detail {
namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

#define TARVOK_QR(a, b, c, d) \
  a += b; d ^= a; d = Rotl(d, 16); \
  c += d; b ^= c; b = Rotl(b, 12); \
  a += b; d ^= a; d = Rotl(d, 8);  \
  c += d; b ^= c; b = Rotl(b, 7)

void Rounds(uint32_t x[16], int rounds) {
  // One pass is a column round and then a diagonal round, so rounds must be even: 8 gives four
  // passes.
  for (int i = 0; i < rounds; i += 2) {
    TARVOK_QR(x[0], x[4], x[8], x[12]);
    TARVOK_QR(x[1], x[5], x[9], x[13]);
    TARVOK_QR(x[2], x[6], x[10], x[14]);
    TARVOK_QR(x[3], x[7], x[11], x[15]);
    TARVOK_QR(x[0], x[5], x[10], x[15]);
    TARVOK_QR(x[1], x[6], x[11], x[12]);
    TARVOK_QR(x[2], x[7], x[8], x[13]);
    TARVOK_QR(x[3], x[4], x[9], x[14]);
  }
}
#undef TARVOK_QR

void InitState(uint32_t s[16], const uint8_t key[32]) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = Load32(key + 4 * i);
}

}  // namespace

void ChaChaBlock(const uint32_t state[16], int rounds, uint8_t out[64]) {
  uint32_t x[16];
  std::memcpy(x, state, sizeof x);
  Rounds(x, rounds);
  // Adding the input state back is what keeps the block one-way; the rounds alone could be run
  // backwards to the key.
  for (int i = 0; i < 16; ++i) Store32(out + 4 * i, x[i] + state[i]);
  Cleanse(x, sizeof x);
}

void HChaCha(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce, int rounds,
             std::span<uint8_t, 32> out) {
  uint32_t x[16];
  InitState(x, key.data());
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce.data() + 4 * i);
  Rounds(x, rounds);
  // The input state is not added here: the subkey is words 0-3 and 12-15 as the rounds leave them.
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  Cleanse(x, sizeof x);
}

ChaChaStream::ChaChaStream(std::span<const uint8_t, 32> key, std::span<const uint8_t> nonce, int rounds,
                           uint64_t counter)
    : ietf_(nonce.size() == 12), rounds_(rounds) {
  InitState(state_, key.data());
  if (ietf_) {
    state_[12] = static_cast<uint32_t>(counter);
    for (int i = 0; i < 3; ++i) state_[13 + i] = Load32(nonce.data() + 4 * i);
  } else {
    state_[12] = static_cast<uint32_t>(counter);
    state_[13] = static_cast<uint32_t>(counter >> 32);
    for (int i = 0; i < 2; ++i) state_[14 + i] = Load32(nonce.data() + 4 * i);
  }
}

ChaChaStream::~ChaChaStream() {
  Cleanse(state_, sizeof state_);
  Cleanse(block_, sizeof block_);
}

uint64_t ChaChaStream::Counter() const {
  return ietf_ ? state_[12] : (uint64_t{state_[13]} << 32 | state_[12]);
}

void ChaChaStream::Xor(uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    if (used_ == 64) {
      ChaChaBlock(state_, rounds_, block_);
      // In the IETF form word 13 belongs to the nonce, so the carry must stop at word 12.
      if (++state_[12] == 0 && !ietf_) ++state_[13];
      used_ = 0;
    }
    if (used_ == 0) {
      // Whole blocks straight through.
      while (n >= 64) {
        for (int i = 0; i < 64; ++i) out[i] = in[i] ^ block_[i];
        out += 64;
        in += 64;
        n -= 64;
        // This runs even when n has reached 0: a first call with 64 bytes spends one block and
        // leaves the next one unspent, with used_ at 0.
        ChaChaBlock(state_, rounds_, block_);
        if (++state_[12] == 0 && !ietf_) ++state_[13];
      }
    }
    size_t take = std::min(n, 64 - used_);
    for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ block_[used_ + i];
    used_ += take;
    out += take;
    in += take;
    n -= take;
  }
}

}  // namespace tarvok::lib::crypto::detail
