// Internal to lib/crypto: the LEA block cipher (KISA; ISO/IEC 29192-2) and
// GCM (NIST SP 800-38D, 96-bit nonces, 128-bit tags) over any 128-bit block
// cipher, which LEA-GCM uses and which tests hold to OpenSSL's AES-GCM.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "lib/crypto/aead_impl.h"

namespace tarvok::lib::crypto::detail {

// key of 16, 24 or 32 bytes (checked by the caller).
class Lea {
 public:
  explicit Lea(std::span<const uint8_t> key);
  ~Lea();
  void Encrypt(const uint8_t in[16], uint8_t out[16]) const;

 private:
  int rounds_;
  uint32_t rk_[32][6];
};

using BlockFunction = std::function<void(const uint8_t in[16], uint8_t out[16])>;
std::unique_ptr<Aead::Impl> NewGcm(BlockFunction encrypt);
std::unique_ptr<Aead::Impl> NewLeaGcm(std::span<const uint8_t> key);

}  // namespace tarvok::lib::crypto::detail
