/*
 * Sets up HPKE (RFC 9180) contexts over X25519 and seals, opens and exports with them. Sender and
 * recipient each compute a Diffie-Hellman value, turn it into a shared secret bound to both public
 * keys, and run the same key schedule, which yields an AEAD, a base nonce and an exporter secret.
 * The two sides agree only if suite, info and PSK are equal. Each context counts its messages and
 * derives the nonce from the count, so messages must be opened in the order they were sealed.
 */
#include "lib/crypto/hpke.h"

#include <string_view>

#include "lib/crypto/kdf.h"
#include "lib/crypto/kex.h"

namespace tarvok::lib::crypto {
namespace {

// Goes into the input of every labeled extract and expand, so both peers must use these exact
// bytes.
constexpr std::string_view kVersion = "HPKE-v1";
// The mode is the first byte of the key schedule context, so setups with and without a PSK derive
// different keys.
constexpr uint8_t kModeBase = 0x00, kModePsk = 0x01;

// The default arm also catches unknown values, so CheckSuite has to run before the key schedule
// gets here.
HashAlgorithm KdfHash(HpkeKdf kdf) {
  switch (kdf) {
    case HpkeKdf::kHkdfSha384: return HashAlgorithm::kSha384;
    case HpkeKdf::kHkdfSha512: return HashAlgorithm::kSha512;
    default: return HashAlgorithm::kSha256;
  }
}

// Big-endian, as the suite ids and length prefixes need: 0x0102 is appended as 01 02.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void Append(std::vector<uint8_t>& v, std::span<const uint8_t> b) { v.insert(v.end(), b.begin(), b.end()); }

// Five bytes, used for steps inside the KEM. The key schedule uses the ten-byte id from
// HpkeSuiteId instead, which keeps the two sets of derivations apart.
std::vector<uint8_t> KemSuiteId(HpkeKem kem) {
  std::vector<uint8_t> id = {'K', 'E', 'M'};
  Put16(id, static_cast<uint16_t>(kem));
  return id;
}

std::vector<uint8_t> HpkeSuiteId(const HpkeSuite& s) {
  std::vector<uint8_t> id = {'H', 'P', 'K', 'E'};
  Put16(id, static_cast<uint16_t>(s.kem));
  Put16(id, static_cast<uint16_t>(s.kdf));
  Put16(id, static_cast<uint16_t>(s.aead));
  return id;
}

// The input keying material becomes version, suite id, label, ikm; the salt is passed on
// unlabeled. For "eae_prk" with a 32-byte DH value that is 7 + 5 + 7 + 32 = 51 bytes. The buffer
// is a SecretBytes because it holds the secret itself.
SecretBytes LabeledExtract(HashAlgorithm h, std::span<const uint8_t> suite_id, std::span<const uint8_t> salt,
                           std::string_view label, std::span<const uint8_t> ikm) {
  SecretBytes labeled;
  labeled.Append(AsBytes(kVersion));
  labeled.Append(suite_id);
  labeled.Append(AsBytes(label));
  labeled.Append(ikm);
  return HkdfExtract(h, salt, labeled);
}

Result<SecretBytes> LabeledExpand(HashAlgorithm h, std::span<const uint8_t> suite_id, std::span<const uint8_t> prk,
                                  std::string_view label, std::span<const uint8_t> info, size_t length) {
  // HKDF can produce at most 255 hash blocks, 8160 bytes for SHA-256. The 0xffff bound keeps the
  // 16-bit length prefix below from being cut short.
  if (length > 0xffff || length > 255 * HashSize(h)) return Fail("hpke: requested length too large");
  std::vector<uint8_t> labeled;
  // The length is part of the expanded info, so asking for 16 bytes does not give the first half
  // of a 32-byte result.
  Put16(labeled, static_cast<uint16_t>(length));
  Append(labeled, AsBytes(kVersion));
  Append(labeled, suite_id);
  Append(labeled, AsBytes(label));
  Append(labeled, info);
  return HkdfExpand(h, prk, labeled, length);
}

// DHKEM(X25519, HKDF-SHA256): the KEM's own KDF is always HKDF-SHA256.
constexpr HashAlgorithm kKemHash = HashAlgorithm::kSha256;

// Turns the raw DH value into the 32-byte shared secret. kem_context is the ephemeral public key
// followed by the recipient's; both sides must build it in that order or their secrets differ.
Result<SecretBytes> ExtractAndExpand(std::span<const uint8_t> dh, std::span<const uint8_t> kem_context) {
  auto suite = KemSuiteId(HpkeKem::kX25519Sha256);
  SecretBytes prk = LabeledExtract(kKemHash, suite, {}, "eae_prk", dh);
  return LabeledExpand(kKemHash, suite, prk, "shared_secret", kem_context, 32);
}

// Both setup paths call this first, since KdfHash and the AEAD choice in KeySchedule map values
// they do not know to a default. Export-only passes here and is refused later by Seal and Open.
Status CheckSuite(const HpkeSuite& s) {
  if (s.kem != HpkeKem::kX25519Sha256) return Fail("hpke: unsupported KEM");
  if (s.kdf != HpkeKdf::kHkdfSha256 && s.kdf != HpkeKdf::kHkdfSha384 && s.kdf != HpkeKdf::kHkdfSha512) {
    return Fail("hpke: unsupported KDF");
  }
  if (s.aead != HpkeAead::kAes128Gcm && s.aead != HpkeAead::kAes256Gcm && s.aead != HpkeAead::kChaCha20Poly1305 &&
      s.aead != HpkeAead::kExportOnly) {
    return Fail("hpke: unsupported AEAD");
  }
  return {};
}

// No PSK at all is fine and means base mode. A PSK without an id, or an id without a PSK, is an
// error and does not fall back to base mode.
Status CheckPsk(const std::optional<HpkePsk>& psk) {
  if (psk && (psk->psk.empty() || psk->psk_id.empty())) return Fail("hpke: PSK mode needs a PSK and its id");
  return {};
}

}  // namespace

// What a context keeps after setup. hash and suite_id stay because Export runs another labeled
// expand. For export-only suites base_nonce is empty and Nonce() would index outside it, so
// callers test aead first.
struct HpkeContext::State {
  std::optional<Aead> aead;  // absent for export-only suites
  std::vector<uint8_t> base_nonce;
  uint64_t seq = 0;
  SecretBytes exporter_secret;
  HashAlgorithm hash;
  std::vector<uint8_t> suite_id;

