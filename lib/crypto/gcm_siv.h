// Internal to lib/crypto: POLYVAL (RFC 8452) and the AES-GCM-SIV back end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lib/crypto/aead_impl.h"

namespace tarvok::lib::crypto::detail {

class Polyval {
 public:
  Polyval() = default;
  ~Polyval();
  void Init(std::span<const uint8_t, 16> h);
  // Zero-pads a trailing partial block.
  void Update(std::span<const uint8_t> data);
  void Final(std::span<uint8_t, 16> out) const;

 private:
  void Block(const uint8_t x[16]);
  uint64_t h_[2] = {};
  uint64_t s_[2] = {};
};

// key: 16 or 32 bytes (checked by Aead).
Result<std::unique_ptr<Aead::Impl>> NewAesGcmSiv(std::span<const uint8_t> key);

}  // namespace tarvok::lib::crypto::detail
