// The Snell client transport: the AEAD chunk stream keyed by Argon2id, the
// request headers, the reply byte, the reusable connections of protocol
// version 2 and the datagram framing of version 3.
//
// A Snell connection's reads never join two chunks: the server frames each
// datagram as one chunk, and a zero-length chunk marks the end of one use of
// a reusable connection (reported as ErrZeroChunk()).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "component/pool/pool.h"
#include "transport/shadowsocks/core/codec.h"

namespace tarvok::transport::snell {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;
using shadowsocks::core::AeadMethod;

inline constexpr size_t kSaltSize = 16;
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr uint8_t kReplyTunnel = 0;
inline constexpr uint8_t kReplyError = 2;
inline constexpr uint8_t kUDPPacketCommand = 1;

// The ciphers over the psk bytes: the key of each direction is the first
// 16 (AES-128-GCM) or 32 (ChaCha20-Poly1305) bytes of Argon2id(psk, salt,
// 3 passes, 8 KiB, 1 lane, 32 bytes).
std::shared_ptr<const AeadMethod> NewAES128GCM(std::string_view psk);
std::shared_ptr<const AeadMethod> NewChacha20Poly1305(std::string_view psk);

class Snell final : public common::net::Conn {
 public:
  Snell(std::shared_ptr<common::net::Conn> conn, std::shared_ptr<const AeadMethod> method);

  // The first read of a use consumes the server's reply: 0 delivers the
  // payload, 2 fails with "server reported code: <c>, message: <m>", any
  // other byte with "command not support".
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  // An empty buf sends the zero-length chunk that ends a use.
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;

  bool Reply() const { return reply_; }
  void SetReply(bool v) { reply_ = v; }
  // A zero-length chunk ended the current use after its reply was read.
  bool UseEnded() const { return use_ended_; }
  // This use's zero chunk has been written.
  bool WriteEnded() const { return write_ended_; }
  void StartUse() {
    reply_ = false;
    use_ended_ = false;
    write_ended_ = false;
  }

  Status Close() override { return conn_->Close(); }
  common::net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  common::net::Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return conn_->Executor(); }
  common::net::Endpoint* Upstream() const override { return conn_.get(); }

 private:
  // At most the rest of one chunk's payload; ErrZeroChunk() for a marker.
  boost::asio::awaitable<Result<size_t>> ReadChunk(std::span<std::byte> buf);
  boost::asio::awaitable<Status> ReadExactly(std::span<std::byte> buf);

  std::shared_ptr<common::net::Conn> conn_;
  std::shared_ptr<const AeadMethod> method_;
  std::unique_ptr<shadowsocks::core::Encoder> encoder_;
  std::unique_ptr<shadowsocks::core::Decoder> decoder_;
  std::span<const uint8_t> pending_;
  std::vector<uint8_t> wbuf_;
  Error broken_;
  bool reply_ = false;
  bool use_ended_ = false;
  bool write_ended_ = false;
};

// Version 1 seals with ChaCha20-Poly1305, every other with AES-128-GCM.
std::shared_ptr<Snell> StreamConn(std::shared_ptr<common::net::Conn> conn, std::string_view psk,
                                  int version);

// One write: 1, command (5 for version 2, else 1), 0, host length, host,
// port. A host over 255 bytes is refused with "host too long".
boost::asio::awaitable<Status> WriteHeader(std::shared_ptr<common::net::Conn> conn,
                                           std::string host, uint16_t port, int version);
// "unsupport UDP version" below version 3.
boost::asio::awaitable<Status> WriteUDPHeader(std::shared_ptr<common::net::Conn> conn,
                                              int version);
// Ends this use of the connection with a zero-length chunk.
boost::asio::awaitable<Status> HalfClose(std::shared_ptr<Snell> conn);

// Idle version-2 connections: at most 10, each at most 15000 ms old. A
// connection goes back only once the server's zero chunk ending the use
// has been read (a bounded drain), so the next use never reads the previous
// one's data as its reply; otherwise it is closed.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = component::pool::Pool<std::shared_ptr<Snell>>::Factory;
  static std::shared_ptr<Pool> New(Factory factory, component::pool::Clock clock = {});

  // A PoolConn: closing it hands the connection back.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> GetContext(
      lib::runtime::Context ctx);
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Get() {
    return GetContext(lib::runtime::Context::Background());
  }
  // Half-closes, drains to the ending zero chunk and keeps the connection
  // idle; closes it when any step fails.
  boost::asio::awaitable<void> Put(std::shared_ptr<Snell> conn);
  // How many connections went back idle so far.
  size_t Returned() const { return returned_.load(); }

 private:
  static boost::asio::awaitable<void> Recycle(std::shared_ptr<Pool> pool,
                                              std::shared_ptr<Snell> conn);
  explicit Pool(Factory factory, component::pool::Clock clock);
  component::pool::Pool<std::shared_ptr<Snell>> pool_;
  std::atomic<size_t> returned_{0};
};

// Datagrams inside a version-3 stream, each one chunk. A datagram whose
// packet would not fit one chunk is refused with "udp packet too large".
std::shared_ptr<common::net::PacketConn> PacketConn(std::shared_ptr<Snell> conn);

// One client packet: 1, the destination (IPv4: 0 4 a b c d port; IPv6: 0 6
// ... port; name: n name port), the payload.
Result<std::vector<uint8_t>> EncodePacket(const common::net::Address& to,
                                          std::span<const uint8_t> payload);
// A server packet: 4 or 6, the address, the port, the payload (a view into
// packet).
struct DecodedPacket {
  common::net::Address from;
  std::span<const uint8_t> payload;
};
Result<DecodedPacket> DecodePacket(std::span<const uint8_t> packet);

}  // namespace tarvok::transport::snell
