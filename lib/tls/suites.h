// What each cipher suite the engine speaks needs: its AEAD, hash and key
// sizes.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/crypto/aead.h"
#include "lib/crypto/hash.h"

namespace tarvok::lib::tls {

enum class KeyExchange : uint8_t { kTLS13, kECDHE_RSA, kECDHE_ECDSA, kRSA };
enum class BulkCipher : uint8_t { kAEAD, kCBC };

struct SuiteInfo {
  uint16_t id = 0;
  KeyExchange kex = KeyExchange::kTLS13;
  BulkCipher bulk = BulkCipher::kAEAD;
  crypto::AeadAlgorithm aead = crypto::AeadAlgorithm::kAes128Gcm;  // kAEAD
  crypto::HashAlgorithm hash = crypto::HashAlgorithm::kSha256;     // PRF / transcript
  size_t key_len = 16;
  // TLS 1.2: the implicit nonce part (4 for GCM, 12 for ChaCha20), or the
  // CBC suites' MAC and key lengths.
  size_t fixed_iv_len = 12;
  crypto::HashAlgorithm mac = crypto::HashAlgorithm::kSha1;  // kCBC
  size_t mac_len = 0;
};

// Null for a suite the engine does not speak.
const SuiteInfo* LookupSuite(uint16_t id);
inline bool IsTLS13Suite(uint16_t id) { return (id >> 8) == 0x13; }

}  // namespace tarvok::lib::tls