  std::vector<uint8_t> Nonce() const {
    std::vector<uint8_t> n = base_nonce;
    // XORs the counter, big-endian, into the last 8 bytes. With a 12-byte nonce and seq 258
    // (0x0102), byte 11 is XORed with 02 and byte 10 with 01.
    for (int i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    return n;
  }
};

// The key schedule of RFC 9180 5.1, shared by both sides.
struct HpkeSetup {
  // Expects a suite and PSK that have passed CheckSuite and CheckPsk.
  static Result<HpkeContext> KeySchedule(const HpkeSuite& suite, std::span<const uint8_t> shared_secret,
                                         std::span<const uint8_t> info, const std::optional<HpkePsk>& psk) {
    const HashAlgorithm h = KdfHash(suite.kdf);
    const auto suite_id = HpkeSuiteId(suite);
    // In base mode both spans are empty, and the extracts below still run on the empty input.
    const std::span<const uint8_t> psk_bytes = psk ? psk->psk : std::span<const uint8_t>();
    const std::span<const uint8_t> psk_id = psk ? psk->psk_id : std::span<const uint8_t>();
    SecretBytes psk_id_hash = LabeledExtract(h, suite_id, {}, "psk_id_hash", psk_id);
    SecretBytes info_hash = LabeledExtract(h, suite_id, {}, "info_hash", info);
    // Mode byte and two hashes, 65 bytes with SHA-256. It enters each expand below, so a different
    // info or PSK id changes the key, the nonce and the exporter secret.
    std::vector<uint8_t> context = {psk ? kModePsk : kModeBase};
    Append(context, psk_id_hash);
    Append(context, info_hash);
    // The shared secret is the salt here and the PSK is the keying material, so the result depends
    // on both.
    SecretBytes secret = LabeledExtract(h, suite_id, shared_secret, "secret", psk_bytes);

    auto state = std::make_unique<HpkeContext::State>();
    state->hash = h;
    state->suite_id = suite_id;
    if (suite.aead != HpkeAead::kExportOnly) {
      // The last arm can stand for ChaCha20-Poly1305 because CheckSuite has rejected unknown
      // values and the test above has excluded export-only.
      const AeadAlgorithm alg = suite.aead == HpkeAead::kAes128Gcm   ? AeadAlgorithm::kAes128Gcm
                                : suite.aead == HpkeAead::kAes256Gcm ? AeadAlgorithm::kAes256Gcm
                                                                     : AeadAlgorithm::kChaCha20Poly1305;
      const AeadSizes sizes = AeadSizesOf(alg);
      auto key = LabeledExpand(h, suite_id, secret, "key", context, sizes.key);
      if (!key) return Fail(key.error());
      auto nonce = LabeledExpand(h, suite_id, secret, "base_nonce", context, sizes.nonce);
      if (!nonce) return Fail(nonce.error());
      auto aead = Aead::New(alg, *key);
      if (!aead) return Fail(aead.error());
      state->aead.emplace(std::move(*aead));
      state->base_nonce = nonce->Reveal();
    }
    // Derived for every suite; for an export-only one it is the only output.
    auto exporter = LabeledExpand(h, suite_id, secret, "exp", context, HashSize(h));
    if (!exporter) return Fail(exporter.error());
    state->exporter_secret = std::move(*exporter);
    return HpkeContext(std::move(state));
  }

