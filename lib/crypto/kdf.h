// Key derivation: HKDF (RFC 5869) with the TLS 1.3 labels (RFC 8446 7.1),
// PBKDF2 (RFC 8018) and Argon2id (RFC 9106).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

// HKDF-Extract: the pseudo-random key, HashSize(alg) bytes. An empty salt
// means HashSize(alg) zero bytes, as RFC 5869 says.
SecretBytes HkdfExtract(HashAlgorithm alg, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// HKDF-Expand into out. Lengths are chosen by the caller, never by a peer:
// more than 255 * HashSize(alg) bytes is a bug and throws std::length_error.
void HkdfExpand(HashAlgorithm alg, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                std::span<uint8_t> out);
SecretBytes HkdfExpand(HashAlgorithm alg, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                       size_t length);

// Extract then expand.
SecretBytes Hkdf(HashAlgorithm alg, std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, size_t length);

// TLS 1.3 HKDF-Expand-Label: label gets the "tls13 " prefix here (pass
// "key", "iv", "quic hp", "c hs traffic", ...). A label over 249 bytes or a
// context over 255 bytes is a bug (std::length_error).
SecretBytes HkdfExpandLabel(HashAlgorithm alg, std::span<const uint8_t> secret, std::string_view label,
                            std::span<const uint8_t> context, size_t length);
void HkdfExpandLabel(HashAlgorithm alg, std::span<const uint8_t> secret, std::string_view label,
                     std::span<const uint8_t> context, std::span<uint8_t> out);

// Derive-Secret(secret, label, messages) with the transcript already hashed:
// HKDF-Expand-Label(secret, label, transcript_hash, HashSize(alg)).
SecretBytes DeriveSecret(HashAlgorithm alg, std::span<const uint8_t> secret, std::string_view label,
                         std::span<const uint8_t> transcript_hash);

// PBKDF2 with HMAC over alg; iterations >= 1.
Status Pbkdf2(HashAlgorithm alg, std::span<const uint8_t> password, std::span<const uint8_t> salt,
              uint32_t iterations, std::span<uint8_t> out);

// Argon2id version 1.3 with one lane (libsodium's only form): t passes over
// memory_kib KiB. The salt must be 16 bytes and out at least 16 bytes.
Status Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t t,
                uint32_t memory_kib, std::span<uint8_t> out);

}  // namespace tarvok::lib::crypto
