/*
 * Seals a 16-byte token into the 32-byte session ID of a ClientHello, opens it again, and makes an
 * Ed25519 certificate whose signature field holds an HMAC. One key, derived from a shared secret
 * and the hello's random, serves both the token and the proof. Sealing and opening agree only if
 * both use the same random and the same hello bytes with the session ID zeroed.
 */
#include "lib/tls/reality.h"

#include <algorithm>

#include "lib/crypto/aead.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/kdf.h"
#include "lib/tls/hello.h"

namespace tarvok::lib::tls {
namespace {

constexpr size_t kSessionIDLength = 32;

Bytes Der(uint8_t tag, ByteView body) {
  Bytes out{tag};
  size_t n = body.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    // From 128 up a prefix gives the number of length bytes: 200 becomes 81 c8 and 300 becomes 82
    // 01 2c. Two bytes are the most written, so a body may have at most 65535.
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

std::array<uint8_t, 16> RealityPlaintext(uint64_t unix_seconds, const std::array<uint8_t, 8>& short_id) {
  std::array<uint8_t, 16> p{};
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(unix_seconds >> (56 - 8 * i));
  // The version overwrites the top three bytes of the big-endian time, which leaves 40 bits.
  // 1700000000 is 0x6553f100, so bytes 3 to 7 are 00 65 53 f1 00, and ParseRealityPlaintext reads
  // the same five back.
  p[0] = 1;
  p[1] = 8;
  p[2] = 2;
  std::copy(short_id.begin(), short_id.end(), p.begin() + 8);
  return p;
}

RealityToken ParseRealityPlaintext(std::span<const uint8_t, 16> plain) {
  RealityToken t;
  std::copy_n(plain.begin(), 3, t.version.begin());
  for (int i = 3; i < 8; ++i) t.unix_seconds = t.unix_seconds << 8 | plain[i];
  std::copy_n(plain.begin() + 8, 8, t.short_id.begin());
  return t;
}

crypto::SecretBytes RealityAuthKey(ByteView shared_secret, const Random& random) {
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  // The random is split: its first 20 bytes are the salt here and its last 12 the AEAD nonce, so
  // key and nonce both change with each new random.
  return crypto::Hkdf(crypto::HashAlgorithm::kSha256, shared_secret, ByteView(random).first(20), kInfo, 32);
}

Result<Bytes> SealRealitySessionID(ByteView auth_key, const Random& random,
                                   std::span<const uint8_t, 16> plaintext, ByteView hello_zeroed) {
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kAes256Gcm, auth_key);
  if (!aead) return Fail(aead.error());
  // 16 bytes of plaintext and the 16-byte GCM tag fill the session ID exactly. The hello is
  // authenticated with that field zeroed, because the result cannot cover itself.
  return aead->SealToVector(ByteView(random).last(12), plaintext, hello_zeroed);
}

// A wrong length, a wrong key and a changed hello all give nullopt, so the caller cannot tell them
// apart.
std::optional<std::array<uint8_t, 16>> OpenRealitySessionID(ByteView auth_key, const Random& random,
                                                            ByteView session_id, ByteView hello_zeroed) {
  if (session_id.size() != kSessionIDLength) return std::nullopt;
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kAes256Gcm, auth_key);
  if (!aead) return std::nullopt;
  auto plain = aead->OpenToVector(ByteView(random).last(12), session_id, hello_zeroed);
  if (!plain || plain->size() != 16) return std::nullopt;
  std::array<uint8_t, 16> out;
  std::copy(plain->begin(), plain->end(), out.begin());
  crypto::Cleanse(*plain);
  return out;
}

Bytes ZeroSessionID(ByteView hello_raw) {
  // The size test comes first so that the length byte, just before the ID, is read within bounds.
  // An empty result means the hello has no 32-byte session ID.
  if (hello_raw.size() < kHelloSessionIDOffset + kSessionIDLength ||
      hello_raw[kHelloSessionIDOffset - 1] != kSessionIDLength) {
    return {};
  }
  Bytes out(hello_raw.begin(), hello_raw.end());
  std::fill_n(out.begin() + kHelloSessionIDOffset, kSessionIDLength, 0);
  return out;
}

// A plain X25519 share wins wherever it stands in the list; the hybrid one is only a fallback. The
// result points into the hello's extension data, so the hello must outlive it. A malformed entry
// met before a plain share gives an empty view, even after a hybrid was found.
ByteView ClientX25519Share(const ClientHello& hello) {
  const Extension* e = FindExtension(hello.extensions, kExtKeyShare);
  if (!e) return {};
  // The views point into the extension, which outlives this call.
  Reader r(e->data);
  Reader list;
  if (!r.Nested16(&list)) return {};
  ByteView hybrid;
  while (!list.Empty()) {
    uint16_t group;
    ByteView key;
    if (!list.U16(&group) || !list.Prefixed16(&key)) return {};
    if (group == kGroupX25519 && key.size() == 32) return key;
    // The hybrid share is a 1184-byte ML-KEM-768 key followed by 32 bytes of X25519, so the last
    // 32 are the part wanted.
    if (group == kGroupX25519MLKEM768 && key.size() == 1184 + 32 && hybrid.empty()) hybrid = key.last(32);
  }
  return hybrid;
}

Bytes RealityProof(ByteView auth_key, ByteView ed25519_public) {
  return crypto::HmacDigest(crypto::HashAlgorithm::kSha512, auth_key, ed25519_public);
}

Bytes RealityCertificate(ByteView ed25519_public, ByteView proof) {
  static const Bytes kEd25519Alg = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
  // Validity and names as an empty template gives them: year 1, no names.
  static const Bytes kTime = {0x18, 0x0f, '0', '0', '0', '1', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'};
  // A DER bit string starts with its count of unused bits, here zero; the signature below needs
  // the same leading byte.
  Bytes key(1, 0);
  key.insert(key.end(), ed25519_public.begin(), ed25519_public.end());
  Bytes spki = Der(0x30, Concat({kEd25519Alg, Der(0x03, key)}));
  Bytes tbs = Der(0x30, Concat({Der(0xa0, Der(0x02, Bytes{2})), Der(0x02, Bytes{0}), kEd25519Alg, Der(0x30, {}),
                                Der(0x30, Concat({kTime, kTime})), Der(0x30, {}), spki}));
  Bytes sig(1, 0);
  sig.insert(sig.end(), proof.begin(), proof.end());
  return Der(0x30, Concat({tbs, kEd25519Alg, Der(0x03, sig)}));
}

}  // namespace tarvok::lib::tls
