/*
 * Makes relay keys and uses them to build or undo the relay block, a chain with one key exchange
 * per key. Each key's payload is an X25519 public key or an ML-KEM ciphertext, and between two
 * payloads stands the hash of the next key, encrypted under the secret just agreed. BuildRelay
 * fills the block with public keys, UndoRelay walks it with the private ones, and both return the
 * secret of the last key. The two loops must use the same layout and consume the key streams in
 * the same order.
 */
#include "transport/vless/encryption/relay.h"

#include <optional>

#include <fmt/format.h>

#include "lib/crypto/blake3.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/mlkem.h"
#include "transport/vless/encryption/aead.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace crypto = lib::crypto;
using crypto::MlKem768;

// 32 bytes for X25519, 1088 for ML-KEM-768.
size_t PayloadSize(const RelayKey& k) { return k.x25519 ? kX25519Size : kMlKemCtSize; }

Status Xor(std::span<uint8_t> b, crypto::StreamCipher& s) { return s.Process(b, b); }

}  // namespace

// The length alone picks the kind of key. private_key stays empty, as this side only encapsulates
// or agrees against the public key.
Result<RelayKey> ClientRelayKey(std::span<const uint8_t> public_bytes) {
  RelayKey k;
  k.public_bytes.assign(public_bytes.begin(), public_bytes.end());
  k.hash32 = crypto::Blake3Hash(public_bytes);
  if (public_bytes.size() == kX25519Size) {
    k.x25519 = true;
    return k;
  }
  if (public_bytes.size() != kMlKemEkSize) return Fail("mlkem768: invalid encapsulation key length");
  // A trial encapsulation runs the modulus check of the key.
  std::array<uint8_t, kMlKemCtSize> ct;
  std::array<uint8_t, 32> ss;
  std::array<uint8_t, 32> m{};
  auto st = MlKem768::EncapsInternal(MlKem768::EncapsulationKey(public_bytes.data(), kMlKemEkSize), m,
                                     ct, ss);
  // The trial secret is wiped before the status is looked at, so this happens on failure too; only
  // the status is of use.
  crypto::Cleanse(ss);
  if (!st) return Fail(st.error());
  return k;
}

Result<RelayKey> ServerRelayKey(std::span<const uint8_t> private_bytes) {
  RelayKey k;
  if (private_bytes.size() == kX25519Size) {
    // The public key is derived rather than given, so hash32 comes out equal to the one
    // ClientRelayKey computes for the same key.
    auto pub = crypto::X25519PublicKey(private_bytes);
    if (!pub) return Fail(pub.error());
    k.x25519 = true;
    k.private_key = SecretBytes(private_bytes);
    k.public_bytes.assign(pub->begin(), pub->end());
  } else if (private_bytes.size() == MlKem768::kSeedSize) {
    k.public_bytes.resize(kMlKemEkSize);
    k.private_key = SecretBytes(MlKem768::kDecapsulationKeySize);
    // The 64-byte seed is split into the two 32-byte inputs of ML-KEM key generation; the expanded
    // decapsulation key is what gets stored.
    MlKem768::KeyGenInternal(private_bytes.first<32>(), private_bytes.subspan<32, 32>(),
                             std::span<uint8_t, kMlKemEkSize>(k.public_bytes.data(), kMlKemEkSize),
                             std::span<uint8_t, MlKem768::kDecapsulationKeySize>(
                                 k.private_key.data(), MlKem768::kDecapsulationKeySize));
  } else {
    return Fail("vless encryption: a private key is 32 or 64 bytes");
  }
  k.hash32 = crypto::Blake3Hash(k.public_bytes);
  return k;
}

size_t RelaysLength(const std::vector<RelayKey>& keys) {
  // Each key counts its payload plus 32 bytes for the hash that follows, and the last key has no
  // such hash. X25519 then ML-KEM gives 64 + 1120 - 32 = 1152. keys must not be empty, or the
  // subtraction wraps around; ParseRelayKeys refuses an empty list.
  size_t r = 0;
  for (const auto& k : keys) r += k.x25519 ? 64 : 1120;
  return r - 32;
}

