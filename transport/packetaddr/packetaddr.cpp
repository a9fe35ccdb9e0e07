/*
 * Lets one packet connection carry datagrams for many addresses by putting an address header in
 * front of each payload. A read takes a whole datagram into an internal buffer, has Decode split
 * off the header, and hands the caller the payload with the decoded address. A write builds the
 * header with AppendHeader and sends the result to the sender remembered from the latest read, so
 * on a connection that uses the target address a read has to come first.
 */
#include "transport/packetaddr/packetaddr.h"

#include <cstring>

namespace tarvok::transport::packetaddr {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// The largest datagram a read takes before it strips the header.
constexpr size_t kMaxDatagram = 65535;

class Conn final : public net::PacketConn {
 public:
  explicit Conn(std::shared_ptr<net::PacketConn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    // Allocated on the first read and kept for later ones. Since all reads share it, only one may
    // be in progress at a time.
    if (rbuf_.size() < kMaxDatagram) rbuf_.resize(kMaxDatagram);
    auto reading = conn_->ReadFrom(rbuf_);
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    peer_ = got->from;
    auto view = std::span<const std::byte>(rbuf_).first(got->size);
    auto decoded = Decode(view);
    if (!decoded) co_return Fail(decoded.error());
    auto payload = view.subspan(decoded->header_size);
    net::PacketInfo info;
    // A payload larger than the caller's buffer is cut and the rest is lost: 1000 bytes read into
    // 600 report a size of 600.
    info.size = std::min(payload.size(), buf.size());
    std::memcpy(buf.data(), payload.data(), info.size);
    info.from = std::move(decoded->address);
    co_return info;
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    std::vector<std::byte> out;
    // 19 is the longest header, IPv6: 1 + 16 + 2. An IPv4 header takes 7.
    out.reserve(19 + b.size());
    // An address that can't be encoded fails here, before anything is sent.
    if (auto st = AppendHeader(out, to); !st) co_return Fail(st.error());
    out.insert(out.end(), b.begin(), b.end());
    auto writing = conn_->WriteTo(out, peer_);
    auto written = co_await std::move(writing);
    if (!written) co_return Fail(written.error());
    // Reports the payload length without the header, so the caller sees the count it passed in.
    co_return b.size();
  }

  Status Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  net::Endpoint* Upstream() const override { return conn_.get(); }

 private:
  std::shared_ptr<net::PacketConn> conn_;
  std::vector<std::byte> rbuf_;
  // Where replies go: the sender of the latest datagram (a stream-backed
  // connection ignores it).
  net::Address peer_;
};

}  // namespace

Result<Decoded> Decode(std::span<const std::byte> bytes) {
  if (bytes.empty()) return Fail("packet address: short datagram");
  const auto family = static_cast<uint8_t>(bytes[0]);
  size_t ip_len = 0;
  if (family == kFamilyIPv4) {
    ip_len = 4;
  } else if (family == kFamilyIPv6) {
    ip_len = 16;
  } else {
    return Fail("packet address: bad family");
  }
  // Checked before any address byte is read: IPv4 needs 7 bytes, IPv6 19. A datagram of exactly
  // that length is valid and has an empty payload.
  if (bytes.size() < 1 + ip_len + 2) return Fail("packet address: short datagram");
  lib::netip::Addr ip;
  if (ip_len == 4) {
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), bytes.data() + 1, 4);
    ip = lib::netip::Addr::From4(a);
  } else {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), bytes.data() + 1, 16);
    ip = lib::netip::Addr::From16(a);
  }
  const auto hi = static_cast<uint8_t>(bytes[1 + ip_len]);
  const auto lo = static_cast<uint8_t>(bytes[2 + ip_len]);
  Decoded d;
  // The port is big-endian: bytes 1 and 187 give 1 * 256 + 187 = 443.
  d.address = net::Address::IP("udp", ip, uint16_t(hi << 8 | lo));
  d.header_size = 1 + ip_len + 2;
  return d;
}

Status AppendHeader(std::vector<std::byte>& out, const net::Address& address) {
  if (!address.IsIP()) return Fail("packet address: not an IP address");
  const auto ip = address.AddrPort().Addr().Unmap();
  if (ip.Is4()) {
    out.push_back(std::byte{kFamilyIPv4});
    for (uint8_t b : ip.As4()) out.push_back(std::byte{b});
  } else {
    out.push_back(std::byte{kFamilyIPv6});
    for (uint8_t b : ip.As16()) out.push_back(std::byte{b});
  }
  out.push_back(std::byte(address.Port() >> 8));
  out.push_back(std::byte(address.Port() & 0xff));
  return Status();
}

std::shared_ptr<net::PacketConn> NewConn(std::shared_ptr<net::PacketConn> conn) {
  return std::make_shared<Conn>(std::move(conn));
}

}  // namespace tarvok::transport::packetaddr
