/*
 * Builds and reads WireGuard's handshake initiation, response and cookie reply, and derives the
 * transport keys from them. Both sides carry a HandshakeState of a chaining key, which takes in
 * each DH result, and a hash of the transcript, which authenticates each sealed field. They must
 * mix the same values in the same order, or the next field fails to open. The initiator keeps its
 * Initiation until ConsumeResponse, while the responder passes a ConsumedInitiation to
 * CreateResponse. MACs are separate: StampMacs runs on a finished message, and the two checks
 * recompute what it wrote.
 */
#include "lib/wireguard/noise.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "lib/crypto/blake2s.h"
#include "lib/crypto/kex.h"

namespace tarvok::lib::wireguard {
namespace {

using crypto::SecretBytes;

// These strings are hashed byte for byte into the starting state and the MAC and cookie keys, so
// changing one character breaks agreement with every peer.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Key Hash(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) { return crypto::Blake2s(a, b); }

// Replaces h with the hash of h and data, so the result depends on everything mixed before and on
// its order.
void MixHash(Key& h, std::span<const uint8_t> data) { h = Hash(h, data); }

// The HKDF of the protocol over HMAC-BLAKE2s, n outputs of 32 bytes.
void Kdf(const Key& key, std::span<const uint8_t> input, std::span<Key> out) {
  Key t0 = crypto::HmacBlake2s(key, input);
  // Room for the previous 32-byte output and a counter byte. The first round hashes only the byte
  // 1; the second hashes the first output followed by 2.
  uint8_t buf[33];
  size_t len = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    buf[len] = static_cast<uint8_t>(i + 1);
    out[i] = crypto::HmacBlake2s(t0, std::span(buf, len + 1));
    std::memcpy(buf, out[i].data(), 32);
    len = 32;
  }
  crypto::Cleanse(t0.data(), t0.size());
  crypto::Cleanse(buf, sizeof buf);
}

// The nonce is always zero, so a key may seal only one field. Callers meet this by running Kdf
// anew before each Seal. The output needs 16 bytes more than the plaintext for the tag: 32 become
// 48, 12 become 28, and 0 become 16.
Result<void> Seal(const Key& key, std::span<const uint8_t> plain, std::span<const uint8_t> aad, std::span<uint8_t> out) {
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kChaCha20Poly1305, key);
  if (!aead) return Fail(aead.error());
  auto n = aead->Seal(out, TransportNonce(0), plain, aad);
  if (!n) return Fail(n.error());
  return {};
}

Result<void> Open(const Key& key, std::span<const uint8_t> sealed, std::span<const uint8_t> aad, std::span<uint8_t> out) {
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kChaCha20Poly1305, key);
  if (!aead) return Fail(aead.error());
  auto n = aead->Open(out, TransportNonce(0), sealed, aad);
  if (!n) return Fail(n.error());
  return {};
}

// Either side gets the same secret from its own private key and the other's public key, which is
// what lets the two key schedules meet.
Result<Key> Dh(std::span<const uint8_t> priv, std::span<const uint8_t> pub) {
  auto s = crypto::X25519(priv, pub);
  if (!s) return Fail(s.error());
  Key k{};
  std::memcpy(k.data(), s->data(), 32);
  return k;
}

// Takes the responder's public key on both sides: the initiator passes its peer's key and the
// responder its own. An initiation meant for another key therefore fails to open.
HandshakeState Start(const Key& responder_public) {
  HandshakeState st;
  st.chaining = Hash(Bytes(kConstruction));
  st.hash = Hash(st.chaining, Bytes(kIdentifier));
  MixHash(st.hash, responder_public);
  return st;
}

// Both sides finish with the transport keys split from the chaining key;
// the initiator sends with the first.
SessionKeys Split(const Key& chaining, bool initiator) {
  Key k[2];
  Kdf(chaining, {}, k);
  SessionKeys keys;
  // The choice is mirrored so that one side's send key is the other's receive key: the responder
  // sends with k[1] and receives with k[0].
  keys.send = SecretBytes(std::span<const uint8_t>(k[initiator ? 0 : 1]));
  keys.receive = SecretBytes(std::span<const uint8_t>(k[initiator ? 1 : 0]));
  crypto::Cleanse(k, sizeof k);
  return keys;
}

// One shared sentinel serves every field, so the error doesn't tell which one failed. The object
// is never deleted and so stays valid during program exit.
const Error& ErrDecrypt() {
  static const Error& e = *new Error(Error::Sentinel("handshake: message failed to decrypt"));
  return e;
}

}  // namespace