Result<SecretBytes> BuildRelay(const std::vector<RelayKey>& keys, bool masked,
                               std::span<const uint8_t, 16> iv, std::span<uint8_t> block) {
  if (block.size() != RelaysLength(keys)) return Fail("vless encryption: relay block size");
  std::optional<crypto::StreamCipher> chain;
  SecretBytes shared;
  size_t off = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const RelayKey& k = keys[i];
    auto payload = block.subspan(off, PayloadSize(k));
    if (k.x25519) {
      // A fresh pair is made for every block and hop; only its public half goes into the block.
      auto pair = crypto::X25519GenerateKey();
      if (!pair) return Fail(pair.error());
      std::copy(pair->public_key.begin(), pair->public_key.end(), payload.begin());
      auto s = crypto::X25519(pair->private_key.span(), k.public_bytes);
      if (!s) return Fail(s.error());
      shared = std::move(*s);
    } else {
      SecretBytes ss(32);
      auto st = MlKem768::Encaps(MlKem768::EncapsulationKey(k.public_bytes.data(), kMlKemEkSize),
                                 std::span<uint8_t, kMlKemCtSize>(payload.data(), kMlKemCtSize),
                                 std::span<uint8_t, 32>(ss.data(), 32));
      if (!st) return Fail(st.error());
      shared = std::move(ss);
    }
    if (masked) {
      // The mask is keyed by the relay's public key, which the server holds as well, so it can be
      // removed before any secret is agreed.
      auto x = NewCTR(k.public_bytes, iv);
      if (!x) return Fail(x.error());
      if (auto st = Xor(payload, *x); !st) return Fail(st.error());
    }
    // chain comes from the previous hop's secret and has already covered the 32 hash bytes, so
    // this takes the next 32 of its stream. UndoRelay must consume it in the same order.
    if (i > 0) {
      if (auto st = Xor(payload.first(32), *chain); !st) return Fail(st.error());
    }
    off += payload.size();
    if (i + 1 < keys.size()) {
      auto c = NewCTR(shared, iv);
      if (!c) return Fail(c.error());
      chain = std::move(*c);
      // For an X25519 key followed by an ML-KEM key, the payload is at 0 to 31, this hash at 32 to
      // 63 and the second payload from 64 on.
      auto h = block.subspan(off, 32);
      std::copy(keys[i + 1].hash32.begin(), keys[i + 1].hash32.end(), h.begin());
      if (auto st = Xor(h, *chain); !st) return Fail(st.error());
      off += 32;
    }
  }
  // Secrets of earlier hops served only to key the chain.
  return shared;
}

Result<SecretBytes> UndoRelay(const std::vector<RelayKey>& keys, bool masked,
                              std::span<const uint8_t, 16> iv, std::span<uint8_t> block) {
  // The block is decrypted in place, so after a call, even a failed one, its former content is
  // gone in part or whole.
  if (block.size() != RelaysLength(keys)) return Fail("vless encryption: relay block size");
  std::optional<crypto::StreamCipher> chain;
  SecretBytes shared;
  size_t off = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const RelayKey& k = keys[i];
    auto payload = block.subspan(off, PayloadSize(k));
    if (i > 0) {
      if (auto st = Xor(payload.first(32), *chain); !st) return Fail(st.error());
    }
    if (masked) {
      auto x = NewCTR(k.public_bytes, iv);
      if (!x) return Fail(x.error());
      if (auto st = Xor(payload, *x); !st) return Fail(st.error());
    }
    if (k.x25519) {
      // X25519 ignores this bit, so without the check two different encodings would yield the same
      // secret.
      if (payload[31] & 0x80) {
        return Fail("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      }
      auto s = crypto::X25519(k.private_key.span(), payload);
      if (!s) return Fail(s.error());
      shared = std::move(*s);
    } else {
      SecretBytes ss(32);
      // ML-KEM reports no error for a wrong ciphertext but produces an unrelated secret. The
      // mismatch then shows in the hash comparison below, or, for the last key, not in this
      // function at all.
      MlKem768::DecapsInternal(
          MlKem768::DecapsulationKey(k.private_key.data(), MlKem768::kDecapsulationKeySize),
          MlKem768::Ciphertext(payload.data(), kMlKemCtSize), std::span<uint8_t, 32>(ss.data(), 32));
      shared = std::move(ss);
    }
    off += payload.size();
    if (i + 1 < keys.size()) {
      auto c = NewCTR(shared, iv);
      if (!c) return Fail(c.error());
      chain = std::move(*c);
      auto h = block.subspan(off, 32);
      if (auto st = Xor(h, *chain); !st) return Fail(st.error());
      // A match shows that both sides agreed on this hop's secret and mean the same next key;
      // otherwise the walk stops before that key is used.
      if (!std::equal(h.begin(), h.end(), keys[i + 1].hash32.begin())) {
        return Fail(fmt::format("unexpected hash32: {}", FormatBytes(h)));
      }
      off += 32;
    }
  }
  return shared;
}

}  // namespace tarvok::transport::vless::encryption
