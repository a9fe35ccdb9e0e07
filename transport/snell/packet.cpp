// Datagrams inside a version-3 Snell stream.
#include <cstring>

#include "common/net/packet/packet.h"
#include "transport/snell/snell.h"

namespace tarvok::transport::snell {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;

// ReadFrom makes one Read into this much room; the rest of a longer chunk would come out of the
// next Read and be taken for the start of a new packet.
constexpr size_t kReadBuffer = 16 * 1024;

class SnellPacketConn final : public net::PacketConn {
 public:
  explicit SnellPacketConn(std::shared_ptr<Snell> conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    std::vector<uint8_t> packet(kReadBuffer);
    auto reading = conn_->Read(std::as_writable_bytes(std::span(packet)));
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    auto decoded = DecodePacket(std::span(packet).first(*got));
    if (!decoded) co_return Fail(decoded.error());
    // As with a datagram socket, a buffer that is too small loses the rest: a 100-byte payload
    // read into 60 bytes returns 60, and the other 40 go with packet. The copy has to happen here,
    // because payload only points into that local vector.
    const size_t n = std::min(buf.size(), decoded->payload.size());
    std::memcpy(buf.data(), decoded->payload.data(), n);
    co_return net::PacketInfo{n, std::move(decoded->from)};
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    auto packet = EncodePacket(to, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    if (!packet) co_return Fail(packet.error());
    auto writing = conn_->Write(std::as_bytes(std::span(*packet)));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    // The caller is told its own payload size, not the framed one: 5 bytes to an IPv4 address go
    // out as 14 but count as 5.
    co_return buf.size();
  }

  Status Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  net::Endpoint* Upstream() const override { return conn_.get(); }

 private:
  std::shared_ptr<Snell> conn_;
};

}  // namespace

Result<std::vector<uint8_t>> EncodePacket(const net::Address& to, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.push_back(kUDPPacketCommand);
  if (to.IsIP()) {
    const auto ip = to.AddrPort().Addr().Unmap();
    out.push_back(0);
    if (ip.Is4()) {
      out.push_back(4);
      auto b = ip.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      auto b = ip.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else if (to.IsDomain() && !to.Host().empty() && to.Host().size() <= 255) {
    // The length byte shares its place with the 0 that announces an IP address, which is why an
    // empty name is refused; 255 is the most it can hold.
    out.push_back(uint8_t(to.Host().size()));
    out.insert(out.end(), to.Host().begin(), to.Host().end());
  } else {
    return Fail("remote address invalid");
  }
  // High byte first: port 8388 goes out as 0x20 0xC4.
  out.push_back(uint8_t(to.Port() >> 8));
  out.push_back(uint8_t(to.Port()));
  // The server reads each chunk as one datagram: a packet cut over two
  // chunks would arrive as two broken ones.
  if (out.size() + payload.size() > shadowsocks::core::kMaxChunkPayload) {
    return Fail("udp packet too large");
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<DecodedPacket> DecodePacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return Fail("insufficient UDP length");
  size_t addr_len = 0;
  if (packet[0] == 4) {
    addr_len = 4;
  } else if (packet[0] == 6) {
    addr_len = 16;
  } else {
    return Fail("ip version invalid");
  }
  // Has to come before the subspans and index accesses below, which do not report a short packet
  // themselves. An IPv4 packet needs at least 7 bytes and an IPv6 one 19; at exactly that size the
  // payload is empty.
  if (packet.size() < 1 + addr_len + 2) return Fail("insufficient UDP length");
  auto ip = lib::netip::Addr::FromSlice(packet.subspan(1, addr_len));
  if (!ip) return Fail("remote address invalid");
  const uint16_t port = uint16_t((packet[1 + addr_len] << 8) | packet[2 + addr_len]);
  DecodedPacket out;
  out.from = net::Address::IP("udp", *ip, port);
  out.payload = packet.subspan(3 + addr_len);
  return out;
}

std::shared_ptr<net::PacketConn> PacketConn(std::shared_ptr<Snell> conn) {
  return net::packet::NewThreadSafePacketConn(std::make_shared<SnellPacketConn>(std::move(conn)));
}

}  // namespace tarvok::transport::snell
