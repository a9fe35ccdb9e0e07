// The keyed states of the VLESS encryption: one direction's record AEAD with
// its 12-byte counter nonce, the AES-CTR key streams that mask handshake keys
// and record headers, and the record-header check.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::vless::encryption {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

using Nonce = std::array<uint8_t, 12>;

inline constexpr size_t kTagSize = 16;
// Records carry at most this much plaintext; a reader accepts bodies of
// 17..17000 bytes.
inline constexpr size_t kMaxRecordPlaintext = 8192;
inline constexpr size_t kMaxRecordBody = 17000;
inline constexpr size_t kHeaderSize = 5;

// Twelve bytes of 0xFF: the explicit nonce of the server hello's key block,
// and for records the counter value at which a direction re-keys.
const Nonce& AllOnesNonce();

// Whether this processor runs AES-GCM in hardware (the client's choice of
// cipher follows it).
bool HasAESGCMHardware();

// One direction's sealing or opening state.
class AEAD {
 public:
  // The key is BLAKE3 derive_key(context = ctx taken as bytes, material = key).
  static Result<AEAD> New(std::span<const uint8_t> ctx, std::span<const uint8_t> key, bool use_aes);

  // Without an explicit nonce the counter moves on by one first (wrapping
  // from all-ones to zero) and is used; an explicit nonce leaves it alone.
  // out may start at the input (in place).
  Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> aad = {});
  Result<size_t> SealWith(const Nonce& nonce, std::span<uint8_t> out,
                          std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {});
  Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> ciphertext,
                      std::span<const uint8_t> aad = {});
  Result<size_t> OpenWith(const Nonce& nonce, std::span<uint8_t> out,
                          std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad = {});

  // The counter as it stands (the nonce of the last counted use).
  const Nonce& Counter() const { return counter_; }
  bool CounterAllOnes() const { return counter_ == AllOnesNonce(); }
  // For tests of re-keying, which otherwise needs 2^96 records.
  void SetCounter(const Nonce& n) { counter_ = n; }
  bool UsesAES() const { return use_aes_; }

 private:
  AEAD(lib::crypto::Aead aead, bool use_aes) : aead_(std::move(aead)), use_aes_(use_aes) {}
  void Increment();

  lib::crypto::Aead aead_;
  bool use_aes_;
  Nonce counter_{};
};

// AES-256-CTR keyed by BLAKE3 derive_key("VLESS", key), started at iv.
Result<lib::crypto::StreamCipher> NewCTR(std::span<const uint8_t> key, std::span<const uint8_t> iv);

// The invalid-header error that callers test for with Is; each failure
// carries the header bytes in its text ("invalid header: [23 3 3 0 16]").
const Error& ErrInvalidHeader();

struct HeaderCheck {
  size_t length = 0;  // L, also when the header is invalid
  Status status;      // ErrInvalidHeader unless 16 < L <= 17000
};
// L is bytes 3-4 when bytes 0-2 are 23 3 3, else 0.
HeaderCheck DecodeHeader(std::span<const uint8_t, kHeaderSize> h);

// Decimal bytes in brackets, blank-separated, as the error texts print them.
std::string FormatBytes(std::span<const uint8_t> b);

}  // namespace tarvok::transport::vless::encryption
