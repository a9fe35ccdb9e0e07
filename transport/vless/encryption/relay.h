// The relay chain at the front of every client hello: for each server key
// in setting order, a key-exchange payload (an ephemeral X25519 public key
// or an ML-KEM-768 ciphertext), chained to the next key by that key's hash
// sealed under a key stream of this key's shared secret. The shared secret
// of the last key is the nfs key. Pure functions over the hello's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/crypto/secret.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::vless::encryption {

using lib::crypto::SecretBytes;
using lib::runtime::Result;
using lib::runtime::Status;

inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kMlKemEkSize = 1184;
inline constexpr size_t kMlKemCtSize = 1088;

// One server key as both ends know it.
struct RelayKey {
  bool x25519 = false;
  std::vector<uint8_t> public_bytes;  // 32-byte X25519 public key or 1184-byte encapsulation key
  std::array<uint8_t, 32> hash32{};   // BLAKE3 of public_bytes
  SecretBytes private_key;            // server only: X25519 scalar or ML-KEM decapsulation key
};

// Client keys from their public bytes; fails on an encapsulation key that
// ML-KEM refuses.
Result<RelayKey> ClientRelayKey(std::span<const uint8_t> public_bytes);
// Server keys from a 32-byte X25519 private key or a 64-byte ML-KEM seed.
Result<RelayKey> ServerRelayKey(std::span<const uint8_t> private_bytes);

// R: 64 per X25519 key, 1120 per ML-KEM key, minus 32.
size_t RelaysLength(const std::vector<RelayKey>& keys);

// Writes the relay block (R bytes) for iv into block; returns the nfs key.
// masked: the "xorpub" and "random" modes.
Result<SecretBytes> BuildRelay(const std::vector<RelayKey>& keys, bool masked,
                               std::span<const uint8_t, 16> iv, std::span<uint8_t> block);
// Undoes it on the server, in place; returns the nfs key. Fails with "the
// highest bit of the last byte of the peer-sent X25519 public key is not 0"
// or "unexpected hash32: %v".
Result<SecretBytes> UndoRelay(const std::vector<RelayKey>& keys, bool masked,
                              std::span<const uint8_t, 16> iv, std::span<uint8_t> block);

}  // namespace tarvok::transport::vless::encryption
