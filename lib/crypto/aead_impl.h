// Internal to lib/crypto: the back-end interface behind Aead. Sizes are
// checked by Aead before these are called.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lib/crypto/aead.h"

namespace tarvok::lib::crypto {

class Aead::Impl {
 public:
  virtual ~Impl() = default;
  // out holds at least plaintext.size() + tag bytes.
  virtual Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> aad) = 0;
  // ciphertext excludes the tag; out holds ciphertext.size() bytes. Returns
  // false on a wrong tag (out may then hold garbage; Aead wipes it).
  virtual bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                    std::span<const uint8_t> tag, std::span<const uint8_t> aad) = 0;
};

namespace detail {
// ChaCha8-Poly1305 (chacha8_poly1305.cpp); key of 32 bytes.
std::unique_ptr<Aead::Impl> NewChaCha8Poly1305(std::span<const uint8_t> key);
std::unique_ptr<Aead::Impl> NewXChaCha8Poly1305(std::span<const uint8_t> key);
// AEGIS-128L (key 16) and AEGIS-256 (key 32), aegis.cpp.
std::unique_ptr<Aead::Impl> NewAegis128L(std::span<const uint8_t> key);
std::unique_ptr<Aead::Impl> NewAegis256(std::span<const uint8_t> key);
// Deoxys-II-256-128 (deoxys.cpp); key of 32 bytes.
std::unique_ptr<Aead::Impl> NewDeoxysII256(std::span<const uint8_t> key);
// rabbit128-poly1305 (rabbit.cpp); key of 16 bytes.
std::unique_ptr<Aead::Impl> NewRabbitPoly1305(std::span<const uint8_t> key);
// Ascon-128 or, with ascon128a, Ascon-128a (ascon.cpp); key of 16 bytes.
std::unique_ptr<Aead::Impl> NewAscon128(std::span<const uint8_t> key, bool ascon128a);
// aez-384: AEZ v5 with tau 16 (aez.cpp); key of 48 bytes.
std::unique_ptr<Aead::Impl> NewAez384(std::span<const uint8_t> key);
}  // namespace detail

}  // namespace tarvok::lib::crypto
