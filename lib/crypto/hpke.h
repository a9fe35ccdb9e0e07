// HPKE (RFC 9180), base and PSK modes, with DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256/384/512 and AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 or
// export-only. ECH seals its inner ClientHello with this.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

// IANA HPKE identifiers.
enum class HpkeKem : uint16_t { kX25519Sha256 = 0x0020 };
enum class HpkeKdf : uint16_t { kHkdfSha256 = 0x0001, kHkdfSha384 = 0x0002, kHkdfSha512 = 0x0003 };
enum class HpkeAead : uint16_t {
  kAes128Gcm = 0x0001,
  kAes256Gcm = 0x0002,
  kChaCha20Poly1305 = 0x0003,
  kExportOnly = 0xffff,
};

struct HpkeSuite {
  HpkeKem kem = HpkeKem::kX25519Sha256;
  HpkeKdf kdf = HpkeKdf::kHkdfSha256;
  HpkeAead aead = HpkeAead::kAes128Gcm;
};

// PSK mode: both non-empty.
struct HpkePsk {
  std::span<const uint8_t> psk;
  std::span<const uint8_t> psk_id;
};

struct HpkeKeyPair {
  SecretBytes private_key;
  std::vector<uint8_t> public_key;
};
Result<HpkeKeyPair> HpkeGenerateKeyPair(HpkeKem kem);
// DeriveKeyPair(ikm) of RFC 9180 7.1.3.
Result<HpkeKeyPair> HpkeDeriveKeyPair(HpkeKem kem, std::span<const uint8_t> ikm);
// The public key of a private key.
Result<std::vector<uint8_t>> HpkePublicKey(HpkeKem kem, std::span<const uint8_t> private_key);

// An encryption context: the sender seals, the recipient opens, both may
// export. Messages are numbered; each Seal or Open that succeeds moves to
// the next nonce, so the two sides must process messages in the same order.
class HpkeContext {
 public:
  HpkeContext(HpkeContext&&) noexcept;
  HpkeContext& operator=(HpkeContext&&) noexcept;
  ~HpkeContext();

  Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
  // Fails with ErrAuthenticationFailed (and keeps the sequence number) on a
  // forged or out-of-order message.
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);
  // Export(exporter_context, L); L at most 255 * the KDF's hash size.
  Result<SecretBytes> Export(std::span<const uint8_t> exporter_context, size_t length) const;

  struct State;

 private:
  explicit HpkeContext(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend struct HpkeSetup;
};

struct HpkeSender {
  std::vector<uint8_t> enc;  // the encapsulated key sent to the recipient
  HpkeContext context;
};

Result<HpkeSender> HpkeSetupSender(const HpkeSuite& suite, std::span<const uint8_t> recipient_public,
                                   std::span<const uint8_t> info, std::optional<HpkePsk> psk = std::nullopt);
// The same with a given ephemeral private key, for known answers only.
Result<HpkeSender> HpkeSetupSenderWithEphemeral(const HpkeSuite& suite, std::span<const uint8_t> recipient_public,
                                                std::span<const uint8_t> info,
                                                std::span<const uint8_t> ephemeral_private,
                                                std::optional<HpkePsk> psk = std::nullopt);
Result<HpkeContext> HpkeSetupRecipient(const HpkeSuite& suite, std::span<const uint8_t> enc,
                                       std::span<const uint8_t> recipient_private, std::span<const uint8_t> info,
                                       std::optional<HpkePsk> psk = std::nullopt);

}  // namespace tarvok::lib::crypto
