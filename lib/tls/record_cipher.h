// Record protection for TLS 1.3 (RFC 8446 section 5.2): one direction's
// AEAD, IV and sequence number.
#pragma once

#include <memory>
#include <optional>

#include "lib/crypto/aead.h"
#include "lib/tls/key_schedule.h"
#include "lib/tls/record.h"

namespace tarvok::lib::tls {

// One direction's record protection, whatever the version.
class RecordProtection {
 public:
  virtual ~RecordProtection() = default;
  // Appends one protected record holding data of the given type (data at
  // most kMaxPlaintext bytes).
  virtual Status Seal(Bytes* out, ContentType type, ByteView data) = 0;
  // Opens one record in place: on success fragment holds the plaintext and
  // the content type is returned. Failures are bad_record_mac (or
  // unexpected_message for a TLS 1.3 record with no content type).
  virtual Result<ContentType> Open(Record* r, ProtocolError* err) = 0;
  // Opens the record of header (its 5 bytes as received) and fragment into
  // out, which has room for fragment.size() bytes and overlaps neither:
  // the plaintext's length goes to *n. The same checks and failures as
  // Open; on a failure out holds nothing of the plaintext.
  virtual Result<ContentType> OpenInto(ByteView header, ByteView fragment, std::span<uint8_t> out,
                                       size_t* n, ProtocolError* err);
  // The longest record fragment the peer may send.
  virtual size_t MaxCiphertext() const = 0;
};

class RecordCipher13 final : public RecordProtection {
 public:
  static Result<std::unique_ptr<RecordCipher13>> New(const SuiteInfo& suite, ByteView secret);

  Status Seal(Bytes* out, ContentType type, ByteView data) override;
  Result<ContentType> Open(Record* r, ProtocolError* err) override;
  Result<ContentType> OpenInto(ByteView header, ByteView fragment, std::span<uint8_t> out, size_t* n,
                               ProtocolError* err) override;
  size_t MaxCiphertext() const override { return kMaxCiphertext13; }

  uint64_t Sequence() const { return seq_; }

 private:
  RecordCipher13(crypto::Aead aead, SecretBytes iv) : aead_(std::move(aead)), iv_(std::move(iv)) {}
  void Nonce(uint8_t* nonce) const;

  crypto::Aead aead_;
  SecretBytes iv_;
  uint64_t seq_ = 0;
};

}  // namespace tarvok::lib::tls
