/*
 * Derives the TLS 1.3 secrets as a chain in which the early secret feeds the handshake secret and
 * that feeds the master secret. The constructor sets the first, then SetSharedSecret and SetMaster
 * must run in that order, since each reads the stage before it and nothing checks that it was set.
 * The const methods derive labelled secrets from one stage and the transcript hash the caller
 * passes. The free functions turn such secrets into record keys, Finished values and ticket PSKs.
 */
#include "lib/tls/key_schedule.h"

#include "lib/tls/types.h"

namespace tarvok::lib::tls {
namespace {

using crypto::DeriveSecret;
using crypto::HkdfExpandLabel;
using crypto::HkdfExtract;

// The digest of no input, which is not an empty string: it fills the transcript slot of
// derivations that cover no messages.
Bytes EmptyHash(crypto::HashAlgorithm alg) { return crypto::Digest(alg, {}); }

}  // namespace

void Transcript::ReplaceWithMessageHash() {
  // The digest must be taken before Reset drops the running state.
  Bytes h = hash_.Peek();
  hash_.Reset();
  // A handshake header with a 24-bit length. A digest is shorter than 256 bytes, so the last byte
  // suffices: 32 for SHA-256 gives 00 00 20.
  uint8_t header[4] = {static_cast<uint8_t>(HandshakeType::kMessageHash), 0, 0,
                       static_cast<uint8_t>(h.size())};
  hash_.Update(header);
  hash_.Update(h);
}

TrafficKeys DeriveTrafficKeys(const SuiteInfo& suite, ByteView secret) {
  TrafficKeys k;
  k.key = HkdfExpandLabel(suite.hash, secret, "key", {}, suite.key_len);
  // TLS 1.3 record nonces are 12 bytes for its standard suites, so the length is not taken from
  // the suite.
  k.iv = HkdfExpandLabel(suite.hash, secret, "iv", {}, 12);
  return k;
}

SecretBytes NextTrafficSecret(crypto::HashAlgorithm alg, ByteView secret) {
  return HkdfExpandLabel(alg, secret, "traffic upd", {}, crypto::HashSize(alg));
}

Bytes FinishedMAC(crypto::HashAlgorithm alg, ByteView base_secret, ByteView transcript_hash) {
  SecretBytes key = HkdfExpandLabel(alg, base_secret, "finished", {}, crypto::HashSize(alg));
  return crypto::HmacDigest(alg, key, transcript_hash);
}

// The nonce gives each ticket its own PSK from one resumption secret.
SecretBytes ResumptionPSK(crypto::HashAlgorithm alg, ByteView resumption_secret, ByteView nonce) {
  return HkdfExpandLabel(alg, resumption_secret, "resumption", nonce, crypto::HashSize(alg));
}

KeySchedule::KeySchedule(crypto::HashAlgorithm alg, ByteView psk) : alg_(alg) {
  // A missing PSK is replaced by zeros of the hash length.
  Bytes zeros(crypto::HashSize(alg), 0);
  early_ = HkdfExtract(alg, {}, psk.empty() ? ByteView(zeros) : psk);
}

SecretBytes KeySchedule::BinderKey(bool external) const {
  return DeriveSecret(alg_, early_, external ? "ext binder" : "res binder", EmptyHash(alg_));
}

SecretBytes KeySchedule::ClientEarlyTrafficSecret(ByteView transcript_hash) const {
  return DeriveSecret(alg_, early_, "c e traffic", transcript_hash);
}

void KeySchedule::SetSharedSecret(ByteView ecdhe) {
  // The extra derivation step separates the stages; the early secret itself is never used as the
  // salt.
  SecretBytes derived = DeriveSecret(alg_, early_, "derived", EmptyHash(alg_));
  handshake_ = HkdfExtract(alg_, derived, ecdhe);
}

SecretBytes KeySchedule::ClientHandshakeTrafficSecret(ByteView transcript_hash) const {
  return DeriveSecret(alg_, handshake_, "c hs traffic", transcript_hash);
}

SecretBytes KeySchedule::ServerHandshakeTrafficSecret(ByteView transcript_hash) const {
  return DeriveSecret(alg_, handshake_, "s hs traffic", transcript_hash);
}

void KeySchedule::SetMaster() {
  SecretBytes derived = DeriveSecret(alg_, handshake_, "derived", EmptyHash(alg_));
  // No new key material enters at this stage, so zeros take its place.
  Bytes zeros(HashSize(), 0);
  master_ = HkdfExtract(alg_, derived, zeros);
}

SecretBytes KeySchedule::ClientApplicationTrafficSecret(ByteView transcript_hash) const {
  return DeriveSecret(alg_, master_, "c ap traffic", transcript_hash);
}

SecretBytes KeySchedule::ServerApplicationTrafficSecret(ByteView transcript_hash) const {
  return DeriveSecret(alg_, master_, "s ap traffic", transcript_hash);
}

SecretBytes KeySchedule::ExporterMasterSecret(ByteView transcript_hash) const {
  return DeriveSecret(alg_, master_, "exp master", transcript_hash);
}

SecretBytes KeySchedule::ResumptionMasterSecret(ByteView transcript_hash) const {
  return DeriveSecret(alg_, master_, "res master", transcript_hash);
}

}  // namespace tarvok::lib::tls
