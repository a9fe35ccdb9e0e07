// Record protection for TLS 1.3 (RFC 8446 section 5.2): one direction's
// AEAD, IV and sequence number.
#pragma once

#include <optional>

#include "lib/crypto/aead.h"
#include "lib/tls/key_schedule.h"
#include "lib/tls/record.h"

namespace tarvok::lib::tls {

class RecordCipher13 {
 public:
  static Result<RecordCipher13> New(const SuiteInfo& suite, ByteView secret);

  // Appends one protected record holding data of the given inner type
  // (data at most kMaxPlaintext bytes).
  Status Seal(Bytes* out, ContentType type, ByteView data);
  // Opens one record in place: on success fragment holds the plaintext and
  // the inner type is returned. Failures are bad_record_mac (or
  // unexpected_message for a record with no content type).
  Result<ContentType> Open(Record* r, ProtocolError* err);

  uint64_t Sequence() const { return seq_; }

 private:
  RecordCipher13(crypto::Aead aead, SecretBytes iv) : aead_(std::move(aead)), iv_(std::move(iv)) {}
  void Nonce(uint8_t* nonce) const;

  crypto::Aead aead_;
  SecretBytes iv_;
  uint64_t seq_ = 0;
};

}  // namespace tarvok::lib::tls
