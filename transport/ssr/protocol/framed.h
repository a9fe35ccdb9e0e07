// What the framing protocol plug-ins share: the per-connection codec, the
// connection that drives it, the proxy's connection identity and the split
// of the first write.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "lib/runtime/error.h"
#include "transport/ssr/protocol/protocol.h"

namespace tarvok::transport::ssr::protocol {

// A uniform value in [0, n); replaceable so tests can fix the lengths.
using Random = std::function<uint64_t(uint64_t n)>;

// One connection's framing. Decode takes whole frames from src (what is
// left of an incomplete one stays) and appends their payload to dst; its
// first error is final.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual lib::runtime::Status Encode(std::vector<uint8_t>& out, std::span<const uint8_t> b) = 0;
  virtual lib::runtime::Status Decode(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) = 0;
};

// Reads deliver decoded payload only: a read that completes no frame reads
// on; the end of the stream inside a frame is an unexpected one.
std::shared_ptr<common::net::Conn> NewFramedConn(std::shared_ptr<common::net::Conn> conn,
                                                 std::unique_ptr<Codec> codec);

// A plug-in's datagram form: encode appends the datagram that carries b;
// decode checks one received datagram and returns the length of its
// payload, which it leaves at the front of b.
struct PacketCodec {
  std::function<lib::runtime::Status(std::vector<uint8_t>& out, std::span<const uint8_t> b)> encode;
  std::function<lib::runtime::Result<size_t>(std::span<uint8_t> b)> decode;
};

// Each datagram written or read goes through codec; one that fails to
// decode is dropped with its error.
std::shared_ptr<common::net::PacketConn> NewFramedPacketConn(std::shared_ptr<common::net::PacketConn> pc,
                                                             PacketCodec codec);

// A plug-in whose streams frame through CodecT and whose datagrams go
// through Encode and Decode, all over one per-proxy state S.
template <class S, class CodecT, auto Encode, auto Decode>
class FramedProtocol final : public Protocol {
 public:
  explicit FramedProtocol(std::shared_ptr<const S> s) : s_(std::move(s)) {}
  std::shared_ptr<common::net::Conn> StreamConn(std::shared_ptr<common::net::Conn> conn,
                                                std::vector<uint8_t> iv) const override {
    return NewFramedConn(std::move(conn), NewCodec(std::move(iv)));
  }
  std::shared_ptr<common::net::PacketConn> PacketConn(
      std::shared_ptr<common::net::PacketConn> pc) const override {
    auto s = s_;
    return NewFramedPacketConn(
        std::move(pc),
        {[s](std::vector<uint8_t>& out, std::span<const uint8_t> b) { return Encode(*s, out, b); },
         [s](std::span<uint8_t> b) { return Decode(*s, b); }});
  }
  std::unique_ptr<Codec> NewCodec(std::vector<uint8_t> iv) const {
    return std::make_unique<CodecT>(s_, std::move(iv), s_->auth->Next());
  }
  const S& shared() const { return *s_; }

 private:
  std::shared_ptr<const S> s_;
};

// The proxy's client identity: connection numbers count per proxy.
class AuthData {
 public:
  struct Copy {
    std::array<uint8_t, 4> client_id{};
    uint32_t connection_id = 0;
  };
  explicit AuthData(Random rand) : rand_(std::move(rand)) {}
  Copy Next();
  // For tests: the state the next call starts from.
  void Set(Copy c) {
    std::lock_guard lock(mu_);
    state_ = c;
  }

 private:
  std::mutex mu_;
  Copy state_;
  Random rand_;
};

// Unix time (low 32 bits, little-endian), client id, connection id
// (little-endian).
void PutAuthData(std::vector<uint8_t>& out, const AuthData::Copy& a);

// How many leading bytes of the first write go into the first packet.
size_t GetDataLength(std::span<const uint8_t> b, const Random& rand);

// The proxy's user id and key as the protocol parameter gave them.
struct UserData {
  std::vector<uint8_t> key;
  std::array<uint8_t, 4> id{};
};
// From "<id>:<key>" with key_of turning the key text into the user key; a
// parameter without both, or with an empty key, gives Base.Key and a random
// id (a bad id is logged as a warning under name).
UserData InitUserData(const Base& base, std::string_view name,
                      const std::function<std::vector<uint8_t>(std::span<const uint8_t>)>& key_of);

// Standard Base64 with padding, as the plug-ins feed it to Kdf.
std::string Base64Std(std::span<const uint8_t> in);

// The first packet's identity block: Unix time, client id, connection id,
// first and second (16-bit little-endian each), AES-128 under
// Kdf(Base64(user_key) + salt).
lib::runtime::Status PutEncryptedData(std::vector<uint8_t>& out, const AuthData::Copy& a,
                                      std::span<const uint8_t> user_key, std::string_view salt,
                                      uint16_t first, uint16_t second);

}  // namespace tarvok::transport::ssr::protocol
