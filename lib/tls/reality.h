// The REALITY handshake's pieces, shared by its client and its server: the
// token the client hides in the session ID of its hello, the key both ends
// derive for it, and the certificate by which a server proves it knows the
// key (an Ed25519 certificate whose signature field is a keyed digest of
// its public key). Plain functions over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lib/crypto/secret.h"
#include "lib/tls/messages.h"

namespace tarvok::lib::tls {

// The 16 bytes sealed into the session ID: 1, 8, 2, the Unix time (bits
// 32-39 in byte 3, the low 32 bits big-endian in bytes 4-7), the short ID.
std::array<uint8_t, 16> RealityPlaintext(uint64_t unix_seconds, const std::array<uint8_t, 8>& short_id);

struct RealityToken {
  std::array<uint8_t, 3> version{};
  uint64_t unix_seconds = 0;
  std::array<uint8_t, 8> short_id{};
};
RealityToken ParseRealityPlaintext(std::span<const uint8_t, 16> plain);

// HKDF-SHA256 of the X25519 secret, salted with the first 20 bytes of the
// hello's random, info "REALITY": 32 bytes.
crypto::SecretBytes RealityAuthKey(ByteView shared_secret, const Random& random);

// AES-256-GCM under auth_key, nonce the last 12 bytes of the random, over
// the whole hello message whose session ID is still all zeros.
Result<Bytes> SealRealitySessionID(ByteView auth_key, const Random& random,
                                   std::span<const uint8_t, 16> plaintext, ByteView hello_zeroed);
// The opened token, or nothing when the session ID is not one of ours.
std::optional<std::array<uint8_t, 16>> OpenRealitySessionID(ByteView auth_key, const Random& random,
                                                            ByteView session_id, ByteView hello_zeroed);
// The hello message with its 32-byte session ID zeroed; empty when the
// hello has no 32-byte session ID.
Bytes ZeroSessionID(ByteView hello_raw);

// The client's X25519 public share in a hello: the classical one, else the
// X25519 half of an X25519MLKEM768 share; empty when there is neither.
ByteView ClientX25519Share(const ClientHello& hello);

// HMAC-SHA512 of the Ed25519 public key under auth_key.
Bytes RealityProof(ByteView auth_key, ByteView ed25519_public);
// A minimal X.509 certificate for an Ed25519 key with proof as its
// signature value (64 bytes); its signature is never checked by a CA.
Bytes RealityCertificate(ByteView ed25519_public, ByteView proof);

}  // namespace tarvok::lib::tls
