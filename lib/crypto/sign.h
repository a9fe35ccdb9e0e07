// Signatures: RSA (PKCS#1 v1.5 and PSS), ECDSA (P-256, P-384, P-521) and
// Ed25519 over OpenSSL, named by TLS SignatureScheme code points. Keys come
// from DER or PEM (certificate public keys as SubjectPublicKeyInfo DER) or
// from raw forms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

enum class SignatureScheme : uint16_t {
  kRsaPkcs1Sha1 = 0x0201,
  kEcdsaSha1 = 0x0203,
  kRsaPkcs1Sha256 = 0x0401,
  kEcdsaSecp256r1Sha256 = 0x0403,
  kRsaPkcs1Sha384 = 0x0501,
  kEcdsaSecp384r1Sha384 = 0x0503,
  kRsaPkcs1Sha512 = 0x0601,
  kEcdsaSecp521r1Sha512 = 0x0603,
  kRsaPssRsaeSha256 = 0x0804,
  kRsaPssRsaeSha384 = 0x0805,
  kRsaPssRsaeSha512 = 0x0806,
  kEd25519 = 0x0807,
  kRsaPssPssSha256 = 0x0809,
  kRsaPssPssSha384 = 0x080a,
  kRsaPssPssSha512 = 0x080b,
};

enum class KeyType {
  kRsa,     // rsaEncryption keys
  kRsaPss,  // RSASSA-PSS keys
  kEcdsaP256,
  kEcdsaP384,
  kEcdsaP521,
  kEd25519,
};

// Whether a key of this type can make or check this scheme. ECDSA schemes
// name their curve, as TLS 1.3 requires (TLS 1.2 callers that accept any
// curve check the hash alone).
bool SchemeFitsKey(SignatureScheme scheme, KeyType type);

class PublicKey {
 public:
  // SubjectPublicKeyInfo DER, as a certificate carries it.
  static Result<PublicKey> FromSpki(std::span<const uint8_t> der);
  // "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo).
  static Result<PublicKey> FromPem(std::string_view pem);
  static Result<PublicKey> FromEd25519(std::span<const uint8_t> raw32);
  // An uncompressed (or compressed) curve point on P-256, P-384 or P-521.
  static Result<PublicKey> FromEcPoint(KeyType curve, std::span<const uint8_t> point);
  // An RSA key from its big-endian modulus and public exponent.
  static Result<PublicKey> FromRsa(std::span<const uint8_t> n, std::span<const uint8_t> e);

  KeyType Type() const;
  // Modulus bits for RSA, field bits for the curves, 256 for Ed25519.
  int Bits() const;

  // Checks signature over message (hashed here as the scheme says). Fails
  // with "crypto: verification failed" on a bad signature and with a clear
  // error when the scheme does not fit the key.
  Status Verify(SignatureScheme scheme, std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  Result<std::vector<uint8_t>> SpkiDer() const;
  // The 32 raw bytes of an Ed25519 key.
  Result<std::vector<uint8_t>> Ed25519Raw() const;
  // RSAES-PKCS1-v1_5 encryption (the TLS 1.2 RSA key exchange).
  Result<std::vector<uint8_t>> RsaEncryptPkcs1(std::span<const uint8_t> plaintext) const;

  struct Impl;

 private:
  // The common SubjectPublicKeyInfo forms (EC on the named curves, Ed25519,
  // RSA) built from their parts; nothing for any other form or any doubt.
  static std::optional<PublicKey> FromSpkiParts(std::span<const uint8_t> der);
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend class PrivateKey;
};

class PrivateKey {
 public:
  // PKCS#8 (unencrypted), PKCS#1 RSA or SEC1 EC DER.
  static Result<PrivateKey> FromDer(std::span<const uint8_t> der);
  // "PRIVATE KEY", "RSA PRIVATE KEY" or "EC PRIVATE KEY" PEM. Encrypted keys
  // are refused (no passphrase is ever asked for).
  static Result<PrivateKey> FromPem(std::string_view pem);
  static Result<PrivateKey> FromEd25519Seed(std::span<const uint8_t> seed32);
  // A fresh key; rsa_bits is used for kRsa and kRsaPss only.
  static Result<PrivateKey> Generate(KeyType type, int rsa_bits = 2048);

  KeyType Type() const;
  int Bits() const;
  PublicKey Public() const;

  // Signs message (hashed here). Ed25519 and RSA PKCS#1 v1.5 are
  // deterministic; PSS and ECDSA draw randomness. ECDSA signatures are DER.
  Result<std::vector<uint8_t>> Sign(SignatureScheme scheme, std::span<const uint8_t> message) const;

  // PKCS#8 DER of the key (for handing it to a certificate or TLS library).
  Result<SecretBytes> Pkcs8Der() const;
  // The 32-byte seed of an Ed25519 key.
  Result<SecretBytes> Ed25519Seed() const;

  struct Impl;

 private:
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// ECDSA signatures between DER (what Sign makes and Verify takes) and the
// two big-endian integers r and s (leading zeros dropped).
struct EcdsaSignatureParts {
  std::vector<uint8_t> r;
  std::vector<uint8_t> s;
};
Result<EcdsaSignatureParts> EcdsaSignatureFromDer(std::span<const uint8_t> der);
Result<std::vector<uint8_t>> EcdsaSignatureToDer(std::span<const uint8_t> r, std::span<const uint8_t> s);

}  // namespace tarvok::lib::crypto
