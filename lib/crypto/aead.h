// Authenticated encryption with associated data. One Aead object holds one
// key and its prepared cipher state, so sealing and opening allocate nothing
// per call; it is not safe for concurrent use (give each direction of a
// connection its own object).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

enum class AeadAlgorithm {
  kAes128Gcm,          // key 16, nonce 12, tag 16
  kAes192Gcm,          // key 24, nonce 12, tag 16
  kAes256Gcm,          // key 32, nonce 12, tag 16
  kChaCha20Poly1305,   // RFC 8439: key 32, nonce 12, tag 16
  kXChaCha20Poly1305,  // key 32, nonce 24, tag 16
  kAes128Ccm,          // NIST SP 800-38C: key 16, nonce 12, tag 16
  kAes192Ccm,          // key 24, nonce 12, tag 16
  kAes256Ccm,          // key 32, nonce 12, tag 16
  kAes128GcmSiv,       // RFC 8452: key 16, nonce 12, tag 16
  kAes256GcmSiv,       // key 32, nonce 12, tag 16
  kChaCha8Poly1305,    // RFC 8439 with 8-round ChaCha: key 32, nonce 12, tag 16
  kAscon128,           // Ascon v1.2: key 16, nonce 16, tag 16
  kAscon128a,          // key 16, nonce 16, tag 16
  kXChaCha8Poly1305,   // HChaCha8 subkey, then ChaCha8-Poly1305: key 32, nonce 24, tag 16
  kAegis128L,          // CFRG AEGIS draft: key 16, nonce 16, tag 16
  kAegis256,           // key 32, nonce 32, tag 16
  kLea128Gcm,          // GCM over the LEA block cipher: key 16, nonce 12, tag 16
  kLea192Gcm,          // key 24, nonce 12, tag 16
  kLea256Gcm,          // key 32, nonce 12, tag 16
  kDeoxysII256,        // Deoxys-II-256-128: key 32, nonce 15, tag 16
  kRabbitPoly1305,     // Rabbit (RFC 4503) with Poly1305: key 16, nonce 8, tag 16
  kAez384,             // AEZ v5 (aez.h), tau 16, the data as one AD string: key 48, nonce 12, tag 16
};

struct AeadSizes {
  size_t key;
  size_t nonce;
  size_t tag;
};
AeadSizes AeadSizesOf(AeadAlgorithm alg);

// "cipher: message authentication failed": Open met a wrong tag, a wrong key
// or changed bytes. Test with Is.
const Error& ErrAuthenticationFailed();

class Aead {
 public:
  // Fails with "crypto: invalid key size <n> for <name>" when the key length
  // does not fit the algorithm.
  static Result<Aead> New(AeadAlgorithm alg, std::span<const uint8_t> key);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  AeadAlgorithm Algorithm() const { return alg_; }
  size_t KeySize() const { return AeadSizesOf(alg_).key; }
  size_t NonceSize() const { return AeadSizesOf(alg_).nonce; }
  size_t TagSize() const { return AeadSizesOf(alg_).tag; }

  // Writes the ciphertext followed by the tag to the front of out and returns
  // plaintext.size() + TagSize(). out may start at plaintext.data() (in
  // place); no other overlap is allowed. Fails on a nonce of the wrong
  // length or an out shorter than the result (ErrShortBuffer).
  Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {});
  // Checks and decrypts ciphertext (tag included) into the front of out and
  // returns ciphertext.size() - TagSize(). out may start at
  // ciphertext.data(). On ErrAuthenticationFailed nothing of the plaintext
  // is left in out.
  Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad = {});

  // Allocating forms for cold paths and tests.
  Result<std::vector<uint8_t>> SealToVector(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                            std::span<const uint8_t> aad = {});
  Result<std::vector<uint8_t>> OpenToVector(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                                            std::span<const uint8_t> aad = {});

  // Implementation interface (one per back end); not for callers.
  class Impl;

 private:
  Aead(AeadAlgorithm alg, std::unique_ptr<Impl> impl);
  AeadAlgorithm alg_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvok::lib::crypto
