// Key agreement: X25519 (RFC 7748), ECDH over P-256 and P-384, and the
// hybrid X25519MLKEM768, behind one key-share type shaped like a TLS 1.3
// key_share entry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

// TLS NamedGroup code points.
enum class KexGroup : uint16_t {
  kP256 = 23,
  kP384 = 24,
  kX25519 = 29,
  // ML-KEM-768 encapsulation key (1184) || X25519 public (32) from the
  // client; ciphertext (1088) || X25519 public (32) from the server; the
  // secret is the ML-KEM secret (32) || the X25519 secret (32).
  kX25519MlKem768 = 0x11ec,
};

// ---- raw X25519

struct X25519KeyPair {
  SecretBytes private_key;  // 32 bytes
  std::array<uint8_t, 32> public_key;
};
Result<X25519KeyPair> X25519GenerateKey();
// The public key of a 32-byte private key (clamped as RFC 7748 says).
Result<std::array<uint8_t, 32>> X25519PublicKey(std::span<const uint8_t> private_key);
// The 32-byte shared secret. Fails on wrong lengths and on a peer key that
// gives the all-zero secret (a low-order point).
Result<SecretBytes> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> peer_public);

// ---- key shares

// One party's side of a key exchange: its private key and the share it
// sends. Move-only; the private key is wiped on destruction.
class KeyShare {
 public:
  static Result<KeyShare> Generate(KexGroup group);
  // From a known private key: X25519 a 32-byte scalar; P-256/P-384 a
  // big-endian scalar of 32/48 bytes in [1, n-1]; X25519MLKEM768 the 64-byte
  // ML-KEM seed (d || z) followed by the 32-byte X25519 scalar.
  static Result<KeyShare> FromPrivateKey(KexGroup group, std::span<const uint8_t> private_key);

  KeyShare(KeyShare&&) noexcept;
  KeyShare& operator=(KeyShare&&) noexcept;
  ~KeyShare();

  KexGroup Group() const { return group_; }
  // The key_share bytes: X25519 32; P-256 65 and P-384 97 (uncompressed
  // points); X25519MLKEM768 1216.
  std::span<const uint8_t> PublicKey() const { return public_; }
  // The private key in FromPrivateKey's form.
  std::span<const uint8_t> PrivateKey() const { return private_; }
  // The X25519 scalar of an X25519 or X25519MLKEM768 share; empty otherwise.
  std::span<const uint8_t> X25519PrivateKey() const;

  // The shared secret from the peer's share: for X25519MLKEM768 this is the
  // client side and peer_share the server's ciphertext || X25519 public.
  // Fails on a malformed or invalid peer share.
  Result<SecretBytes> Agree(std::span<const uint8_t> peer_share) const;

  struct Impl;

 private:
  KeyShare(KexGroup group, std::vector<uint8_t> pub, SecretBytes priv, std::unique_ptr<Impl> impl);
  KexGroup group_;
  std::vector<uint8_t> public_;
  SecretBytes private_;
  std::unique_ptr<Impl> impl_;
};

// The responder's side (a TLS server): its share and the shared secret for a
// client's share. For ECDH groups a fresh key pair; for X25519MLKEM768 the
// encapsulation against the client's key and a fresh X25519 key.
struct KeyShareReply {
  std::vector<uint8_t> public_key;
  SecretBytes shared_secret;
};
Result<KeyShareReply> RespondKeyShare(KexGroup group, std::span<const uint8_t> client_share);

// The size of a valid share of group from the client and from the server.
size_t ClientShareSize(KexGroup group);
size_t ServerShareSize(KexGroup group);

}  // namespace tarvok::lib::crypto
