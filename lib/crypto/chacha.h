// Internal to lib/crypto: the ChaCha block function with a choice of rounds
// (8 for ChaCha8, 20 for ChaCha20), HChaCha, and a keystream that continues
// across calls. OpenSSL serves the 20-round ciphers where it can; this core
// serves ChaCha8 and XChaCha8, which neither library has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvok::lib::crypto::detail {

// One 64-byte block for key, 64-bit block counter and 8-byte nonce (words
// 12-13 counter, 14-15 nonce) or, in the IETF form, a 32-bit counter and
// 12-byte nonce (word 12 counter, 13-15 nonce): both are the same state with
// the counter in the low word.
void ChaChaBlock(const uint32_t state[16], int rounds, uint8_t out[64]);

// HChaCha: the subkey of XChaCha from key and the first 16 nonce bytes.
void HChaCha(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce, int rounds,
             std::span<uint8_t, 32> out);

class ChaChaStream {
 public:
  // nonce of 12 bytes (IETF: 32-bit counter) or 8 bytes (64-bit counter).
  ChaChaStream(std::span<const uint8_t, 32> key, std::span<const uint8_t> nonce, int rounds, uint64_t counter = 0);
  ~ChaChaStream();
  ChaChaStream(const ChaChaStream&) = delete;
  ChaChaStream& operator=(const ChaChaStream&) = delete;

  // XORs the next keystream bytes into in, writing out (in == out allowed).
  // The caller has checked that the counter does not run out.
  void Xor(uint8_t* out, const uint8_t* in, size_t n);
  // Blocks used so far (the counter of the next fresh block).
  uint64_t Counter() const;

 private:
  uint32_t state_[16];
  uint8_t block_[64];
  size_t used_ = 64;  // bytes of block_ already consumed
  bool ietf_;
  int rounds_;
};

}  // namespace tarvok::lib::crypto::detail
