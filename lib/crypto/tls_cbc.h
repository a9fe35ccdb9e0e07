// TLS 1.2 CBC record protection (RFC 5246 6.2.3.2): HMAC over the sequence
// number, header and plaintext, then padding, then AES-CBC with an explicit
// random IV per record. Opening checks padding and MAC without a timing
// difference that depends on the padding (the Lucky Thirteen attack): every
// failure is the one error ErrBadRecordMac, found after the same work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

// "tls: bad record MAC".
const Error& ErrBadRecordMac();

// One direction of one connection's CBC keys.
class TlsCbcCipher {
 public:
  // enc_key 16 or 32 bytes (AES-128/256); mac one of SHA-1, SHA-256,
  // SHA-384 with a key of its digest length.
  static Result<TlsCbcCipher> New(std::span<const uint8_t> enc_key, HashAlgorithm mac,
                                  std::span<const uint8_t> mac_key);
  TlsCbcCipher(TlsCbcCipher&&) noexcept;
  TlsCbcCipher& operator=(TlsCbcCipher&&) noexcept;
  ~TlsCbcCipher();

  size_t MacSize() const;
  // The fragment length of a sealed record of plaintext_size bytes.
  size_t SealedSize(size_t plaintext_size) const;

  // Writes IV || CBC(plaintext || MAC || padding) to the front of out (at
  // least SealedSize bytes; no overlap with plaintext) and returns its
  // length. type and version are the record header's.
  Result<size_t> Seal(std::span<uint8_t> out, uint64_t seq, uint8_t type, uint16_t version,
                      std::span<const uint8_t> plaintext);
  // Opens a record fragment (IV included) into the front of out (at least
  // fragment.size() bytes; out may equal fragment) and returns the
  // plaintext length. On failure out holds no plaintext.
  Result<size_t> Open(std::span<uint8_t> out, uint64_t seq, uint8_t type, uint16_t version,
                      std::span<const uint8_t> fragment);

  struct Impl;

 private:
  explicit TlsCbcCipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvok::lib::crypto