  // The sender's half: the ephemeral private key meets the recipient's public key. The ephemeral
  // public key is returned with the context, as the recipient needs it to reach the same shared
  // secret.
  static Result<HpkeSender> Sender(const HpkeSuite& suite, std::span<const uint8_t> pk_r,
                                   std::span<const uint8_t> info, std::span<const uint8_t> sk_e,
                                   const std::optional<HpkePsk>& psk) {
    if (auto st = CheckSuite(suite); !st) return Fail(st.error());
    if (auto st = CheckPsk(psk); !st) return Fail(st.error());
    auto pk_e = X25519PublicKey(sk_e);
    if (!pk_e) return Fail(pk_e.error());
    auto dh = X25519(sk_e, pk_r);
    if (!dh) return Fail(Errorf("hpke: encapsulation failed: {}", dh.error()));
    std::vector<uint8_t> kem_context(pk_e->begin(), pk_e->end());
    Append(kem_context, pk_r);
    auto shared = ExtractAndExpand(*dh, kem_context);
    if (!shared) return Fail(shared.error());
    auto ctx = KeySchedule(suite, *shared, info, psk);
    if (!ctx) return Fail(ctx.error());
    return HpkeSender{std::vector<uint8_t>(pk_e->begin(), pk_e->end()), std::move(*ctx)};
  }
};

Result<HpkeKeyPair> HpkeGenerateKeyPair(HpkeKem kem) {
  if (kem != HpkeKem::kX25519Sha256) return Fail("hpke: unsupported KEM");
  auto kp = X25519GenerateKey();
  if (!kp) return Fail(kp.error());
  return HpkeKeyPair{std::move(kp->private_key), std::vector<uint8_t>(kp->public_key.begin(), kp->public_key.end())};
}

// Deterministic: the same ikm gives the same key pair, so ikm has to be as secret as the private
// key.
Result<HpkeKeyPair> HpkeDeriveKeyPair(HpkeKem kem, std::span<const uint8_t> ikm) {
  if (kem != HpkeKem::kX25519Sha256) return Fail("hpke: unsupported KEM");
  if (ikm.size() < 32) return Fail("hpke: key material shorter than 32 bytes");
  auto suite = KemSuiteId(kem);
  SecretBytes prk = LabeledExtract(kKemHash, suite, {}, "dkp_prk", ikm);
  auto sk = LabeledExpand(kKemHash, suite, prk, "sk", {}, 32);
  if (!sk) return Fail(sk.error());
  auto pk = X25519PublicKey(*sk);
  if (!pk) return Fail(pk.error());
  return HpkeKeyPair{std::move(*sk), std::vector<uint8_t>(pk->begin(), pk->end())};
}

Result<std::vector<uint8_t>> HpkePublicKey(HpkeKem kem, std::span<const uint8_t> private_key) {
  if (kem != HpkeKem::kX25519Sha256) return Fail("hpke: unsupported KEM");
  auto pk = X25519PublicKey(private_key);
  if (!pk) return Fail(pk.error());
  return std::vector<uint8_t>(pk->begin(), pk->end());
}

Result<HpkeSender> HpkeSetupSender(const HpkeSuite& suite, std::span<const uint8_t> recipient_public,
                                   std::span<const uint8_t> info, std::optional<HpkePsk> psk) {
  // A new ephemeral key for each call gives each context its own keys, even for the same recipient
  // and info.
  auto eph = X25519GenerateKey();
  if (!eph) return Fail(eph.error());
  return HpkeSetup::Sender(suite, recipient_public, info, eph->private_key, psk);
}

Result<HpkeSender> HpkeSetupSenderWithEphemeral(const HpkeSuite& suite, std::span<const uint8_t> recipient_public,
                                                std::span<const uint8_t> info,
                                                std::span<const uint8_t> ephemeral_private,
                                                std::optional<HpkePsk> psk) {
  // All inputs come from the caller, so repeating them repeats the key and the base nonce with seq
  // back at 0. An ephemeral key must therefore not serve two setups.
  return HpkeSetup::Sender(suite, recipient_public, info, ephemeral_private, psk);
}

Result<HpkeContext> HpkeSetupRecipient(const HpkeSuite& suite, std::span<const uint8_t> enc,
                                       std::span<const uint8_t> recipient_private, std::span<const uint8_t> info,
                                       std::optional<HpkePsk> psk) {
  if (auto st = CheckSuite(suite); !st) return Fail(st.error());
  if (auto st = CheckPsk(psk); !st) return Fail(st.error());
  auto dh = X25519(recipient_private, enc);
  if (!dh) return Fail(Errorf("hpke: decapsulation failed: {}", dh.error()));
  auto pk_r = X25519PublicKey(recipient_private);
  if (!pk_r) return Fail(pk_r.error());
  // The recipient computes its own public key from the private one, and the order matches the one
  // in HpkeSetup::Sender.
  std::vector<uint8_t> kem_context(enc.begin(), enc.end());
  Append(kem_context, *pk_r);
  auto shared = ExtractAndExpand(*dh, kem_context);
  if (!shared) return Fail(shared.error());
  return HpkeSetup::KeySchedule(suite, *shared, info, psk);
}

HpkeContext::HpkeContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
// State is complete only in this file, so the members that may destroy one are defined here.
HpkeContext::HpkeContext(HpkeContext&&) noexcept = default;
HpkeContext& HpkeContext::operator=(HpkeContext&&) noexcept = default;
HpkeContext::~HpkeContext() = default;

Result<std::vector<uint8_t>> HpkeContext::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  if (!state_->aead) return Fail("hpke: export-only context cannot seal");
  // Stops before the increment could wrap to 0 and use the first nonces again under the same key.
  if (state_->seq == UINT64_MAX) return Fail("hpke: message limit reached");
  auto out = state_->aead->SealToVector(state_->Nonce(), plaintext, aad);
  if (!out) return out;
  // Counts only messages that were sealed; after a failure the next call uses the same nonce.
  ++state_->seq;
  return out;
}

Result<std::vector<uint8_t>> HpkeContext::Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
  if (!state_->aead) return Fail("hpke: export-only context cannot open");
  if (state_->seq == UINT64_MAX) return Fail("hpke: message limit reached");
  auto out = state_->aead->OpenToVector(state_->Nonce(), ciphertext, aad);
  // A ciphertext that fails to open leaves seq alone, so the genuine message can still be opened
  // afterwards. A skipped message does not advance it either, and later ones then fail.
  if (!out) return out;
  ++state_->seq;
  return out;
}

// Reads no counter, so it works at any time and for export-only contexts. The same
// exporter_context and length give the same bytes; a length over the LabeledExpand limit is an
// error.
Result<SecretBytes> HpkeContext::Export(std::span<const uint8_t> exporter_context, size_t length) const {
  return LabeledExpand(state_->hash, state_->suite_id, state_->exporter_secret, "sec", exporter_context, length);
}

}  // namespace tarvok::lib::crypto
