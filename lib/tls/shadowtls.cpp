/*
 * Builds and checks short password-keyed HMAC-SHA1 tags over handshake and data bytes. The
 * ClientHello tag is computed in one shot; once the ServerHello random is known, ShadowTLSKeys
 * holds three running MACs that the wrap, unwrap, seal and open functions advance. Both ends must
 * feed a MAC the same payloads in the same order, since a tag covers everything absorbed before
 * it. The receiving functions work on a copy of the MAC and commit it only when the tag matches.
 */
#include "lib/tls/shadowtls.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/secret.h"
#include "lib/tls/hello.h"

namespace tarvok::lib::tls {

namespace {

using crypto::HashAlgorithm;

ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// In a hello message: type (1), length (3), version (2), random (32), then
// the session ID's length byte and the ID; the tag is the ID's last bytes.
constexpr size_t kIDLenOffset = kHelloSessionIDOffset - 1;
constexpr size_t kIDSize = 32;
// With the layout above the ID starts at 39, so the tag starts at 39 + 32 - 4 = 67, after 28
// random bytes.
constexpr size_t kTagOffset = kHelloSessionIDOffset + kIDSize - kShadowTLSTagSize;

// Works on a copy with the tag bytes cleared, so stamping and checking get the same result
// whatever those bytes hold. The caller must have passed msg through HelloShapeOk, because the
// fill does no bounds check.
std::array<uint8_t, kShadowTLSTagSize> HelloTag(std::string_view password, ByteView msg) {
  Bytes zeroed(msg.begin(), msg.end());
  std::fill_n(zeroed.begin() + kTagOffset, kShadowTLSTagSize, 0);
  auto full = crypto::HmacDigest(HashAlgorithm::kSha1, AsBytes(password), zeroed);
  std::array<uint8_t, kShadowTLSTagSize> tag{};
  std::copy_n(full.begin(), tag.size(), tag.begin());
  return tag;
}

bool HelloShapeOk(ByteView msg) {
  // The size test comes first so that both indexed reads stay in range.
  return msg.size() >= kHelloSessionIDOffset + kIDSize && msg[0] == 0x01 &&
         msg[kIDLenOffset] == kIDSize;
}

// Constant-time compare of equal-length spans.
bool SameTag(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

// XOR undoes itself, so wrapping and unwrapping share this. The key restarts at its first byte on
// each call, and byte 32 of the data uses key[0] again.
void Mask(std::span<uint8_t> data, const std::array<uint8_t, 32>& key) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

// The side byte, absorbed after the random, keeps the two directions apart: without it, equal data
// sent each way would carry equal tags.
ShadowTLSMac KeyedWith(std::string_view password, const Random& sr, std::optional<uint8_t> side) {
  ShadowTLSMac m(password);
  m.Update(sr);
  if (side) {
    const uint8_t b = *side;
    m.Update(ByteView(&b, 1));
  }
  return m;
}

}  // namespace

ShadowTLSMac::ShadowTLSMac(std::string_view password)
    : mac_(HashAlgorithm::kSha1, AsBytes(password)) {}

void ShadowTLSMac::Update(ByteView data) { mac_.Update(data); }

Bytes ShadowTLSMac::Digest() const {
  // Final runs on a copy so that mac_ can go on absorbing.
  crypto::Hmac copy = mac_;
  return copy.Final();
}

std::array<uint8_t, kShadowTLSTagSize> ShadowTLSMac::Tag() const {
  auto d = Digest();
  std::array<uint8_t, kShadowTLSTagSize> tag{};
  std::copy_n(d.begin(), tag.size(), tag.begin());
  return tag;
}

std::array<uint8_t, kShadowTLSV2TagSize> ShadowTLSV2Tag(std::string_view password,
                                                        ByteView server_bytes) {
  auto full = crypto::HmacDigest(HashAlgorithm::kSha1, AsBytes(password), server_bytes);
  std::array<uint8_t, kShadowTLSV2TagSize> tag{};
  std::copy_n(full.begin(), tag.size(), tag.begin());
  return tag;
}

Status StampShadowTLSSessionID(std::string_view password, std::span<uint8_t> hello_msg) {
  if (!HelloShapeOk(hello_msg)) return Fail("shadowtls: hello has no 32-byte session ID");
  // The 28 random bytes must be in place before HelloTag runs, since the tag covers them.
  if (auto st = crypto::RandomBytes(hello_msg.subspan(kHelloSessionIDOffset, kIDSize - kShadowTLSTagSize));
      !st) {
    return st;
  }
  auto tag = HelloTag(password, hello_msg);
  std::copy(tag.begin(), tag.end(), hello_msg.begin() + kTagOffset);
  return {};
}

bool CheckShadowTLSHello(std::string_view password, ByteView record) {
  if (record.size() < 5 || record[0] != 0x16) return false;
  const size_t len = (size_t(record[3]) << 8) | record[4];
  if (record.size() != 5 + len) return false;
  ByteView msg = record.subspan(5);
  if (!HelloShapeOk(msg)) return false;
  const size_t msg_len = (size_t(msg[1]) << 16) | (size_t(msg[2]) << 8) | msg[3];
  if (msg_len + 4 != msg.size()) return false;  // split or trailing bytes: not ours
  auto want = HelloTag(password, msg);
  return SameTag(want, msg.subspan(kTagOffset, kShadowTLSTagSize));
}

ShadowTLSKeys::ShadowTLSKeys(std::string_view password, const Random& server_random)
    : handshake(KeyedWith(password, server_random, std::nullopt)),
      client_data(KeyedWith(password, server_random, uint8_t('C'))),
      server_data(KeyedWith(password, server_random, uint8_t('S'))) {
  Bytes in(AsBytes(password).begin(), AsBytes(password).end());
  in.insert(in.end(), server_random.begin(), server_random.end());
  xor_key = crypto::Sha256(in);
}

Bytes ShadowTLSWrapHandshake(ShadowTLSKeys& keys, ByteView payload) {
  Bytes out(kShadowTLSTagSize + payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + kShadowTLSTagSize);
  Mask(std::span(out).subspan(kShadowTLSTagSize), keys.xor_key);
  // Masking comes first because the MAC covers the masked bytes, which lets the receiver check the
  // tag before it unmasks anything.
  keys.handshake.Update(ByteView(out).subspan(kShadowTLSTagSize));
  auto tag = keys.handshake.Tag();
  std::copy(tag.begin(), tag.end(), out.begin());
  return out;
}

std::optional<Bytes> ShadowTLSUnwrapHandshake(ShadowTLSKeys& keys, ByteView payload) {
  if (payload.size() < kShadowTLSTagSize) return std::nullopt;
  // Committing a failed trial would put the check of later records out of step with the sender.
  ShadowTLSMac trial = keys.handshake;
  trial.Update(payload.subspan(kShadowTLSTagSize));
  if (!SameTag(trial.Tag(), payload.first(kShadowTLSTagSize))) return std::nullopt;
  keys.handshake = std::move(trial);
  Bytes out(payload.begin() + kShadowTLSTagSize, payload.end());
  Mask(out, keys.xor_key);
  return out;
}

Bytes ShadowTLSSealFrame(ShadowTLSMac& mac, ByteView data) {
  mac.Update(data);
  auto tag = mac.Tag();
  // Absorbing the tag chains the frames; ShadowTLSOpenFrame does the same after a match, and both
  // sides must keep this order.
  mac.Update(tag);
  // The length counts the tag: 5 bytes of data give 9, so the header is 17 03 03 00 09.
  const size_t len = kShadowTLSTagSize + data.size();
  Bytes out{0x17, 0x03, 0x03, uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<Bytes> ShadowTLSOpenFrame(ShadowTLSMac& mac, ByteView payload) {
  if (payload.size() < kShadowTLSTagSize) return std::nullopt;
  ShadowTLSMac trial = mac;
  ByteView data = payload.subspan(kShadowTLSTagSize);
  trial.Update(data);
  auto tag = trial.Tag();
  if (!SameTag(tag, payload.first(kShadowTLSTagSize))) return std::nullopt;
  trial.Update(tag);
  mac = std::move(trial);
  return Bytes(data.begin(), data.end());
}

}  // namespace tarvok::lib::tls
