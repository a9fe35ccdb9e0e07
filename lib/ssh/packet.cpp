/*
 * Frames, pads and protects outgoing SSH packets, and reverses this for incoming ones. Sealer and
 * Opener each own a Protection, which starts out unprotected and is replaced as a whole by
 * SetKeys. The sequence number lives outside it and so survives a key change, while the GCM nonce
 * and the CTR stream position belong to the keys. All of these advance packet by packet, so
 * packets must be opened in exactly the order they were sealed.
 */
#include "lib/ssh/packet.h"

#include <array>
#include <cstring>

#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/ssh_chacha_poly.h"
#include "lib/ssh/wire.h"

namespace tarvok::lib::ssh {

using lib::runtime::Errorf;
using lib::runtime::Fail;

// DeriveKeys uses these sizes to cut the keys and Protection::Make to check them.
// ChaCha20-Poly1305 takes two 32-byte keys and no IV, as its nonce is the sequence number. The
// 16-byte CTR IV is the initial counter block.
std::optional<CipherSizes> CipherSizesOf(std::string_view name) {
  if (name == "chacha20-poly1305@openssh.com") return CipherSizes{64, 0, true};
  if (name == "aes128-gcm@openssh.com") return CipherSizes{16, 12, true};
  if (name == "aes256-gcm@openssh.com") return CipherSizes{32, 12, true};
  if (name == "aes128-ctr") return CipherSizes{16, 16, false};
  if (name == "aes256-ctr") return CipherSizes{32, 16, false};
  return std::nullopt;
}

std::optional<size_t> MacKeySizeOf(std::string_view name) {
  if (name == "hmac-sha2-256" || name == "hmac-sha2-256-etm@openssh.com") return 32;
  if (name == "hmac-sha2-512" || name == "hmac-sha2-512-etm@openssh.com") return 64;
  return std::nullopt;
}

// Cipher state of one direction. The kind tells which of the optional members are set: chacha,
// gcm, or ctr together with hmac.
class Protection {
 public:
  enum Kind { kNone, kChaCha, kGcm, kCtr };

  static Result<std::unique_ptr<Protection>> Make(const DirectionKeys& k) {
    auto p = std::make_unique<Protection>();
    auto sizes = CipherSizesOf(k.cipher);
    // Exact sizes are required, which also makes the fixed 12-byte nonce copy below stay within
    // the IV.
    if (!sizes || k.key.size() != sizes->key || k.iv.size() != sizes->iv) {
      return Fail(Errorf("ssh: cipher {} not supported", k.cipher));
    }
    if (k.cipher.starts_with("chacha20")) {
      auto c = crypto::SshChaChaPoly::New(k.key.span());
      if (!c) return Fail(c.error());
      p->kind = kChaCha;
      p->chacha.emplace(std::move(*c));
      return p;
    }
    // ChaCha returned above with the default block of 8; the AES modes pad to the AES block.
    p->block = 16;
    if (sizes->aead) {
      auto alg = sizes->key == 16 ? crypto::AeadAlgorithm::kAes128Gcm : crypto::AeadAlgorithm::kAes256Gcm;
      auto a = crypto::Aead::New(alg, k.key.span());
      if (!a) return Fail(a.error());
      p->kind = kGcm;
      p->gcm.emplace(std::move(*a));
      std::memcpy(p->nonce.data(), k.iv.data(), 12);
      return p;
    }
    auto c = crypto::StreamCipher::New(crypto::StreamAlgorithm::kAesCtr, k.key.span(), k.iv.span());
    if (!c) return Fail(c.error());
    auto mac_size = MacKeySizeOf(k.mac);
    if (!mac_size || k.mac_key.size() != *mac_size) return Fail(Errorf("ssh: MAC {} not supported", k.mac));
    p->kind = kCtr;
    p->ctr.emplace(std::move(*c));
    // The name's suffix alone decides the order of encryption and MAC; the key sizes are the same
    // either way.
    p->etm = k.mac.ends_with("-etm@openssh.com");
    p->hmac.emplace(*mac_size == 32 ? crypto::HashAlgorithm::kSha256 : crypto::HashAlgorithm::kSha512,
                    k.mac_key.span());
    p->mac_len = *mac_size;
    return p;
  }

  // The length field is outside the padded and encrypted body.
  bool LengthApart() const { return kind == kChaCha || kind == kGcm || etm; }
  // Without keys mac_len is 0, so clear packets carry no tag.
  size_t TagSize() const { return kind == kChaCha || kind == kGcm ? 16 : mac_len; }

