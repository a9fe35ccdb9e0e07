#include <cstring>

#include "common/net/packet/packet.h"
#include "lib/netip/netip.h"
#include "listener/mieru/mieru.h"
#include "transport/socks5/addr.h"

namespace tarvok::listener::mieru {
namespace {

namespace asio = boost::asio;
namespace socks5 = transport::socks5;

// One datagram of a UDP association, its payload in the buffer lent by the
// read; replies travel back over the same stream.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<common::net::PacketConn> pc, common::net::Address addr,
         common::net::packet::LentPacket lent, std::span<const std::byte> payload)
      : pc_(std::move(pc)), addr_(std::move(addr)), lent_(std::move(lent)), payload_(payload) {}

  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    lent_.Put();
    payload_ = {};
  }
  common::net::Address LocalAddr() const override { return addr_; }
  common::net::Address InAddr() const override { return pc_->LocalAddr(); }

  asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                            common::net::Address from) override {
    auto datagram = socks5::EncodeUDPPacket(
        socks5::ParseAddrToSocksAddr(from),
        std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!datagram) co_return Fail(datagram.error());
    auto writing = pc_->WriteTo(std::as_bytes(std::span(*datagram)), addr_);
    auto n = co_await std::move(writing);
    if (!n) co_return Fail(n.error());
    co_return data.size();
  }

 private:
  const std::shared_ptr<common::net::PacketConn> pc_;
  const common::net::Address addr_;
  common::net::packet::LentPacket lent_;
  std::span<const std::byte> payload_;
};

// Only a datagram too large for the read's buffer leaves the stream where
// it was; every other read error means the stream is gone or out of step,
// and reading on would spin.
bool Retryable(const Error& err) { return Is(err, common::net::packet::ErrPacketTooLarge()); }

}  // namespace

std::shared_ptr<constant::Metadata> RequestToMetadata(const Request& request) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = request.Command == transport::mieru::kCommandUDPAssociate ? constant::NetWork::kUDP
                                                                         : constant::NetWork::kTCP;
  m->DstPort = request.Port;
  if (!request.FQDN.empty()) {
    m->Host = request.FQDN;
  } else if (auto ip = lib::netip::Addr::FromSlice(request.IP)) {
    m->DstIP = *ip;
  }
  m->Type = constant::Type::kMIERU;
  return m;
}

asio::awaitable<void> Handle(std::shared_ptr<common::net::Conn> conn,
                             std::shared_ptr<constant::Tunnel> tunnel, Request request,
                             adapter::inbound::Additions additions) {
  const auto reply = transport::mieru::SuccessReply();
  auto replying = conn->Write(std::as_bytes(std::span(reply)));
  auto replied = co_await std::move(replying);
  if (!replied) {
    (void)conn->Close();
    co_return;
  }
  if (request.Command != transport::mieru::kCommandUDPAssociate) {
    auto m = RequestToMetadata(request);
    adapter::inbound::Additions all{adapter::inbound::WithSrcAddr(conn->RemoteAddr()),
                                    adapter::inbound::WithInAddr(conn->LocalAddr())};
    all.insert(all.end(), additions.begin(), additions.end());
    adapter::inbound::ApplyAdditions(*m, all);
    auto handing = tunnel->HandleTCPConn(std::move(conn), std::move(m));
    co_await std::move(handing);
    co_return;
  }
  auto pc = common::net::packet::NewEnhancePacketConn(transport::mieru::NewPacketOverStream(conn));
  for (;;) {
    auto waiting = pc->WaitReadFrom();
    auto lent = co_await std::move(waiting);
    if (!lent) {
      if (Retryable(lent.error())) continue;
      break;
    }
    auto bytes = lent->Data();
    auto decoded = socks5::DecodeUDPPacket(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!decoded) break;  // the lent buffer goes back with `lent`
    const auto target = decoded->addr.Bytes();
    const auto payload = std::as_bytes(decoded->payload);
    common::net::Address from = lent->From();
    auto packet = std::make_shared<Packet>(pc, from, std::move(*lent), payload);
    auto [p, m] = adapter::inbound::NewPacket(target, packet, constant::Type::kMIERU, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
  (void)conn->Close();
}

}  // namespace tarvok::listener::mieru
