/*
 * Turns a method name and password into keys, and derives from them what the stream and packet
 * codecs seal with. Method::New checks the whole password once, so the later derivations can rely
 * on keys of the right length. SessionAead binds a key to a salt or session id, and the identity
 * header functions walk the key list in pairs, each key hiding the hash of the next. SaltWindow
 * and ReplayWindow are the receivers' memories: their Check both asks and records, so it belongs
 * after a message has been authenticated.
 */
#include "transport/shadowsocks/ss2022/ss2022.h"

#include <cstring>

#include "common/convert/base64.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/cipher.h"

namespace tarvok::transport::shadowsocks::ss2022 {

namespace {

namespace crypto = lib::crypto;
using lib::runtime::Errorf;
using lib::runtime::Fail;

constexpr std::string_view kSessionSubkey = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentitySubkey = "shadowsocks 2022 identity subkey";
// A timestamp passes from 30 seconds before to 30 seconds after the receiver's clock, so one
// request can stay acceptable for 60 seconds.
constexpr int64_t kSaltMemorySeconds = 60;

// `key` is the length of each key in bytes and, through Method::SaltSize, of the salt too. The
// ChaCha rows need a different packet algorithm because their packets carry a 24-byte random
// nonce.
struct Row {
  std::string_view name;
  size_t key;
  bool aes;
  crypto::AeadAlgorithm stream;
  crypto::AeadAlgorithm packet;
};
constexpr Row kRows[] = {
    {"2022-blake3-aes-128-gcm", 16, true, crypto::AeadAlgorithm::kAes128Gcm,
     crypto::AeadAlgorithm::kAes128Gcm},
    {"2022-blake3-aes-256-gcm", 32, true, crypto::AeadAlgorithm::kAes256Gcm,
     crypto::AeadAlgorithm::kAes256Gcm},
    {"2022-blake3-aes-128-ccm", 16, true, crypto::AeadAlgorithm::kAes128Ccm,
     crypto::AeadAlgorithm::kAes128Ccm},
    {"2022-blake3-aes-256-ccm", 32, true, crypto::AeadAlgorithm::kAes256Ccm,
     crypto::AeadAlgorithm::kAes256Ccm},
    {"2022-blake3-chacha20-poly1305", 32, false, crypto::AeadAlgorithm::kChaCha20Poly1305,
     crypto::AeadAlgorithm::kXChaCha20Poly1305},
    {"2022-blake3-chacha8-poly1305", 32, false, crypto::AeadAlgorithm::kChaCha8Poly1305,
     crypto::AeadAlgorithm::kXChaCha8Poly1305},
};

const Row* Find(std::string_view name) {
  for (const auto& r : kRows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// One AES block under key (16 or 32 bytes).
Status AesBlock(std::span<const uint8_t> key, std::span<const uint8_t, 16> in,
                std::span<uint8_t, 16> out) {
  auto block = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, key);
  if (!block) return Fail(block.error());
  block->Encrypt(out, in);
  return Status();
}

}  // namespace

// Each sentinel is created on first call and never deleted, so the reference stays valid even
// while other statics are destroyed at exit. Callers test for it with Is.
const Error& ErrBadTimestamp() {
  static const Error& e = *new Error(Error::Sentinel("bad timestamp"));
  return e;
}
const Error& ErrBadHeaderType() {
  static const Error& e = *new Error(Error::Sentinel("bad header type"));
  return e;
}
const Error& ErrBadRequestSalt() {
  static const Error& e = *new Error(Error::Sentinel("bad request salt"));
  return e;
}
const Error& ErrUnknownIdentity() {
  static const Error& e = *new Error(Error::Sentinel("unknown identity"));
  return e;
}
const Error& ErrBadHeader() {
  static const Error& e = *new Error(Error::Sentinel("bad header"));
  return e;
}
const Error& ErrReplayedPacket() {
  static const Error& e = *new Error(Error::Sentinel("replayed packet"));
  return e;
}

int64_t UnixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
}

bool Method::Known(std::string_view name) { return Find(name) != nullptr; }

Result<std::shared_ptr<const Method>> Method::New(std::string_view name,
                                                  std::string_view password) {
  const Row* row = Find(name);
  if (!row) return Fail(Errorf("unknown method: {}", name));
  if (password.empty()) return Fail("missing psk");
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Method> m(new Method());
  m->name_ = std::string(name);
  m->key_size_ = row->key;
  m->aes_ = row->aes;
  m->stream_alg_ = row->stream;
  m->packet_alg_ = row->packet;
  size_t start = 0;
  for (;;) {
    size_t end = password.find(':', start);
    // Without a further colon the rest of the text is taken. A trailing colon leaves an empty last
    // key, which the length check then refuses as "got 0".
    std::string_view text = password.substr(start, end == std::string_view::npos ? end : end - start);
    auto key = common::convert::DecodeBase64As(text, {common::convert::Base64Alphabet::kStd, true});
    if (!key) return Fail(Errorf("decode psk: {}", key.error()));
    if (key->size() != row->key) {
      return Fail(Errorf("bad key: need {} bytes, got {}", row->key, key->size()));
    }
    m->keys_.emplace_back(key->begin(), key->end());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Checked after the loop, so a malformed key is reported before a surplus one.
  if (m->keys_.size() > 1 && !row->aes) return Fail(Errorf("{} takes one key", name));
  return std::shared_ptr<const Method>(std::move(m));
}

Result<crypto::Aead> Method::SessionAead(std::span<const uint8_t> key,
                                         std::span<const uint8_t> salt) const {
  // The order key, then salt is part of the derivation; both sides must build the same bytes to
  // reach the same subkey.
  std::vector<uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  crypto::SecretBytes subkey(key_size_);
  crypto::Blake3DeriveKey(kSessionSubkey, material, subkey.span());
  crypto::Cleanse(material);
  return crypto::Aead::New(stream_alg_, subkey.span());
}

Result<crypto::Aead> Method::PacketAead(std::span<const uint8_t> key) const {
  return crypto::Aead::New(packet_alg_, key);
}

std::array<uint8_t, 16> KeyHash(std::span<const uint8_t> key) {
  auto digest = crypto::Blake3Hash(key);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), digest.data(), 16);
  return out;
}

