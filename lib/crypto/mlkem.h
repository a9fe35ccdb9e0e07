// ML-KEM-768 (FIPS 203), written here since OpenSSL 3.0 has none. Every
// operation on secret data runs in time independent of that data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

class MlKem768 {
 public:
  static constexpr size_t kEncapsulationKeySize = 1184;
  static constexpr size_t kDecapsulationKeySize = 2400;
  static constexpr size_t kCiphertextSize = 1088;
  static constexpr size_t kSharedSecretSize = 32;
  // d || z: the 64-byte seed from which KeyGen derives both keys.
  static constexpr size_t kSeedSize = 64;

  using EncapsulationKey = std::span<const uint8_t, kEncapsulationKeySize>;
  using DecapsulationKey = std::span<const uint8_t, kDecapsulationKeySize>;
  using Ciphertext = std::span<const uint8_t, kCiphertextSize>;

  // ML-KEM.KeyGen_internal(d, z): deterministic, for known answers and for
  // keys kept as their seed.
  static void KeyGenInternal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                             std::span<uint8_t, kEncapsulationKeySize> ek,
                             std::span<uint8_t, kDecapsulationKeySize> dk);
  // ML-KEM.Encaps_internal(ek, m): fails when ek does not pass the modulus
  // check of FIPS 203 section 7.2 (a coefficient of 3329 or more).
  static Status EncapsInternal(EncapsulationKey ek, std::span<const uint8_t, 32> m,
                               std::span<uint8_t, kCiphertextSize> ct, std::span<uint8_t, 32> shared_secret);
  // ML-KEM.Decaps_internal(dk, c): implicit rejection, so a forged
  // ciphertext gives a pseudo-random secret rather than an error.
  static void DecapsInternal(DecapsulationKey dk, Ciphertext ct, std::span<uint8_t, 32> shared_secret);

  // The randomised forms over RandomBytes.
  static Status KeyGen(std::span<uint8_t, kEncapsulationKeySize> ek, std::span<uint8_t, kDecapsulationKeySize> dk);
  static Status Encaps(EncapsulationKey ek, std::span<uint8_t, kCiphertextSize> ct,
                       std::span<uint8_t, 32> shared_secret);
  // Decaps with the key check of FIPS 203 section 7.3 (the embedded hash of
  // ek must match); fails on a damaged decapsulation key.
  static Status Decaps(DecapsulationKey dk, Ciphertext ct, std::span<uint8_t, 32> shared_secret);
};

}  // namespace tarvok::lib::crypto
