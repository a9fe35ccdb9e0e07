/*
 * Computes an unkeyed BLAKE2b digest with libsodium; the size of out selects the digest length,
 * and a size outside libsodium's limits throws before anything is hashed.
 */
#include <sodium.h>

#include <stdexcept>

#include "lib/crypto/hash.h"

namespace tarvok::lib::crypto {

void Blake2b(std::span<const uint8_t> data, std::span<uint8_t> out) {
  // Chooses libsodium's BLAKE2b implementation; idempotent.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  if (out.size() < crypto_generichash_BYTES_MIN || out.size() > crypto_generichash_BYTES_MAX) {
    throw std::invalid_argument("blake2b: digest size out of range");
  }
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
}

}  // namespace tarvok::lib::crypto
