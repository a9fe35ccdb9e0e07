// The 2022 edition of Shadowsocks: base64 pre-shared keys, BLAKE3 session
// subkeys, a fixed-length request header with a type and a timestamp that
// the receiver checks against a 30-second window, a response bound to the
// request by its salt, identity headers that name the user's key to a relay
// holding several (AES methods only), and UDP packets with a session id and
// a packet id under a separately encrypted header.
//
// Everything here is sans-I/O: the stream codecs plug into the cipher core's
// connection pump, the packet codecs turn one datagram into another. Time
// comes from the Clock the caller hands in (the engine clock in production,
// a fixed one in tests).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::shadowsocks::ss2022 {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Largest payload of one stream chunk.
inline constexpr size_t kMaxPayload = 0xFFFF;
inline constexpr size_t kTagSize = 16;
// Padding a request without initial data carries: 1 to kMaxPadding bytes.
inline constexpr size_t kMaxPadding = 900;
// How far a peer's timestamp may be from ours.
inline constexpr int64_t kTimeWindowSeconds = 30;
// Type bytes of the headers.
inline constexpr uint8_t kClientType = 0;
inline constexpr uint8_t kServerType = 1;

const Error& ErrBadTimestamp();    // "bad timestamp"
const Error& ErrBadHeaderType();   // "bad header type"
const Error& ErrBadRequestSalt();  // "bad request salt"
const Error& ErrUnknownIdentity(); // "unknown identity"
const Error& ErrBadHeader();       // "bad header"
const Error& ErrReplayedPacket();  // "replayed packet"

int64_t UnixSeconds(const Clock& clock);
// True when peer is within the window of now (a peer's timestamp may be
// any 64-bit value).
inline bool InWindow(int64_t peer, int64_t now) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(peer, now, &diff)) return false;
  return diff <= kTimeWindowSeconds && diff >= -kTimeWindowSeconds;
}

// One 2022 method with its keys. Immutable; shared by all connections.
class Method {
 public:
  // True for the six method names.
  static bool Known(std::string_view name);
  // password: standard base64 keys joined by ":", each exactly the method's
  // key length; several only for the AES methods (the leading ones are the
  // relays' identity keys, the last the user's). Fails with "missing psk",
  // "decode psk: <base64 error>", "bad key: need <n> bytes, got <m>" or
  // "<name> takes one key".
  static Result<std::shared_ptr<const Method>> New(std::string_view name, std::string_view password);

  const std::string& Name() const { return name_; }
  size_t KeySize() const { return key_size_; }
  size_t SaltSize() const { return key_size_; }
  bool IsAes() const { return aes_; }
  // Identity keys first, the user's key last; never empty.
  const std::vector<std::vector<uint8_t>>& Keys() const { return keys_; }
  const std::vector<uint8_t>& UserKey() const { return keys_.back(); }

  // The stream (and AES packet) AEAD of the subkey
  // BLAKE3-derive_key("shadowsocks 2022 session subkey", key || salt).
  Result<lib::crypto::Aead> SessionAead(std::span<const uint8_t> key,
                                        std::span<const uint8_t> salt) const;
  // The ChaCha methods' packet AEAD (24-byte nonce) under the key itself.
  Result<lib::crypto::Aead> PacketAead(std::span<const uint8_t> key) const;
  // The identity headers a stream carries after its salt: one 16-byte block
  // per identity key, AES under BLAKE3-derive_key("shadowsocks 2022 identity
  // subkey", key_i || salt) of the first 16 bytes of BLAKE3(key_i+1).
  Result<std::vector<uint8_t>> StreamIdentityHeaders(std::span<const uint8_t> salt) const;
  // The same for a packet: AES under key_i itself of that hash XOR the
  // packet's plain session and packet id block.
  Result<std::vector<uint8_t>> PacketIdentityHeaders(std::span<const uint8_t, 16> ids) const;

 private:
  Method() = default;
  std::string name_;
  size_t key_size_ = 0;
  bool aes_ = false;
  lib::crypto::AeadAlgorithm stream_alg_{};
  lib::crypto::AeadAlgorithm packet_alg_{};
  std::vector<std::vector<uint8_t>> keys_;
};

// The first 16 bytes of BLAKE3(key): how an identity header names a key.
std::array<uint8_t, 16> KeyHash(std::span<const uint8_t> key);

// A server's memory of request salts: a salt is refused while it is
// remembered, and it is remembered for at least the 60 seconds in which its
// timestamp could still pass the window. Two generations, the older dropped
// when the newer is a minute old or holds `capacity` salts, so memory stays
// bounded under a flood (a salt then may be forgotten early; the timestamp
// still confines a replay to its window). Thread-safe.
class SaltWindow {
 public:
  explicit SaltWindow(size_t capacity = 1 << 17) : capacity_(capacity) {}
  // True when salt is new (and now remembered).
  bool Check(std::span<const uint8_t> salt, int64_t now);

 private:
  std::mutex mu_;
  size_t capacity_;
  int64_t started_ = 0;
  std::unordered_set<std::string> current_;
  std::unordered_set<std::string> previous_;
};

// What a server knows: its method (its own key is the method's user key),
// the clock and, for a relay with users, each user's key by its hash. With
// users, every stream and packet must carry one identity header.
struct ServerConfig {
  std::shared_ptr<const Method> method;
  Clock clock;
  std::map<std::array<uint8_t, 16>, std::vector<uint8_t>> users;
  std::shared_ptr<SaltWindow> salts = std::make_shared<SaltWindow>();

  void AddUser(std::vector<uint8_t> key) { users.emplace(KeyHash(key), std::move(key)); }
};

// A sliding window over packet ids (the last kSize ids), as in IPsec.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;
  // True when id is new (and now marked).
  bool Check(uint64_t id);

 private:
  uint64_t top_ = 0;  // highest id seen + 1; 0 before the first
  uint64_t bits_[kSize / 64] = {};
};

}  // namespace tarvok::transport::shadowsocks::ss2022
