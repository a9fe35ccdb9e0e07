// TEA and XTEA, which OpenSSL does not offer: 8-byte blocks, 128-bit keys,
// big-endian words. Used through BlockCipher.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace tarvok::lib::crypto::detail {

class SoftBlock {
 public:
  virtual ~SoftBlock() = default;
  // One 8-byte block; out may equal in.
  virtual void Encrypt(uint8_t* out, const uint8_t* in) const = 0;
  virtual void Decrypt(uint8_t* out, const uint8_t* in) const = 0;
};

// key: 16 bytes; rounds: even, two per cycle.
std::unique_ptr<SoftBlock> NewTea(std::span<const uint8_t> key, unsigned rounds);
std::unique_ptr<SoftBlock> NewXtea(std::span<const uint8_t> key);

}  // namespace tarvok::lib::crypto::detail