// Bytes 78 56 34 12 give 0x12345678. The top byte is cast before the shift because it would
// otherwise be promoted to a signed int, which can't hold values from 0x80 up once shifted by 24.
uint32_t LoadLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Four zero bytes, then the counter in little-endian order: counter 258 puts 02 01 at bytes 4 and
// 5.
std::array<uint8_t, 12> TransportNonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// Both parts are big-endian, so comparing the bytes in order compares the times. For 1500000000 ns
// the seconds part grows by 1 and the last four bytes hold 500000000, or 1d cd 65 00.
Tai64n Tai64nFromUnixNanos(int64_t unix_nanos) {
  uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(unix_nanos / 1000000000);
  uint32_t nanos = static_cast<uint32_t>(unix_nanos % 1000000000);
  Tai64n t{};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

Key Mac1KeyFor(const Key& public_key) { return Hash(Bytes(kLabelMac1), public_key); }
Key CookieKeyFor(const Key& public_key) { return Hash(Bytes(kLabelCookie), public_key); }

// Derives the MAC1 and cookie keys once, since they depend only on the public key.
Result<Identity> MakeIdentity(std::span<const uint8_t> private_key) {
  if (private_key.size() != 32) return Fail("invalid private key length");
  auto pub = crypto::X25519PublicKey(private_key);
  if (!pub) return Fail(pub.error());
  Identity id;
  id.private_key = SecretBytes(private_key);
  id.public_key = *pub;
  id.mac1_key = Mac1KeyFor(id.public_key);
  id.cookie_key = CookieKeyFor(id.public_key);
  return id;
}

// Fills the message up to m[116]; the last 32 bytes are left for StampMacs. The returned state and
// ephemeral private key are needed again in ConsumeResponse.
Result<Initiation> CreateInitiation(const Identity& self, const Key& peer_public, uint32_t sender_index,
                                    std::span<const uint8_t> ephemeral_private, const Tai64n& timestamp) {
  Initiation out;
  out.state = Start(peer_public);
  auto& st = out.state;
  auto eph_pub = crypto::X25519PublicKey(ephemeral_private);
  if (!eph_pub) return Fail(eph_pub.error());
  out.ephemeral_private = SecretBytes(ephemeral_private);
  auto& m = out.message;
  m[0] = kInitiation;
  StoreLe32(&m[4], sender_index);
  std::memcpy(&m[8], eph_pub->data(), 32);
  Key k[2];
  // Only a chaining key is needed here, as the ephemeral travels in the clear. One output is the
  // same as the first of several.
  Kdf(st.chaining, *eph_pub, std::span(k, 1));
  st.chaining = k[0];
  MixHash(st.hash, *eph_pub);
  auto es = Dh(ephemeral_private, peer_public);
  if (!es) return Fail(es.error());
  Kdf(st.chaining, *es, k);
  st.chaining = k[0];
  // The hash as it stands before this field is the associated data; the ciphertext is mixed in
  // afterwards. ConsumeInitiation opens and mixes in that same order.
  if (auto r = Seal(k[1], self.public_key, st.hash, std::span(&m[40], 48)); !r) return Fail(r.error());
  MixHash(st.hash, std::span(&m[40], 48));
  auto ss = Dh(self.private_key.span(), peer_public);
  if (!ss) return Fail(ss.error());
  Kdf(st.chaining, *ss, k);
  st.chaining = k[0];
  if (auto r = Seal(k[1], timestamp, st.hash, std::span(&m[88], 28)); !r) return Fail(r.error());
  MixHash(st.hash, std::span(&m[88], 28));
  crypto::Cleanse(k, sizeof k);
  return out;
}

// Proves that the sender holds the static key it names, but leaves the rest to the caller: whether
// that key is a known peer, whether the timestamp is newer than the last, and whether the MACs
// hold.
Result<ConsumedInitiation> ConsumeInitiation(const Identity& self, std::span<const uint8_t> m) {
  if (m.size() != kInitiationSize || m[0] != kInitiation) return Fail("handshake: not an initiation");
  ConsumedInitiation out;
  out.state = Start(self.public_key);
  auto& st = out.state;
  out.peer_index = LoadLe32(&m[4]);
  std::memcpy(out.peer_ephemeral.data(), &m[8], 32);
  Key k[2];
  Kdf(st.chaining, out.peer_ephemeral, std::span(k, 1));
  st.chaining = k[0];
  MixHash(st.hash, out.peer_ephemeral);
  auto es = Dh(self.private_key.span(), out.peer_ephemeral);
  if (!es) return Fail(es.error());
  Kdf(st.chaining, *es, k);
  st.chaining = k[0];
  // The static key has to be opened first, because the next DH uses it to derive the key for the
  // timestamp.
  if (!Open(k[1], m.subspan(40, 48), st.hash, out.peer_static)) return Fail(ErrDecrypt());
  MixHash(st.hash, m.subspan(40, 48));
  auto ss = Dh(self.private_key.span(), out.peer_static);
  if (!ss) return Fail(ss.error());
  Kdf(st.chaining, *ss, k);
  st.chaining = k[0];
  if (!Open(k[1], m.subspan(88, 28), st.hash, out.timestamp)) return Fail(ErrDecrypt());
  MixHash(st.hash, m.subspan(88, 28));
  crypto::Cleanse(k, sizeof k);
  return out;
}

namespace {

// The responder's half of the key schedule, shared by both sides: mixes the
// responder's ephemeral, the two DH results and the pre-shared key, and
// seals (or checks) the empty payload at m[60..76).
Result<Key> ResponseSchedule(HandshakeState& st, const Key& resp_ephemeral_pub, const Key& dh_ee, const Key& dh_se,
                             std::span<const uint8_t> psk, std::span<uint8_t> empty_field, bool seal) {
  Key k[3];
  Kdf(st.chaining, resp_ephemeral_pub, std::span(k, 1));
  st.chaining = k[0];
  MixHash(st.hash, resp_ephemeral_pub);
  Kdf(st.chaining, dh_ee, std::span(k, 1));
  st.chaining = k[0];
  Kdf(st.chaining, dh_se, std::span(k, 1));
  st.chaining = k[0];
  Key q{};
  // The pre-shared key is optional, and the mixing step runs either way. Both sides must therefore
  // hold the same one, or the tag on the empty payload won't open.
  if (!psk.empty()) std::memcpy(q.data(), psk.data(), std::min<size_t>(32, psk.size()));
  Kdf(st.chaining, q, k);
  st.chaining = k[0];
  MixHash(st.hash, k[1]);
  Result<void> r;
  if (seal) {
    r = Seal(k[2], {}, st.hash, empty_field);
  } else {
    // The payload has no bytes, but a span still needs a place to point to, and an array can't
    // have length zero.
    uint8_t none[1];
    r = Open(k[2], empty_field, st.hash, std::span(none, 0));
    if (!r) r = Fail(ErrDecrypt());
  }
  // Wiping comes before the result is checked, so a failed tag also leaves the keys cleared.
  crypto::Cleanse(k, sizeof k);
  crypto::Cleanse(q.data(), q.size());
  if (!r) return Fail(r.error());
  MixHash(st.hash, empty_field);
  return st.chaining;
}

}  // namespace

// Puts the ephemeral at m[12..44) and the sealed empty payload at m[44..60), and leaves the MACs
// for StampMacs. The initiator's index is echoed at m[8] so that it can find its handshake.
Result<Response> CreateResponse(const ConsumedInitiation& in, std::span<const uint8_t> psk, uint32_t sender_index,
                                std::span<const uint8_t> ephemeral_private) {
  Response out;
  HandshakeState st = in.state;
  auto eph_pub = crypto::X25519PublicKey(ephemeral_private);
  if (!eph_pub) return Fail(eph_pub.error());
  auto& m = out.message;
  m[0] = kResponse;
  StoreLe32(&m[4], sender_index);
  StoreLe32(&m[8], in.peer_index);
  std::memcpy(&m[12], eph_pub->data(), 32);
  auto ee = Dh(ephemeral_private, in.peer_ephemeral);
  if (!ee) return Fail(ee.error());
  auto se = Dh(ephemeral_private, in.peer_static);
  if (!se) return Fail(se.error());
  auto ck = ResponseSchedule(st, *eph_pub, *ee, *se, psk, std::span(&m[44], 16), true);
  if (!ck) return Fail(ck.error());
  out.keys = Split(*ck, false);
  return out;
}

Result<ConsumedResponse> ConsumeResponse(const Identity& self, const Initiation& sent, const Key& peer_public,
                                         std::span<const uint8_t> psk, std::span<const uint8_t> m) {
  (void)peer_public;
  if (m.size() != kResponseSize || m[0] != kResponse) return Fail("handshake: not a response");
  // Works on a copy, so a response that fails leaves the sent state intact and a genuine one can
  // still be tried against it.
  HandshakeState st = sent.state;
  Key resp_eph{};
  std::memcpy(resp_eph.data(), &m[12], 32);
  auto ee = Dh(sent.ephemeral_private.span(), resp_eph);
  if (!ee) return Fail(ee.error());
  // Same secret as the responder's DH of its ephemeral with our static key, reached from the other
  // side.
  auto se = Dh(self.private_key.span(), resp_eph);
  if (!se) return Fail(se.error());
  // Copied because ResponseSchedule takes a writable span, which it fills when sealing, while m is
  // read-only.
  std::array<uint8_t, 16> field{};
  std::memcpy(field.data(), &m[44], 16);
  auto ck = ResponseSchedule(st, resp_eph, *ee, *se, psk, field, false);
  if (!ck) return Fail(ck.error());
  ConsumedResponse out;
  out.peer_index = LoadLe32(&m[4]);
  out.keys = Split(*ck, true);
  return out;
}

// MAC1 must be written first, since MAC2 covers it too. In a 148-byte initiation MAC1 covers
// m[0..116) and sits at 116, and MAC2 covers m[0..132) and sits at 132. Without a cookie, MAC2 is
// zeros. Any later change to the message calls for new MACs.
void StampMacs(std::span<uint8_t> m, const Key& mac1_key, const Mac* cookie) {
  size_t off1 = m.size() - 32;
  crypto::Blake2sKeyed(mac1_key, m.first(off1), m.subspan(off1, 16));
  if (cookie) {
    crypto::Blake2sKeyed(*cookie, m.first(off1 + 16), m.subspan(off1 + 16, 16));
  } else {
    std::fill(m.begin() + off1 + 16, m.end(), 0);
  }
}

// The message must have at least 32 bytes, because the unsigned subtraction would wrap. The
// comparison takes the same time wherever the bytes differ.
bool CheckMac1(std::span<const uint8_t> m, const Key& mac1_key) {
  size_t off1 = m.size() - 32;
  Mac want{};
  crypto::Blake2sKeyed(mac1_key, m.first(off1), want);
  return crypto::ConstantTimeEqual(want, m.subspan(off1, 16));
}

bool CheckMac2(std::span<const uint8_t> m, const Mac& cookie) {
  size_t off2 = m.size() - 16;
  Mac want{};
  crypto::Blake2sKeyed(cookie, m.first(off2), want);
  return crypto::ConstantTimeEqual(want, m.subspan(off2, 16));
}

// The same secret and source give the same cookie, so a receiver can recompute it when checking
// MAC2 instead of storing one per sender.
Mac MakeCookie(std::span<const uint8_t> secret, std::span<const uint8_t> source) {
  Mac c{};
  crypto::Blake2sKeyed(secret, source, c);
  return c;
}

// The cookie key is the same for every reply, so each needs a new 24-byte nonce, sent in the clear
// at m[8..32). The 16-byte cookie and its tag fill m[32..64). Using the MAC1 of the message
// answered as associated data ties the reply to that message.
Result<std::array<uint8_t, kCookieReplySize>> CreateCookieReply(const Key& own_cookie_key, uint32_t receiver_index,
                                                                std::span<const uint8_t> nonce24, const Mac& cookie,
                                                                std::span<const uint8_t> their_mac1) {
  std::array<uint8_t, kCookieReplySize> m{};
  m[0] = kCookieReply;
  StoreLe32(&m[4], receiver_index);
  std::memcpy(&m[8], nonce24.data(), 24);
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kXChaCha20Poly1305, own_cookie_key);
  if (!aead) return Fail(aead.error());
  auto n = aead->Seal(std::span(&m[32], 32), nonce24, cookie, their_mac1);
  if (!n) return Fail(n.error());
  return m;
}

// Opens only with the MAC1 of the very message that was answered, so the sender must keep it after
// sending. The index at m[4] is not looked at here.
Result<Mac> OpenCookieReply(const Key& peer_cookie_key, std::span<const uint8_t> m, std::span<const uint8_t> our_mac1) {
  if (m.size() != kCookieReplySize || m[0] != kCookieReply) return Fail("handshake: not a cookie reply");
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kXChaCha20Poly1305, peer_cookie_key);
  if (!aead) return Fail(aead.error());
  Mac c{};
  auto n = aead->Open(c, m.subspan(8, 24), m.subspan(32, 32), our_mac1);
  if (!n) return Fail(ErrDecrypt());
  return c;
}

}  // namespace tarvok::lib::wireguard
