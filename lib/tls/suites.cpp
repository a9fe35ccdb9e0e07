/*
 * Holds the fixed table of cipher suites the engine can run and finds a row by its wire number. A
 * row gives the key exchange, the cipher, the hash and the key, IV and MAC sizes that go with the
 * number. The table is constant and shared by all callers.
 */
#include "lib/tls/suites.h"

namespace tarvok::lib::tls {
namespace {

using crypto::AeadAlgorithm;
using crypto::HashAlgorithm;

// Rows are filled by position, so their values must follow the field order of SuiteInfo. AEAD rows
// stop after the IV length and take the defaults for the rest, which leaves mac_len at 0. CBC rows
// name an AEAD only to reach the fields behind it: even the 32-byte-key ones say kAes128Gcm, so
// check bulk before using aead.
const SuiteInfo kSuites[] = {
    {0x1301, KeyExchange::kTLS13, BulkCipher::kAEAD, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 16, 12},
    {0x1302, KeyExchange::kTLS13, BulkCipher::kAEAD, AeadAlgorithm::kAes256Gcm,
     HashAlgorithm::kSha384, 32, 12},
    {0x1303, KeyExchange::kTLS13, BulkCipher::kAEAD, AeadAlgorithm::kChaCha20Poly1305,
     HashAlgorithm::kSha256, 32, 12},
    {0xc02b, KeyExchange::kECDHE_ECDSA, BulkCipher::kAEAD, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 16, 4},
    {0xc02f, KeyExchange::kECDHE_RSA, BulkCipher::kAEAD, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 16, 4},
    {0xc02c, KeyExchange::kECDHE_ECDSA, BulkCipher::kAEAD, AeadAlgorithm::kAes256Gcm,
     HashAlgorithm::kSha384, 32, 4},
    {0xc030, KeyExchange::kECDHE_RSA, BulkCipher::kAEAD, AeadAlgorithm::kAes256Gcm,
     HashAlgorithm::kSha384, 32, 4},
    {0xcca9, KeyExchange::kECDHE_ECDSA, BulkCipher::kAEAD, AeadAlgorithm::kChaCha20Poly1305,
     HashAlgorithm::kSha256, 32, 12},
    {0xcca8, KeyExchange::kECDHE_RSA, BulkCipher::kAEAD, AeadAlgorithm::kChaCha20Poly1305,
     HashAlgorithm::kSha256, 32, 12},
    {0x009c, KeyExchange::kRSA, BulkCipher::kAEAD, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 16, 4},
    {0x009d, KeyExchange::kRSA, BulkCipher::kAEAD, AeadAlgorithm::kAes256Gcm,
     HashAlgorithm::kSha384, 32, 4},
    {0xc009, KeyExchange::kECDHE_ECDSA, BulkCipher::kCBC, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 16, 16, HashAlgorithm::kSha1, 20},
    {0xc00a, KeyExchange::kECDHE_ECDSA, BulkCipher::kCBC, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 32, 16, HashAlgorithm::kSha1, 20},
    {0xc013, KeyExchange::kECDHE_RSA, BulkCipher::kCBC, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 16, 16, HashAlgorithm::kSha1, 20},
    {0xc014, KeyExchange::kECDHE_RSA, BulkCipher::kCBC, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 32, 16, HashAlgorithm::kSha1, 20},
    {0x002f, KeyExchange::kRSA, BulkCipher::kCBC, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 16, 16, HashAlgorithm::kSha1, 20},
    {0x0035, KeyExchange::kRSA, BulkCipher::kCBC, AeadAlgorithm::kAes128Gcm,
     HashAlgorithm::kSha256, 32, 16, HashAlgorithm::kSha1, 20},
};

}  // namespace

// A linear scan that returns a pointer into the static table, valid for the life of the program
// and not to be freed. 0xc02f gives the ECDHE_RSA row with a 16-byte key and a 4-byte implicit
// nonce; 0xc012 has a constant in types.h but no row, so it gives null.
const SuiteInfo* LookupSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

}  // namespace tarvok::lib::tls
