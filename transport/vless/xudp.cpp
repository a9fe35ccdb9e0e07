/*
 * Carries UDP datagrams over one stream, with the frame format of lib::vmess::mux. A write
 * converts the target address, has the datagram encoded and sends the frame in a single stream
 * write. A read takes packets from an XudpReader, feeding it chunks of the stream until one is
 * complete, and converts the packet's source back to an engine address.
 */
#include "transport/vless/xudp.h"

#include <cstring>

#include "common/net/wrapper.h"
#include "common/pool/pool.h"

namespace tarvok::transport::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace mux = lib::vmess::mux;
using lib::mux::session::SocksAddr;

SocksAddr ToSocks(const net::Address& a) {
  if (a.IsDomain()) return SocksAddr::Domain(a.Host(), a.Port());
  SocksAddr s;
  lib::netip::Addr ip = a.AddrPort().Addr().Unmap();
  if (ip.Is4()) {
    s.type = SocksAddr::kIPv4;
    auto b = ip.As4();
    std::memcpy(s.ip.data(), b.data(), 4);
  } else {
    s.type = SocksAddr::kIPv6;
    s.ip = ip.As16();
  }
  s.port = a.Port();
  return s;
}

net::Address FromSocks(const SocksAddr& s) {
  switch (s.type) {
    case SocksAddr::kIPv4:
      return net::Address::IP("udp", lib::netip::Addr::From4({s.ip[0], s.ip[1], s.ip[2], s.ip[3]}), s.port);
    case SocksAddr::kIPv6:
      return net::Address::IP("udp", lib::netip::Addr::From16(s.ip).Unmap(), s.port);
    default:
      return net::Address::Domain("udp", s.host, s.port);
  }
}

class XudpPacketConn final : public net::StreamPacketBase<net::packet::EnhancePacketConn> {
 public:
  XudpPacketConn(std::shared_ptr<net::Conn> stream, net::Address first, mux::GlobalID id)
      : StreamPacketBase(std::move(stream)), reader_(ToSocks(first)), id_(id) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto next = Next();
    auto packet = co_await std::move(next);
    if (!packet) co_return Fail(packet.error());
    // A datagram longer than buf is cut to fit and the rest dropped: 4 bytes read into a buffer of
    // 3 report a size of 3.
    size_t n = std::min(buf.size(), packet->payload.size());
    if (n > 0) std::memcpy(buf.data(), packet->payload.data(), n);
    co_return net::PacketInfo{n, FromSocks(packet->source)};
  }

  asio::awaitable<Result<net::packet::LentPacket>> WaitReadFrom() override {
    auto next = Next();
    auto packet = co_await std::move(next);
    if (!packet) co_return Fail(packet.error());
    // The packet is local to this coroutine, so its payload is copied into pooled storage that
    // moves into the returned LentPacket.
    common::pool::Bytes storage = common::pool::Get(static_cast<int64_t>(packet->payload.size()));
    if (!packet->payload.empty()) {
      std::memcpy(storage.span().data(), packet->payload.data(), packet->payload.size());
    }
    co_return net::packet::LentPacket(std::move(storage), packet->payload.size(), FromSocks(packet->source));
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    if (!to.IsIP() && !to.IsDomain()) co_return Fail("address is invalid");
    auto frame = mux::EncodeXudpPacket(
        first_write_, id_, ToSocks(to),
        std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    if (!frame) co_return Fail(frame.error());
    auto writing = stream_->Write(std::as_bytes(std::span(*frame)));
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return Fail(wrote.error());
    // Cleared only after a successful write, so a failed first attempt leaves the next one encoded
    // as first. The flag is read before the await and cleared after it, so calls to WriteTo must
    // follow one another.
    first_write_ = false;
    // Reports the datagram's size, not that of the longer frame.
    co_return buf.size();
  }

 private:
  // Asks the reader before touching the stream, because one chunk may hold several packets and
  // waiting for more input would hold back those already here. An empty result without an error
  // means that more bytes are needed.
  asio::awaitable<Result<mux::XudpPacket>> Next() {
    for (;;) {
      auto packet = reader_.Next();
      if (!packet) co_return Fail(packet.error());
      if (*packet) co_return std::move(**packet);
      auto reading = stream_->Read(std::as_writable_bytes(std::span(chunk_)));
      auto n = co_await std::move(reading);
      if (!n) co_return Fail(n.error());
      reader_.Feed(std::span(chunk_).first(*n));
    }
  }

  mux::XudpReader reader_;
  const mux::GlobalID id_;
  // Bounds one read of the stream, not a packet: a frame that spans chunks is completed over
  // several rounds of Next.
  std::array<uint8_t, 16384> chunk_{};
  bool first_write_ = true;  // the writer's
};

}  // namespace

std::shared_ptr<net::packet::EnhancePacketConn> NewXudpPacketConn(std::shared_ptr<net::Conn> stream,
                                                                  net::Address first,
                                                                  mux::GlobalID global_id) {
  return std::make_shared<XudpPacketConn>(std::move(stream), std::move(first), global_id);
}

}  // namespace tarvok::transport::vless
