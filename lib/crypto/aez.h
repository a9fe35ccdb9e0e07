// AEZ v5 (Hoang, Krovetz, Rogaway): authenticated encryption by
// enciphering. The whole message, followed by tau zero bytes, is enciphered
// with a tweakable wide-block cipher whose tweak is the vector ([tau]_128,
// nonce, AD_1, ..., AD_m); decryption deciphers and accepts only when those
// tau bytes come back zero. The building blocks (Extract, E, AEZ-hash,
// AEZ-prf) are offered too so that each can be held to the published
// known answers.
//
// Aead's kAez384 is this cipher with a 48-byte key, tau 16 and the AEAD's
// additional data as the one AD string of the vector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

class Aez {
 public:
  // A 48-byte key is used as it is; a key of any other length (empty
  // included) becomes the 48-byte BLAKE2b digest of it.
  static std::array<uint8_t, 48> Extract(std::span<const uint8_t> key);

  // Derives the key blocks I, J, L and their multiples once; every call
  // below reuses them.
  explicit Aez(std::span<const uint8_t> key);
  // The same cipher on the portable AES round even where AES-NI is present,
  // so that tests hold both to the known answers.
  static std::unique_ptr<Aez> NewPortable(std::span<const uint8_t> key);
  ~Aez();
  Aez(const Aez&) = delete;
  Aez& operator=(const Aez&) = delete;

  // The tweakable block cipher E_K^{j,i}: j = -1 is the ten-round form
  // keyed by i, j >= 0 the four-round form. i counts blocks in the modes;
  // here its cost grows with i / 8 (one doubling each).
  std::array<uint8_t, 16> E(int j, uint64_t i, std::span<const uint8_t, 16> x) const;
  // AEZ-hash of the vector (T_1, ..., T_t) of byte strings.
  std::array<uint8_t, 16> Hash(std::span<const std::span<const uint8_t>> vector) const;
  // AEZ-prf: fills out (any length) from the hash value delta.
  void Prf(std::span<const uint8_t, 16> delta, std::span<uint8_t> out) const;

  // Returns message.size() + tau bytes. An empty message gives the tau
  // bytes of AEZ-prf; tau 0 gives a length-preserving encipherment.
  std::vector<uint8_t> Encrypt(std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> ad,
                               size_t tau, std::span<const uint8_t> message) const;
  // Fails with ErrAuthenticationFailed when the ciphertext is shorter than
  // tau or does not decipher to tau zero bytes (checked in constant time).
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> ad,
                                       size_t tau, std::span<const uint8_t> ciphertext) const;

  // Key blocks and their precomputed multiples (aez.cpp).
  struct Keys;

 private:
  Aez(std::span<const uint8_t> key, bool accelerated);
  std::unique_ptr<Keys> keys_;
  bool accelerated_;
};

}  // namespace tarvok::lib::crypto
