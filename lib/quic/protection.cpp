/*
 * Turns a secret into packet and header keys and applies them to packets in the caller's buffer.
 * DeriveKeys expands one secret into both halves of a DirectionKeys; for Initial packets that
 * secret comes from a per-version salt and a connection ID. Sending seals the payload first and
 * masks the header second, and receiving undoes the two in reverse, since each step needs what the
 * other leaves behind. OpenClientInitial runs the whole receiving path on a copy of the packet.
 * Retry packets stand apart: their tag uses a fixed key and nonce per version, with no derived
 * secret.
 */
#include "lib/quic/protection.h"

#include <cstring>

#include "lib/crypto/kdf.h"

namespace tarvok::lib::quic {
namespace {

using crypto::AeadAlgorithm;
using crypto::HashAlgorithm;

constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                  0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::array<uint8_t, 16> kRetryKeyV1 = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<uint8_t, 12> kRetryNonceV1 = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                   0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::array<uint8_t, 16> kRetryKeyDraft29 = {0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                                      0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
constexpr std::array<uint8_t, 12> kRetryNonceDraft29 = {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21,
                                                        0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

// Any version other than draft 29 gets the version 1 salt, with no error, so an unknown version
// has to be turned away before this point, as OpenClientInitial does.
crypto::SecretBytes InitialSecret(uint32_t version, ByteView dcid, bool client_side) {
  ByteView salt = version == kVersionDraft29 ? ByteView(kSaltDraft29) : ByteView(kSaltV1);
  auto initial = crypto::HkdfExtract(HashAlgorithm::kSha256, salt, dcid);
  return crypto::HkdfExpandLabel(HashAlgorithm::kSha256, initial, client_side ? "client in" : "server in", {}, 32);
}

}  // namespace

const Error& ErrDecryptionFailed() {
  // Allocated once and not deleted, so the reference stays valid even while other static objects
  // are being destroyed.
  static const Error& e = *new Error(Error::Sentinel("quic: packet decryption failed"));
  return e;
}

// key_len sizes the header key as well as the packet key, because DeriveKeys uses it for both.
Result<CipherSuite> SuiteFor(uint16_t tls_suite) {
  switch (tls_suite) {
    case 0x1301: return CipherSuite{AeadAlgorithm::kAes128Gcm, HashAlgorithm::kSha256, 16};
    case 0x1302: return CipherSuite{AeadAlgorithm::kAes256Gcm, HashAlgorithm::kSha384, 32};
    case 0x1303: return CipherSuite{AeadAlgorithm::kChaCha20Poly1305, HashAlgorithm::kSha256, 32};
    default: return Fail(Errorf("quic: cipher suite {:#06x} is not usable", tls_suite));
  }
}

// Exactly one of aes_ and chacha_key_ is filled, and Mask chooses the cipher by whether aes_ is
// set.
Result<HeaderProtection> HeaderProtection::New(const CipherSuite& suite, ByteView hp_key) {
  HeaderProtection hp;
  if (suite.aead == AeadAlgorithm::kChaCha20Poly1305) {
    // Mask views this key as a fixed span of 32 bytes without looking at its size again, so the
    // length must be settled here.
    if (hp_key.size() != 32) return Fail("quic: header key must be 32 bytes");
    hp.chacha_key_ = crypto::SecretBytes(hp_key);
    return hp;
  }
  // Both AES suites come this way; only the length of hp_key tells AES-128 from AES-256.
  auto aes = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, hp_key);
  if (!aes) return Fail(aes.error());
  hp.aes_.emplace(std::move(*aes));
  return hp;
}

std::array<uint8_t, 5> HeaderProtection::Mask(std::span<const uint8_t, 16> sample) {
  std::array<uint8_t, 5> mask{};
  if (aes_) {
    crypto::AesHeaderMask(*aes_, sample, mask);
  } else {
    crypto::ChaCha20HeaderMask(std::span<const uint8_t, 32>(chacha_key_.data(), 32), sample, mask);
  }
  return mask;
}

PacketProtection::PacketProtection(CipherSuite suite, crypto::SecretBytes secret, crypto::Aead aead)
    : suite_(suite), secret_(std::move(secret)), aead_(std::move(aead)) {}

// The secret is stored beside the AEAD because Next derives the following generation from it, not
// from the key.
Result<PacketProtection> PacketProtection::New(const CipherSuite& suite, ByteView secret) {
  auto key = crypto::HkdfExpandLabel(suite.hash, secret, "quic key", {}, suite.key_len);
  auto aead = crypto::Aead::New(suite.aead, key);
  if (!aead) return Fail(aead.error());
  PacketProtection p(suite, crypto::SecretBytes(secret), std::move(*aead));
  crypto::HkdfExpandLabel(suite.hash, secret, "quic iv", {}, p.iv_);
  return p;
}

// XORs the packet number, big-endian, into the last eight bytes of the IV; the first four stay as
// they are. For pn 0x0102, out[11] is XORed with 0x02 and out[10] with 0x01. A number must not be
// used twice under one key, or the nonce repeats.
void PacketProtection::Nonce(uint64_t pn, std::array<uint8_t, 12>& out) const {
  out = iv_;
  for (size_t i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

Status PacketProtection::Seal(std::span<uint8_t> packet, size_t header_len, uint64_t pn) {
  // Also keeps the subtraction for plain_len from wrapping. A 100-byte packet with a 20-byte
  // header leaves 64 bytes of plaintext.
  if (packet.size() < header_len + kAeadTagSize) return Fail("quic: no room for the tag");
  std::array<uint8_t, 12> nonce;
  Nonce(pn, nonce);
  const size_t plain_len = packet.size() - header_len - kAeadTagSize;
  // Output starts where the plaintext does and runs on over the spare bytes for the tag. The
  // header is authenticated as associated data, so it must be final and still unmasked.
  auto sealed = aead_.Seal(packet.subspan(header_len), nonce, packet.subspan(header_len, plain_len),
                           packet.first(header_len));
  if (!sealed) return Fail(sealed.error());
  return {};
}

// pn must be the full packet number, as the sender used it for the nonce. A short packet and a
// failed tag give the same error, so callers have one case to test.
Result<size_t> PacketProtection::Open(std::span<uint8_t> packet, size_t header_len, uint64_t pn) {
  if (packet.size() < header_len + kAeadTagSize) return Fail(ErrDecryptionFailed());
  std::array<uint8_t, 12> nonce;
  Nonce(pn, nonce);
  auto opened = aead_.Open(packet.subspan(header_len), nonce, packet.subspan(header_len),
                           packet.first(header_len));
  if (!opened) return Fail(ErrDecryptionFailed());
  return *opened;
}

// Leaves this object unchanged, so the keys of both phases can be held side by side.
Result<PacketProtection> PacketProtection::Next() const {
  auto next = crypto::HkdfExpandLabel(suite_.hash, secret_, "quic ku", {}, secret_.size());
  return New(suite_, next);
}

Result<DirectionKeys> DeriveKeys(const CipherSuite& suite, ByteView secret) {
  auto packet = PacketProtection::New(suite, secret);
  if (!packet) return Fail(packet.error());
  auto hp_key = crypto::HkdfExpandLabel(suite.hash, secret, "quic hp", {}, suite.key_len);
  auto header = HeaderProtection::New(suite, hp_key);
  if (!header) return Fail(header.error());
  return DirectionKeys{std::move(*packet), std::move(*header)};
}

Result<InitialKeys> DeriveInitialKeys(uint32_t version, const ConnectionID& client_dcid) {
  auto client = InitialSecret(version, client_dcid.View(), true);
  auto server = InitialSecret(version, client_dcid.View(), false);
  auto c = DeriveKeys(kInitialSuite, client);
  if (!c) return Fail(c.error());
  auto s = DeriveKeys(kInitialSuite, server);
  if (!s) return Fail(s.error());
  return InitialKeys{std::move(*c), std::move(*s)};
}

// The lengths 16, 12 and 16 fit kInitialSuite, and the labels must stay equal to those in
// PacketProtection::New and DeriveKeys, or the exported material stops matching the keys used
// here.
InitialKeyMaterial InitialKeyMaterialOf(uint32_t version, ByteView client_dcid, bool client_side) {
  auto secret = InitialSecret(version, client_dcid, client_side);
  const auto h = HashAlgorithm::kSha256;
  return InitialKeyMaterial{crypto::HkdfExpandLabel(h, secret, "quic key", {}, 16),
                            crypto::HkdfExpandLabel(h, secret, "quic iv", {}, 12),
                            crypto::HkdfExpandLabel(h, secret, "quic hp", {}, 16)};
}

Status ProtectPacket(std::span<uint8_t> packet, size_t pn_offset, size_t pn_len, uint64_t pn,
                     DirectionKeys& keys) {
  // The mask has five bytes, one for the first byte and up to four for the number. With pn_len 1,
  // the size limit asks for 3 bytes of plaintext: 1 + 3 + 16 = 20.
  if (pn_len < 1 || pn_len > 4 || packet.size() < pn_offset + kSampleNeed) {
    return Fail("quic: packet too short to protect");
  }
  // Sealing comes first because the mask is computed from ciphertext.
  if (auto st = keys.packet.Seal(packet, pn_offset + pn_len, pn); !st) return st;
  // The sample starts 4 bytes after pn_offset whatever pn_len is, since the receiver does not know
  // the length until it has unmasked the first byte.
  auto mask = keys.header.Mask(std::span<const uint8_t, 16>(packet.data() + pn_offset + 4, 16));
  // A long header hides its low four bits, a short one its low five. The top bit stays clear of
  // the mask, so the receiver makes the same choice.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return {};
}

Result<OpenedHeader> RemoveHeaderProtection(std::span<uint8_t> packet, size_t pn_offset,
                                            HeaderProtection& hp) {
  // The second test keeps the subtraction in the third from wrapping.
  if (packet.empty() || packet.size() < pn_offset || packet.size() - pn_offset < kSampleNeed) {
    return Fail(ErrMalformedPacket());
  }
  auto mask = hp.Mask(std::span<const uint8_t, 16>(packet.data() + pn_offset + 4, 16));
  OpenedHeader h;
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  h.first = packet[0];
  // Readable only after the first byte is unmasked: 0x42 ends in binary 10, so the number takes 3
  // bytes.
  h.pn_len = (h.first & 3) + 1;
  for (size_t i = 0; i < h.pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    // Collects just the low bytes of the number. 654360564 is 0x2700bff4; sent in 3 bytes it comes
    // out as 0x00bff4, and the caller must restore the rest before Open.
    h.truncated_pn = (h.truncated_pn << 8) | packet[pn_offset + i];
  }
  return h;
}

// The pseudo-packet goes in as associated data with an empty plaintext, so the sealed output is
// the 16-byte tag alone.
std::array<uint8_t, 16> RetryIntegrityTag(uint32_t version, const ConnectionID& original_dcid,
                                          ByteView retry_without_tag) {
  const bool draft = version == kVersionDraft29;
  Bytes pseudo;
  Writer w(&pseudo);
  w.U8(static_cast<uint8_t>(original_dcid.size()));
  w.Append(original_dcid.View());
  w.Append(retry_without_tag);
  auto aead = crypto::Aead::New(AeadAlgorithm::kAes128Gcm, draft ? ByteView(kRetryKeyDraft29)
                                                                  : ByteView(kRetryKeyV1));
  std::array<uint8_t, 16> tag{};
  // Fixed key and nonce sizes: neither call can fail.
  if (aead) {
    (void)aead->Seal(tag, draft ? ByteView(kRetryNonceDraft29) : ByteView(kRetryNonceV1), {}, pseudo);
  }
  return tag;
}

Bytes BuildRetry(uint32_t version, const ConnectionID& dcid, const ConnectionID& scid,
                 const ConnectionID& original_dcid, ByteView token) {
  Bytes out;
  Writer w(&out);
  uint8_t unused = 0;
  (void)crypto::RandomBytes(std::span<uint8_t>(&unused, 1));
  w.U8(static_cast<uint8_t>(0xf0 | (unused & 0x0f)));
  w.U32(version);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Append(dcid.View());
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Append(scid.View());
  w.Append(token);
  // Must follow every other write, as the tag covers all of out, random low bits included.
  // original_dcid enters the tag but is not written to the packet.
  auto tag = RetryIntegrityTag(version, original_dcid, out);
  w.Append(tag);
  return out;
}

// packet must be the same bytes retry was parsed from, ending in the tag; the last 16 are cut off
// before the tag is computed again.
bool VerifyRetry(ByteView packet, const Header& retry, const ConnectionID& original_dcid) {
  if (retry.type != PacketType::kRetry || packet.size() < 16 || retry.retry_tag.size() != 16) return false;
  auto want = RetryIntegrityTag(retry.version, original_dcid, packet.first(packet.size() - 16));
  return crypto::ConstantTimeEqual(want, retry.retry_tag);
}

// The returned payload lasts only as long as scratch is left alone; a further call with the same
// scratch overwrites it.
Result<OpenedInitial> OpenClientInitial(ByteView datagram, Bytes& scratch) {
  auto header = ParseHeader(datagram, 0);
  if (!header) return Fail(header.error());
  if (header->type != PacketType::kInitial ||
      (header->version != kVersion1 && header->version != kVersionDraft29) || header->dcid.empty()) {
    return Fail(ErrMalformedPacket());
  }
  // ParseHeader checked that the Length field fits the datagram.
  scratch.assign(datagram.begin(), datagram.begin() + header->packet_size);
  // Works while the packet still carries the destination ID the client first chose, as the keys
  // hang on that ID.
  auto keys = DeriveInitialKeys(header->version, header->dcid);
  if (!keys) return Fail(keys.error());
  auto opened = RemoveHeaderProtection(scratch, header->pn_offset, keys->client.header);
  if (!opened) return Fail(opened.error());
  // The header's end is known only now, once unmasking has revealed the length of the packet
  // number.
  const size_t header_len = header->pn_offset + opened->pn_len;
  auto plain = keys->client.packet.Open(scratch, header_len, opened->truncated_pn);
  if (!plain) return Fail(plain.error());
  OpenedInitial out;
  out.header = std::move(*header);
  // The client's first packets: the truncated number is the number.
  out.pn = opened->truncated_pn;
  out.payload = ByteView(scratch.data() + header_len, *plain);
  return out;
}

}  // namespace tarvok::lib::quic
