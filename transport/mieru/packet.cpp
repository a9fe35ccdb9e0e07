/*
 * Carries datagrams over a session's byte stream in two layers. PacketOverStream frames each
 * datagram on the way out and cuts the incoming stream back into packets; UDPAssociate sits on top
 * of it and adds or strips the SOCKS5 UDP header, so its callers deal in payloads and addresses.
 * Both keep their receive buffers in members that are in use across a co_await, so each object
 * takes one ReadFrom at a time, whereas WriteTo may be called from several tasks. Closing and
 * deadlines pass straight down to the stream.
 */
#include <cstring>

#include "lib/mieru/mieru.h"
#include "lib/runtime/sync.h"
#include "transport/mieru/mieru.h"

namespace tarvok::transport::mieru {
namespace {

namespace asio = boost::asio;
using common::net::Address;
using common::net::PacketInfo;

class PacketOverStream final : public common::net::PacketConn {
 public:
  explicit PacketOverStream(std::shared_ptr<common::net::Conn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      // The decoder is emptied before the stream is read again: one read may bring several
      // packets, and waiting for more bytes while one is ready could stall the caller.
      auto next = decoder_.Next();
      if (!next) co_return Fail(next.error());
      if (*next) {
        // A packet larger than buf is cut, as with a UDP socket: 1200 bytes read into a 1000-byte
        // buffer report 1000, and the remaining 200 are not returned by the next call.
        const size_t n = std::min(buf.size(), (*next)->size());
        std::memcpy(buf.data(), (*next)->data(), n);
        co_return PacketInfo{n, conn_->RemoteAddr()};
      }
      auto reading = conn_->Read(chunk_);
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      decoder_.Feed(std::span(reinterpret_cast<const uint8_t*>(chunk_.data()), *got));
    }
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address) override {
    std::vector<uint8_t> framed;
    // Framing comes before the lock and the write, so a packet that cannot be framed fails without
    // putting anything on the stream.
    if (Status st = lib::mieru::AppendPacket(
            std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), framed);
        !st) {
      co_return Fail(st.error());
    }
    // Replies come from several tasks at once; one frame at a time.
    auto locking = write_mu_.Lock();
    auto lock = co_await std::move(locking);
    if (!lock) co_return Fail(lock.error());
    auto writing = conn_->Write(std::as_bytes(std::span(framed)));
    auto n = co_await std::move(writing);
    if (!n) co_return Fail(n.error());
    // Reports the caller's datagram size, not n, which also counts the framing.
    co_return buf.size();
  }

  Status Close() override { return conn_->Close(); }
  Address LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  common::net::Endpoint* Upstream() const override { return conn_.get(); }

 private:
  const std::shared_ptr<common::net::Conn> conn_;
  lib::mieru::PacketDecoder decoder_;
  std::vector<std::byte> chunk_ = std::vector<std::byte>(16384);
  // Held across the awaited write. A std::mutex would not do, as the coroutine may resume on a
  // different thread from the one that locked it.
  lib::runtime::AsyncMutex write_mu_;
};

Address ToAddress(const socks5::Addr& a) {
  auto b = a.Bytes();
  if (auto ap = a.UDPAddr(); ap.IsValid()) return Address::IP("udp", ap);
  // Type 3 is a domain: a length byte, the name, then the port in big-endian order. For
  // dns.example:5353 the length is 11 and the port bytes, at 13 and 14, are 0x14 and 0xE9: 20 *
  // 256 + 233 = 5353.
  if (b.size() >= 4 && b[0] == 3) {
    const size_t len = b[1];
    std::string host(reinterpret_cast<const char*>(b.data() + 2), len);
    const auto port = static_cast<uint16_t>(b[2 + len] << 8 | b[3 + len]);
    return Address::Domain("udp", std::move(host), port);
  }
  return {};
}

class UDPAssociate final : public common::net::PacketConn {
 public:
  explicit UDPAssociate(std::shared_ptr<common::net::Conn> conn)
      : inner_(NewPacketOverStream(std::move(conn))) {}

  asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto reading = inner_->ReadFrom(datagram_);
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      auto decoded = socks5::DecodeUDPPacket(
          std::span(reinterpret_cast<const uint8_t*>(datagram_.data()), got->size));
      if (!decoded) continue;  // as a UDP socket drops a datagram it cannot take
      const size_t n = std::min(buf.size(), decoded->payload.size());
      std::memcpy(buf.data(), decoded->payload.data(), n);
      co_return PacketInfo{n, ToAddress(decoded->addr)};
    }
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    // A destination with no SOCKS5 form is refused before anything is written.
    if (addr.Empty()) co_return Fail(Errorf("mieru: bad destination {}", to.String()));
    auto packet = socks5::EncodeUDPPacket(
        addr, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    if (!packet) co_return Fail(packet.error());
    // The destination travels inside the packet's header; the lower layer ignores the address
    // passed here.
    auto writing = inner_->WriteTo(std::as_bytes(std::span(*packet)), to);
    auto n = co_await std::move(writing);
    if (!n) co_return Fail(n.error());
    co_return buf.size();
  }

  Status Close() override { return inner_->Close(); }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  common::net::Endpoint* Upstream() const override { return inner_.get(); }

 private:
  const std::shared_ptr<common::net::PacketConn> inner_;
  // Separate from the caller's buffer because the header arrives with the payload: reading
  // straight into buf would let the header use up room and cut the payload short.
  std::vector<std::byte> datagram_ = std::vector<std::byte>(lib::mieru::kMaxPacket);
};

}  // namespace

std::shared_ptr<common::net::PacketConn> NewPacketOverStream(std::shared_ptr<common::net::Conn> conn) {
  return std::make_shared<PacketOverStream>(std::move(conn));
}

std::shared_ptr<common::net::PacketConn> NewUDPAssociate(std::shared_ptr<common::net::Conn> conn) {
  return std::make_shared<UDPAssociate>(std::move(conn));
}

}  // namespace tarvok::transport::mieru
