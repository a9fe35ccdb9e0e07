/*
 * Puts the 2022 codecs on connections. For a stream, the factory makes one StreamSession, gives it
 * to an encoder maker and a decoder maker, and leaves the reading and writing to
 * core::NewCodecConn. For datagrams, the two classes unpack what ReadSealed returns and pack what
 * goes to WriteSealed. The server class also remembers the client session each sender last used,
 * so a packet from an address has to be read before one can be written to it.
 */
#include "transport/shadowsocks/ss2022/conn.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/core/packet_conn.h"

namespace tarvok::transport::shadowsocks::ss2022 {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;

class ClientPacketConn final : public core::SealedPacketConn {
 public:
  ClientPacketConn(std::shared_ptr<net::PacketConn> conn, std::shared_ptr<const Method> method,
                   Clock clock)
      : SealedPacketConn(std::move(conn)), packets_(std::move(method), std::move(clock)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto reading = ReadSealed();
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      // Decrypts in place: plain is a view into got->packet, so got has to stay alive until
      // Deliver has run.
      auto plain = packets_.Unpack(got->packet);
      if (!plain) continue;  // forged, stale or replayed: not the server's
      co_return Deliver(buf, *plain, std::move(got->from));
    }
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    // Pack returns a prefix of this buffer, so it must outlive the awaited write; one buffer per
    // call also keeps concurrent writes apart.
    std::vector<uint8_t> out(core::kMaxPacketSize);
    auto packed = packets_.Pack(out, Plain(b));
    if (!packed) co_return Fail(packed.error());
    auto writing = WriteSealed(*packed, std::move(to), b.size());
    auto sent = co_await std::move(writing);
    co_return sent;
  }

 private:
  ClientPackets packets_;
};

class ServerPacketConn final : public core::SealedPacketConn {
 public:
  // A bound on the senders remembered, as on the sessions themselves.
  static constexpr size_t kMaxSenders = 4096;

  ServerPacketConn(std::shared_ptr<net::PacketConn> conn, std::shared_ptr<const ServerConfig> config)
      : SealedPacketConn(std::move(conn)), packets_(std::move(config), kMaxSenders) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto reading = ReadSealed();
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    auto recv = packets_.Unpack(got->packet);
    // Unlike the client's loop, a packet that does not open ends this read with its error; the
    // caller has to read again for the next one.
    if (!recv) co_return Fail(recv.error());
    {
      std::lock_guard lock(mu_);
      // A new address at the limit empties the whole table: the 4097th sender leaves one entry,
      // and the others cannot be answered until they send again. A known address only has its
      // session replaced.
      if (senders_.size() >= kMaxSenders && !senders_.contains(got->from.String())) senders_.clear();
      senders_[got->from.String()] = recv->client_session;
    }
    co_return Deliver(buf, recv->plaintext, std::move(got->from));
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    uint64_t session = 0;
    {
      std::lock_guard lock(mu_);
      auto it = senders_.find(to.String());
      if (it == senders_.end()) co_return Fail(ErrUnknownIdentity());
      // Copied out under the lock, because a concurrent read may clear the table and the lock must
      // not be held across the co_await below.
      session = it->second;
    }
    std::vector<uint8_t> out(core::kMaxPacketSize);
    auto packed = packets_.Pack(out, session, Plain(b));
    // Also fails when packets_ has dropped the session while senders_ still names it.
    if (!packed) co_return Fail(packed.error());
    auto writing = WriteSealed(*packed, std::move(to), b.size());
    auto sent = co_await std::move(writing);
    co_return sent;
  }

 private:
  ServerPackets packets_;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> senders_;
};

}  // namespace

std::shared_ptr<net::PacketConn> NewServerPacketConn(std::shared_ptr<net::PacketConn> conn,
                                                     std::shared_ptr<const ServerConfig> config) {
  return std::make_shared<ServerPacketConn>(std::move(conn), std::move(config));
}

std::shared_ptr<net::Conn> NewClientConn(std::shared_ptr<net::Conn> conn,
                                         std::shared_ptr<const Method> method,
                                         std::vector<uint8_t> destination, Clock clock) {
  // Shared by both makers, so that the decoder can check the response against the salt of the
  // request the encoder sent.
  auto session = std::make_shared<StreamSession>();
  core::EncoderMaker encoder = [method, destination, clock,
                                session]() -> Result<std::unique_ptr<core::Encoder>> {
    return NewClientEncoder(method, destination, clock, session);
  };
  core::DecoderMaker decoder = [method, clock, session] {
    return NewClientDecoder(method, clock, session);
  };
  return core::NewCodecConn(std::move(conn), std::move(encoder), std::move(decoder));
}

std::shared_ptr<net::Conn> NewServerConn(std::shared_ptr<net::Conn> conn,
                                         std::shared_ptr<const ServerConfig> config) {
  auto session = std::make_shared<StreamSession>();
  // NewServerEncoder fails until the decoder has read the request into session, so a server stream
  // has to be read before it is written.
  core::EncoderMaker encoder = [config, session] { return NewServerEncoder(config, session); };
  core::DecoderMaker decoder = [config, session] { return NewServerDecoder(config, session); };
  return core::NewCodecConn(std::move(conn), std::move(encoder), std::move(decoder));
}

std::shared_ptr<net::PacketConn> NewClientPacketConn(std::shared_ptr<net::PacketConn> conn,
                                                     std::shared_ptr<const Method> method,
                                                     Clock clock) {
  return std::make_shared<ClientPacketConn>(std::move(conn), std::move(method), std::move(clock));
}

}  // namespace tarvok::transport::shadowsocks::ss2022
