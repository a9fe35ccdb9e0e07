// Internal to lib/crypto: the Rabbit stream cipher (RFC 4503), which the
// rabbit128-poly1305 AEAD runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvok::lib::crypto::detail {

class Rabbit {
 public:
  // iv: 8 bytes, or empty for the key-only form of the RFC's first vectors.
  Rabbit(std::span<const uint8_t, 16> key, std::span<const uint8_t> iv);
  ~Rabbit();
  Rabbit(const Rabbit&) = delete;
  Rabbit& operator=(const Rabbit&) = delete;
  // XORs the next n keystream bytes into in, writing out (in == out allowed).
  void Xor(uint8_t* out, const uint8_t* in, size_t n);

 private:
  void Next();
  void Refill();
  uint32_t x_[8];
  uint32_t c_[8];
  uint32_t carry_ = 0;
  uint8_t block_[16] = {};
  size_t used_ = 16;
};

}  // namespace tarvok::lib::crypto::detail
