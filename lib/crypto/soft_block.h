// Block ciphers OpenSSL does not offer, written here and used through
// BlockCipher.
#pragma once

#include <cstdint>

namespace tarvok::lib::crypto::detail {

class SoftBlock {
 public:
  virtual ~SoftBlock() = default;
  // One block of the cipher's size; out may equal in.
  virtual void Encrypt(uint8_t* out, const uint8_t* in) const = 0;
  virtual void Decrypt(uint8_t* out, const uint8_t* in) const = 0;
};

}  // namespace tarvok::lib::crypto::detail
