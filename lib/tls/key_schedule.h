// The TLS 1.3 key schedule (RFC 8446 section 7) and the transcript hash.
#pragma once

#include <optional>
#include <string_view>

#include "lib/crypto/hash.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/secret.h"
#include "lib/tls/suites.h"
#include "lib/tls/wire.h"

namespace tarvok::lib::tls {

using crypto::SecretBytes;

class Transcript {
 public:
  explicit Transcript(crypto::HashAlgorithm alg) : hash_(alg), alg_(alg) {}
  void Add(ByteView msg) { hash_.Update(msg); }
  Bytes Sum() const { return hash_.Peek(); }
  crypto::HashAlgorithm Algorithm() const { return alg_; }
  // After a HelloRetryRequest the first hello is replaced by a message_hash
  // of it (RFC 8446 4.4.1).
  void ReplaceWithMessageHash();

 private:
  crypto::Hash hash_;
  crypto::HashAlgorithm alg_;
};

// The traffic key and IV of one secret.
struct TrafficKeys {
  SecretBytes key;
  SecretBytes iv;
};
TrafficKeys DeriveTrafficKeys(const SuiteInfo& suite, ByteView secret);
// The next generation of an application traffic secret (KeyUpdate).
SecretBytes NextTrafficSecret(crypto::HashAlgorithm alg, ByteView secret);
// The verify_data of a Finished message over transcript_hash.
Bytes FinishedMAC(crypto::HashAlgorithm alg, ByteView base_secret, ByteView transcript_hash);
// The PSK of a ticket.
SecretBytes ResumptionPSK(crypto::HashAlgorithm alg, ByteView resumption_secret, ByteView nonce);

class KeySchedule {
 public:
  // psk empty: a full handshake (a zero key).
  KeySchedule(crypto::HashAlgorithm alg, ByteView psk);

  crypto::HashAlgorithm Algorithm() const { return alg_; }
  size_t HashSize() const { return crypto::HashSize(alg_); }

  SecretBytes BinderKey(bool external) const;
  SecretBytes ClientEarlyTrafficSecret(ByteView transcript_hash) const;
  // Mixes in the (EC)DHE secret; handshake secrets follow.
  void SetSharedSecret(ByteView ecdhe);
  SecretBytes ClientHandshakeTrafficSecret(ByteView transcript_hash) const;
  SecretBytes ServerHandshakeTrafficSecret(ByteView transcript_hash) const;
  // Moves on to the master secret.
  void SetMaster();
  SecretBytes ClientApplicationTrafficSecret(ByteView transcript_hash) const;
  SecretBytes ServerApplicationTrafficSecret(ByteView transcript_hash) const;
  SecretBytes ExporterMasterSecret(ByteView transcript_hash) const;
  SecretBytes ResumptionMasterSecret(ByteView transcript_hash) const;

 private:
  crypto::HashAlgorithm alg_;
  SecretBytes early_;
  SecretBytes handshake_;
  SecretBytes master_;
};

}  // namespace tarvok::lib::tls
