// Record protection for TLS 1.2: AES-GCM with an explicit nonce,
// ChaCha20-Poly1305 with the sequence number mixed into the IV (RFC 7905),
// and CBC with HMAC through crypto's constant-time TlsCbcCipher.
#pragma once

#include <memory>
#include <optional>

#include "lib/crypto/aead.h"
#include "lib/crypto/tls_cbc.h"
#include "lib/tls/record_cipher.h"
#include "lib/tls/suites.h"

namespace tarvok::lib::tls {

// The keys of one direction, cut from the key block.
struct Keys12 {
  crypto::SecretBytes mac_key;
  crypto::SecretBytes key;
  crypto::SecretBytes iv;
};

// Both directions' keys from the master secret.
struct KeyBlock12 {
  Keys12 client;
  Keys12 server;
};
KeyBlock12 DeriveKeyBlock12(const SuiteInfo& suite, ByteView master, ByteView client_random,
                            ByteView server_random);

class RecordCipher12 final : public RecordProtection {
 public:
  static Result<std::unique_ptr<RecordCipher12>> New(const SuiteInfo& suite, const Keys12& keys);

  Status Seal(Bytes* out, ContentType type, ByteView data) override;
  Result<ContentType> Open(Record* r, ProtocolError* err) override;
  size_t MaxCiphertext() const override { return kMaxCiphertext12; }

 private:
  RecordCipher12() = default;

  BulkCipher bulk_ = BulkCipher::kAEAD;
  bool explicit_nonce_ = false;  // GCM
  std::optional<crypto::Aead> aead_;
  std::optional<crypto::TlsCbcCipher> cbc_;
  crypto::SecretBytes iv_;
  uint64_t seq_ = 0;
};

}  // namespace tarvok::lib::tls
