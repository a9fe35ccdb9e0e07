/*
 * Turns a cipher name plus a key or password into an object that wraps connections. PickCipher
 * upper-cases the name, resolves an alias, looks in the AEAD table and then in the stream table,
 * and builds the keyed method from the row's key size and algorithm. That method is held by an
 * AeadCipher or StreamCipher, which hands it to a new connection wrapper on each call; Dummy hands
 * the connection back as it came. The cipher objects change nothing after construction, and
 * per-connection state lives in the wrappers.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string>

#include "lib/crypto/hash.h"

namespace tarvok::transport::shadowsocks::core {

namespace {

namespace crypto = lib::crypto;
using lib::runtime::Fail;

// Adapter from a keyed AEAD method to the Cipher interface. Its connections share m_, which is
// const, so the wrappers can hold it together while each keeps its own salt and nonces.
class AeadCipher final : public Cipher {
 public:
  explicit AeadCipher(std::shared_ptr<const AeadMethod> m) : m_(std::move(m)) {}
  std::shared_ptr<common::net::Conn> StreamConn(std::shared_ptr<common::net::Conn> conn,
                                                std::shared_ptr<SaltFilter> filter) const override {
    return NewAeadConn(std::move(conn), m_, std::move(filter));
  }
  std::shared_ptr<common::net::PacketConn> PacketConn(
      std::shared_ptr<common::net::PacketConn> conn) const override {
    return NewAeadPacketConn(std::move(conn), m_);
  }
  bool Authenticated() const override { return true; }
  std::shared_ptr<const AeadMethod> Aead() const override { return m_; }

 private:
  std::shared_ptr<const AeadMethod> m_;
};

// Counterpart of AeadCipher for methods without a tag. Stream() is overridden and Aead() keeps the
// base's null, so a caller can tell the kinds apart by which of the two is set.
class StreamCipher final : public Cipher {
 public:
  explicit StreamCipher(std::shared_ptr<const StreamMethod> m) : m_(std::move(m)) {}
  // The salt filter is dropped here: it is consulted once a sealed chunk has opened, and this
  // scheme has no sealed chunks.
  std::shared_ptr<common::net::Conn> StreamConn(std::shared_ptr<common::net::Conn> conn,
                                                std::shared_ptr<SaltFilter>) const override {
    return NewStreamConn(std::move(conn), m_);
  }
  std::shared_ptr<common::net::PacketConn> PacketConn(
      std::shared_ptr<common::net::PacketConn> conn) const override {
    return NewStreamPacketConn(std::move(conn), m_);
  }
  bool Authenticated() const override { return false; }
  std::shared_ptr<const StreamMethod> Stream() const override { return m_; }

 private:
  std::shared_ptr<const StreamMethod> m_;
};

// Pass-through: the caller gets back the very pointer it gave, so no wrapper and no header bytes
// are added, and a filter passed in has no effect.
class Dummy final : public Cipher {
 public:
  std::shared_ptr<common::net::Conn> StreamConn(std::shared_ptr<common::net::Conn> conn,
                                                std::shared_ptr<SaltFilter>) const override {
    return conn;
  }
  std::shared_ptr<common::net::PacketConn> PacketConn(
      std::shared_ptr<common::net::PacketConn> conn) const override {
    return conn;
  }
  bool Authenticated() const override { return false; }
};

struct AeadRow {
  // Key length in bytes, used both to check a supplied key and to decide how much Kdf derives.
  size_t key;
  crypto::AeadAlgorithm alg;
};
// Keys must be upper case, since PickCipher upper-cases the name before the lookup. The map is
// built on first use and never destroyed, so the reference stays usable even while other statics
// are torn down at exit.
const std::map<std::string, AeadRow, std::less<>>& AeadTable() {
  using A = crypto::AeadAlgorithm;
  static const auto* t = new std::map<std::string, AeadRow, std::less<>>{
      {"AEAD_AES_128_GCM", {16, A::kAes128Gcm}},
      {"AEAD_AES_192_GCM", {24, A::kAes192Gcm}},
      {"AEAD_AES_256_GCM", {32, A::kAes256Gcm}},
      {"AEAD_AES_128_CCM", {16, A::kAes128Ccm}},
      {"AEAD_AES_192_CCM", {24, A::kAes192Ccm}},
      {"AEAD_AES_256_CCM", {32, A::kAes256Ccm}},
      {"AEAD_CHACHA20_POLY1305", {32, A::kChaCha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, A::kXChaCha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, A::kChaCha8Poly1305}},
      // The deployed form of this name is the 20-round XChaCha AEAD.
      {"AEAD_XCHACHA8_POLY1305", {32, A::kXChaCha20Poly1305}},
  };
  return *t;
}
// Each value must be a key of AeadTable(), because PickCipher resolves an alias once and does not
// look the result up here again.
const std::map<std::string, std::string, std::less<>>& AeadAliases() {
  static const auto* t = new std::map<std::string, std::string, std::less<>>{
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  return *t;
}
struct StreamRow {
  size_t key;
  StreamMethod::Kind kind;
};
// The key size alone does not fix the variant: CHACHA20, CHACHA20-IETF and XCHACHA20 all take 32
// bytes but differ in IV length (8, 12 and 24, see StreamMethod::IVSize), so the kind must match
// the name the peer uses.
const std::map<std::string, StreamRow, std::less<>>& StreamTable() {
  using K = StreamMethod::Kind;
  static const auto* t = new std::map<std::string, StreamRow, std::less<>>{
      {"RC4-MD5", {16, K::kRc4Md5}},         {"AES-128-CTR", {16, K::kAesCtr}},
      {"AES-192-CTR", {24, K::kAesCtr}},     {"AES-256-CTR", {32, K::kAesCtr}},
      {"AES-128-CFB", {16, K::kAesCfb}},     {"AES-192-CFB", {24, K::kAesCfb}},
      {"AES-256-CFB", {32, K::kAesCfb}},     {"CHACHA20", {32, K::kChaCha20}},
      {"CHACHA20-IETF", {32, K::kChaCha20Ietf}}, {"XCHACHA20", {32, K::kXChaCha20}},
  };
  return *t;
}

}  // namespace

const Error& ErrCipherNotSupported() {
  static const Error& e = *new Error(Error::Sentinel("cipher not supported"));
  return e;
}

// The method arrives with its key already set, so neither the name tables nor Kdf take part.
std::shared_ptr<const Cipher> NewAeadCipher(std::shared_ptr<const AeadMethod> method) {
  return std::make_shared<AeadCipher>(std::move(method));
}
std::shared_ptr<const Cipher> NewStreamCipher(std::shared_ptr<const StreamMethod> method) {
  return std::make_shared<StreamCipher>(std::move(method));
}
std::shared_ptr<const Cipher> NewDummyCipher() { return std::make_shared<Dummy>(); }

// Chains MD5 blocks: the first is MD5(password), each later one MD5(previous block + password),
// until enough bytes exist. For key_len 24 two blocks give 32 bytes and the last 8 are cut off. A
// shorter key is thus a prefix of a longer one from the same password, and key_len 0 gives an
// empty result.
std::vector<uint8_t> Kdf(std::string_view password, size_t key_len) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> prev;
  while (out.size() < key_len) {
    std::vector<uint8_t> material(prev);
    material.insert(material.end(), password.begin(), password.end());
    auto block = crypto::Md5(material);
    out.insert(out.end(), block.begin(), block.end());
    prev.assign(block.begin(), block.end());
  }
  out.resize(key_len);
  return out;
}

// Example: "aes-256-gcm" becomes "AES-256-GCM", then "AEAD_AES_256_GCM", whose row asks for 32
// bytes. With an empty key those are derived from the password; a 16-byte key fails with
// KeySizeError(32).
Result<std::shared_ptr<const Cipher>> PickCipher(std::string_view method,
                                                 std::span<const uint8_t> key,
                                                 std::string_view password) {
  std::string name(method);
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  // Decided before any key handling, so key and password are ignored for this name, whatever their
  // length.
  if (name == "DUMMY") return std::shared_ptr<const Cipher>(std::make_shared<Dummy>());
  if (auto alias = AeadAliases().find(name); alias != AeadAliases().end()) name = alias->second;
  // A non-empty key wins over the password and must have exactly the row's size; it is never
  // padded, cut or run through Kdf.
  auto material = [&](size_t size) -> Result<std::vector<uint8_t>> {
    if (key.empty()) return Kdf(password, size);
    if (key.size() != size) return Fail(KeySizeError(size));
    return std::vector<uint8_t>(key.begin(), key.end());
  };
  if (auto row = AeadTable().find(name); row != AeadTable().end()) {
    auto k = material(row->second.key);
    if (!k) return Fail(k.error());
    auto m = AeadMethod::New(row->second.alg, std::move(*k));
    if (!m) return Fail(m.error());
    return std::shared_ptr<const Cipher>(std::make_shared<AeadCipher>(std::move(*m)));
  }
  if (auto row = StreamTable().find(name); row != StreamTable().end()) {
    auto k = material(row->second.key);
    if (!k) return Fail(k.error());
    auto m = StreamMethod::New(row->second.kind, std::move(*k));
    if (!m) return Fail(m.error());
    return std::shared_ptr<const Cipher>(std::make_shared<StreamCipher>(std::move(*m)));
  }
  // Reached when no table knows the name, whatever key was given, so an unknown name is reported
  // ahead of a bad key size.
  return Fail(ErrCipherNotSupported());
}

}  // namespace tarvok::transport::shadowsocks::core