Result<std::vector<uint8_t>> Method::StreamIdentityHeaders(std::span<const uint8_t> salt) const {
  std::vector<uint8_t> out;
  // A single key gives no headers. With keys k0, k1, k2 the output is two blocks: the hash of k1
  // under k0's subkey, then the hash of k2 under k1's.
  for (size_t i = 0; i + 1 < keys_.size(); ++i) {
    std::vector<uint8_t> material(keys_[i]);
    material.insert(material.end(), salt.begin(), salt.end());
    crypto::SecretBytes subkey(key_size_);
    crypto::Blake3DeriveKey(kIdentitySubkey, material, subkey.span());
    crypto::Cleanse(material);
    auto hash = KeyHash(keys_[i + 1]);
    uint8_t block[16];
    if (auto st = AesBlock(subkey.span(), hash, block); !st) return Fail(st.error());
    out.insert(out.end(), block, block + 16);
  }
  return out;
}

Result<std::vector<uint8_t>> Method::PacketIdentityHeaders(std::span<const uint8_t, 16> ids) const {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < keys_.size(); ++i) {
    auto plain = KeyHash(keys_[i + 1]);
    // Mixing in the ids makes the block change with each packet; the hash alone under a fixed key
    // would encrypt to the same 16 bytes every time.
    for (size_t k = 0; k < 16; ++k) plain[k] ^= ids[k];
    uint8_t block[16];
    if (auto st = AesBlock(keys_[i], plain, block); !st) return Fail(st.error());
    out.insert(out.end(), block, block + 16);
  }
  return out;
}

bool SaltWindow::Check(std::span<const uint8_t> salt, int64_t now) {
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lock(mu_);
  const int64_t age = now - started_;
  // After two full periods both generations are out of date. The first call also lands here, as
  // started_ is 0 then.
  if (age >= 2 * kSaltMemorySeconds || age < 0) {
    previous_.clear();
    current_.clear();
    started_ = now;
  } else if (age >= kSaltMemorySeconds) {
    // The current salts stay refusable for another period, while the generation before them is
    // dropped.
    previous_ = std::move(current_);
    current_ = {};
    started_ = now;
  }
  if (current_.contains(key) || previous_.contains(key)) return false;
  // With a capacity of 4 the fifth new salt triggers this move, so at most 8 are held.
  if (current_.size() >= capacity_) {
    previous_ = std::move(current_);
    current_ = {};
  }
  current_.insert(std::move(key));
  return true;
}

// bits_ is a ring of 16 words in which ids 1024 apart share a bit, so bits must be cleared as the
// window moves on. Only the newest 1024 ids can be judged: after 5000, id 3977 is still accepted
// once, 3976 is not.
bool ReplayWindow::Check(uint64_t id) {
  constexpr size_t kWords = kSize / 64;
  // id + 1 would wrap to 0 and send top_ back to the start.
  if (id == ~uint64_t{0}) return false;  // no sender counts this far
  if (id >= top_) {
    // Slide forward: clear the bits of the ids the window passes over.
    uint64_t clear_from = top_;
    uint64_t clear_to = id + 1;
    // Limits the work of a big jump to one turn of the ring: going from top_ 1025 to id 5000
    // clears 3977 to 5000, not all 3976 ids passed over.
    if (clear_to - clear_from >= kSize) clear_from = clear_to - kSize;
    for (uint64_t i = clear_from; i < clear_to; ++i) bits_[(i / 64) % kWords] &= ~(uint64_t{1} << (i % 64));
    top_ = id + 1;
  } else if (top_ - id > kSize) {
    return false;  // older than the window remembers
  }
  uint64_t& word = bits_[(id / 64) % kWords];
  const uint64_t bit = uint64_t{1} << (id % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace tarvok::transport::shadowsocks::ss2022