  // Big-endian increment: a byte that wraps from 0xff to 0 carries into the one before it, so a
  // counter ending 00 ff becomes 01 00. The first 4 bytes never change.
  void NextNonce() {
    // The last 8 bytes count invocations (RFC 5647 section 7.1).
    for (int i = 11; i >= 4; --i) {
      if (++nonce[static_cast<size_t>(i)] != 0) break;
    }
  }

  // The sequence number is authenticated but not sent, so a dropped, repeated or reordered packet
  // fails the check. The output needs room for mac_len bytes.
  void Mac(uint32_t seq, std::span<const uint8_t> data, uint8_t* out) {
    uint8_t s[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    hmac->Update(s);
    hmac->Update(data);
    hmac->Final(std::span(out, mac_len));
  }

  // These defaults describe the unprotected state before the first SetKeys.
  Kind kind = kNone;
  bool etm = false;
  size_t block = 8;
  size_t mac_len = 0;
  std::optional<crypto::SshChaChaPoly> chacha;
  std::optional<crypto::Aead> gcm;
  std::array<uint8_t, 12> nonce{};
  std::optional<crypto::StreamCipher> ctr;
  std::optional<crypto::Hmac> hmac;
};

// ---- Sealer

Sealer::Sealer() : p_(std::make_unique<Protection>()) {}
// Defined here because unique_ptr needs the complete Protection type, which the header only
// declares.
Sealer::~Sealer() = default;

Status Sealer::SetKeys(const DirectionKeys& keys) {
  auto p = Protection::Make(keys);
  if (!p) return Fail(p.error());
  // Replaced only once Make has succeeded, so a failure leaves the old keys in force.
  p_ = std::move(*p);
  return {};
}

Status Sealer::Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  Protection& p = *p_;
  size_t body = 1 + payload.size();
  size_t unpadded = body + (p.LengthApart() ? 0 : 4);
  // The padding fills the last block and is at least 4 bytes. For a 10-byte payload under plain
  // CTR, unpadded is 15 and pad becomes 1, then 17, giving length 28 and 32 bytes in all. Under
  // GCM the length field doesn't count: unpadded is 11, pad 5, length 16.
  size_t pad = p.block - unpadded % p.block;
  if (pad < 4) pad += p.block;
  size_t length = body + pad;
  size_t tag = p.TagSize();
  size_t start = out.size();
  out.resize(start + 4 + length + tag);
  // Taken after the resize, which may move the buffer. Packets already in out stay in front.
  uint8_t* pkt = out.data() + start;
  pkt[0] = uint8_t(length >> 24);
  pkt[1] = uint8_t(length >> 16);
  pkt[2] = uint8_t(length >> 8);
  pkt[3] = uint8_t(length);
  pkt[4] = static_cast<uint8_t>(pad);
  if (!payload.empty()) std::memcpy(pkt + 5, payload.data(), payload.size());
  if (auto st = crypto::RandomBytes(std::span(pkt + 5 + payload.size(), pad)); !st) return Fail(st.error());
  std::span<uint8_t> whole(pkt, 4 + length);
  switch (p.kind) {
    case Protection::kNone: break;
    case Protection::kChaCha: {
      // The span includes the length field, which this cipher encrypts too; Opener recovers it
      // with Length.
      auto st = p.chacha->Seal(seq_, whole, std::span<uint8_t, 16>(pkt + 4 + length, 16));
      if (!st) return Fail(st.error());
      break;
    }
    case Protection::kGcm: {
      // The length stays readable but is authenticated as additional data. The body is encrypted
      // in place with the tag right behind it.
      auto sealed = p.gcm->Seal(std::span(pkt + 4, length + 16), p.nonce, std::span(pkt + 4, length),
                                std::span(pkt, 4));
      if (!sealed) return Fail(sealed.error());
      p.NextNonce();
      break;
    }
    case Protection::kCtr:
      // Encrypt-then-MAC leaves the length clear and covers the ciphertext. The other form covers
      // the plaintext and then encrypts everything, length included, so the two steps can't be
      // swapped.
      if (p.etm) {
        if (auto st = p.ctr->Process(whole.subspan(4), whole.subspan(4)); !st) return Fail(st.error());
        p.Mac(seq_, whole, pkt + 4 + length);
      } else {
        p.Mac(seq_, whole, pkt + 4 + length);
        if (auto st = p.ctr->Process(whole, whole); !st) return Fail(st.error());
      }
      break;
  }
  // Counts clear packets too, and wraps to 0 after 2^32.
  ++seq_;
  return {};
}

// ---- Opener

Opener::Opener() : p_(std::make_unique<Protection>()) {}
Opener::~Opener() = default;

Status Opener::SetKeys(const DirectionKeys& keys) {
  auto p = Protection::Make(keys);
  if (!p) return Fail(p.error());
  p_ = std::move(*p);
  // A length remembered under the old keys must not be applied to the next packet.
  length_.reset();
  return {};
}

namespace {
uint32_t Be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
}  // namespace

Result<std::optional<Opened>> Opener::Open(std::span<uint8_t> in) {
  Protection& p = *p_;
  bool hidden_in_block = p.kind == Protection::kCtr && !p.etm;
  // The length is kept between calls because reading it under plain CTR decrypts the first block
  // in place and advances the key stream. Doing that twice would corrupt the packet.
  if (!length_) {
    if (hidden_in_block) {
      if (in.size() < p.block) return std::optional<Opened>{};
      if (auto st = p.ctr->Process(in.first(p.block), in.first(p.block)); !st) return Fail(st.error());
      length_ = Be32(in.data());
    } else {
      if (in.size() < 4) return std::optional<Opened>{};
      length_ = p.kind == Protection::kChaCha ? p.chacha->Length(seq_, std::span<const uint8_t, 4>(in.data(), 4))
                                              : Be32(in.data());
    }
    uint32_t len = *length_;
    // Mirrors the padding rule in Seal: length 28 passes under plain CTR because 28 + 4 is 32, and
    // length 16 passes under GCM as it is.
    size_t aligned = p.LengthApart() ? len : size_t{len} + 4;
    // The length is not yet authenticated, so it is bounded before any waiting for that many
    // bytes. The minimum of 5 is the padding-length byte plus 4 bytes of padding.
    if (len > kMaxPacketLength || len < 5 || aligned % p.block != 0 || (hidden_in_block && len + 4 < p.block)) {
      return Fail(Errorf("ssh: bad packet length {}", len));
    }
  }
  size_t len = *length_;
  size_t tag = p.TagSize();
  if (in.size() < 4 + len + tag) return std::optional<Opened>{};
  std::span<uint8_t> whole = in.first(4 + len);
  std::span<const uint8_t> received_tag = in.subspan(4 + len, tag);
  switch (p.kind) {
    case Protection::kNone: break;
    case Protection::kChaCha: {
      auto st = p.chacha->Open(seq_, whole, std::span<const uint8_t, 16>(received_tag.data(), 16));
      if (!st) return Fail("ssh: message authentication failed");
      break;
    }
    case Protection::kGcm: {
      auto opened = p.gcm->Open(whole.subspan(4), p.nonce, in.subspan(4, len + 16), whole.first(4));
      if (!opened) return Fail("ssh: message authentication failed");
      p.NextNonce();
      break;
    }
    case Protection::kCtr: {
      // Large enough for the longest MAC, the 64 bytes of HMAC-SHA-512.
      std::array<uint8_t, 64> mac{};
      if (p.etm) {
        p.Mac(seq_, whole, mac.data());
        if (!ConstantTimeEqual(std::span(mac.data(), tag), received_tag)) {
          return Fail("ssh: message authentication failed");
        }
        if (auto st = p.ctr->Process(whole.subspan(4), whole.subspan(4)); !st) return Fail(st.error());
      } else {
        // The first block was already decrypted to read the length. The rest is empty when the
        // packet is a single block.
        auto rest = whole.subspan(p.block);
        if (auto st = p.ctr->Process(rest, rest); !st) return Fail(st.error());
        p.Mac(seq_, whole, mac.data());
        if (!ConstantTimeEqual(std::span(mac.data(), tag), received_tag)) {
          return Fail("ssh: message authentication failed");
        }
      }
      break;
    }
  }
  size_t pad = whole[4];
  // At least one payload byte must remain: with length 12, a padding of 10 passes and 11 is
  // refused.
  if (pad < 4 || pad + 1 >= len) return Fail(Errorf("ssh: bad padding length {}", pad));
  length_.reset();
  ++seq_;
  // With length 28 and padding 17 the payload is 10 bytes from offset 5. It points into the input,
  // so the caller must finish with it before reusing those bytes.
  return std::optional<Opened>{Opened{4 + len + tag, whole.subspan(5, len - pad - 1)}};
}

}  // namespace tarvok::lib::ssh
