/*
 * Sorts what the TUN stack hands over into separate paths. A TCP connection or datagram whose
 * destination passes ShouldHijackDns goes to the resolver's DNS relay, other traffic goes to the
 * shared handler tagged "tun", and an ICMP flow gets a ping socket or a null result. Each hijacked
 * datagram is answered by a spawned coroutine: NewPacket takes a slot for the client and
 * RelayDnsPacket gives it back, so the two must stay paired. The slot map behind the mutex is the
 * only state here that changes after construction.
 */
#include "listener/sing_tun/handler.h"

#include <algorithm>
#include <cstring>

#include "common/net/rawconn.h"
#include "component/dialer/bind.h"
#include "component/resolver/relay.h"
#include "component/resolver/resolver.h"
#include "lib/dns/message.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::listener::sing_tun {

namespace {

using common::net::Address;
using lib::runtime::Fail;

constexpr auto kDnsReadTimeout = std::chrono::seconds(10);
constexpr auto kDnsExchangeTimeout = std::chrono::seconds(5);
constexpr size_t kDnsAnswerCap = 2048;

// The stack's reply path as the shared handler's packet writer.
class WriterAdapter final : public sing::PacketWriter {
 public:
  explicit WriterAdapter(std::shared_ptr<component::tun::PacketWriter> w) : w_(std::move(w)) {}
  boost::asio::awaitable<Result<size_t>> WritePacket(std::span<const std::byte> data,
                                                     Address source) override {
    // The stack writes raw IP packets, so a reply source that is still a domain name cannot be
    // expressed and is refused.
    if (!source.IsIP()) co_return Fail("tun: reply source is not an IP address");
    auto st = w_->WritePacket(data, source.AddrPort());
    if (!st) co_return Fail(st.error());
    // The stack's writer reports only success or failure, so a success is counted as the whole
    // datagram.
    co_return data.size();
  }

 private:
  std::shared_ptr<component::tun::PacketWriter> w_;
};

// A ping socket as the dialer's socket controls see it.
class FdRawConn final : public common::net::RawConn {
 public:
  explicit FdRawConn(int fd) : fd_(fd) {}
  Status Control(const std::function<void(int fd)>& fn) override {
    fn(fd_);
    return {};
  }

 private:
  // Borrowed: the adapter neither opens nor closes it, so it must not outlive the ping socket call
  // it is built in.
  int fd_;
};

sing::ProtocolMetadata Md(const char* network, const AddrPort& source, const AddrPort& destination) {
  return {"tun", Address::IP(network, source), Address::IP(network, destination)};
}

}  // namespace

// A query that does not parse gets the minimum message size. Otherwise the smaller of the client's
// limit and the cap wins: 4096 announced gives 2048, 1232 announced gives 1232.
size_t HijackAnswerLimit(std::span<const uint8_t> query) {
  auto m = lib::dns::Message::Parse(query);
  if (!m) return lib::dns::kMinMessageSize;
  return std::min(lib::dns::UdpSizeLimit(*m), kDnsAnswerCap);
}

ListenerHandler::ListenerHandler(std::shared_ptr<sing::ListenerHandler> shared, std::vector<AddrPort> dns_adds,
                                 bool disable_icmp_forwarding)
    : shared_(std::move(shared)), dns_adds_(std::move(dns_adds)), disable_icmp_forwarding_(disable_icmp_forwarding) {}

bool ListenerHandler::ShouldHijackDns(const AddrPort& destination) const {
  const auto ip = destination.Addr().Unmap();
  if (ip.IsLoopback() && destination.Port() == 53) return true;
  for (const auto& entry : dns_adds_) {
    if (entry.Addr().Unmap() == ip && entry.Port() == destination.Port()) return true;
    if (entry.Addr().IsUnspecified() && destination.Port() == 53) return true;
  }
  return false;
}

boost::asio::awaitable<void> ListenerHandler::NewConnection(std::shared_ptr<common::net::Conn> conn,
                                                            AddrPort source, AddrPort destination) {
  if (ShouldHijackDns(destination)) {
    log::Debugln("[DNS] hijack tcp:{}", destination.String());
    auto relay = component::resolver::RelayDnsConn(Context(), conn, kDnsReadTimeout);
    auto served = co_await std::move(relay);
    if (!served) shared_->NewError(Context(), served.error());
    co_return;
  }
  auto handled = shared_->NewConnection(Context(), conn, Md("tcp", source, destination));
  auto st = co_await std::move(handled);
  if (!st) shared_->NewError(Context(), st.error());
}

// The key is address and port together, so two sockets of one host have separate budgets. A
// refused call leaves the count at 64 and must not be followed by a release.
bool ListenerHandler::TakeRelaySlot(const AddrPort& source) {
  std::lock_guard lock(mu_);
  size_t& n = relays_[source];
  if (n >= kMaxDnsRelaysPerFlow) return false;
  ++n;
  return true;
}

void ListenerHandler::ReleaseRelaySlot(const AddrPort& source) {
  std::lock_guard lock(mu_);
  auto it = relays_.find(source);
  // Erasing at zero keeps the map down to clients with queries in flight instead of growing with
  // each source port seen.
  if (it != relays_.end() && --it->second == 0) relays_.erase(it);
}

void ListenerHandler::NewPacket(std::vector<uint8_t> payload, AddrPort source, AddrPort destination,
                                std::shared_ptr<component::tun::PacketWriter> writer) {
  if (ShouldHijackDns(destination)) {
    log::Debugln("[DNS] hijack udp:{} from {}", destination.String(), source.String());
    if (!TakeRelaySlot(source)) {
      log::Debugln("[DNS] hijack udp:{} from {}: {} queries in flight, query dropped", destination.String(),
                   source.String(), kMaxDnsRelaysPerFlow);
      return;
    }
    // The coroutine outlives this call, so it gets shared_from_this to keep the handler and its
    // slot map alive. That requires the handler to be owned by a shared_ptr.
    lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(),
                        RelayDnsPacket(shared_from_this(), std::move(payload), source, destination,
                                       std::move(writer)));
    return;
  }
  // Room for the stack's headers is kept on both sides of the payload: 100 bytes with headrooms of
  // 20 and 10 make a 130-byte buffer with the data at offset 20. The header must be reserved
  // before the write.
  auto buffer = common::buf::Buffer::New(payload.size() + writer->FrontHeadroom() + writer->RearHeadroom());
  buffer.ReserveHeader(writer->FrontHeadroom());
  (void)buffer.Write(std::as_bytes(std::span(payload)));
  // One adapter is made per datagram, and each call of the lambda hands out that same object.
  auto reply = std::make_shared<WriterAdapter>(writer);
  shared_->NewPacket(Context(), std::move(buffer), Md("udp", source, destination),
                     [reply] { return std::shared_ptr<sing::PacketWriter>(reply); });
}

// The reply is written with the queried destination as its source, so the client sees the answer
// come from the address it asked.
boost::asio::awaitable<void> ListenerHandler::RelayDnsPacket(std::shared_ptr<ListenerHandler> self,
                                                             std::vector<uint8_t> query, AddrPort source,
                                                             AddrPort destination,
                                                             std::shared_ptr<component::tun::PacketWriter> writer) {
  auto [ctx, cancel] = WithTimeout(Context(), kDnsExchangeTimeout);
  // Must be read before the next statement moves the query away.
  const size_t limit = HijackAnswerLimit(query);
  auto relay = component::resolver::RelayDnsPacketLimited(ctx, std::move(query), {}, limit);
  auto answer = co_await std::move(relay);
  cancel();
  // Released ahead of the failure return below, so a query that timed out or did not unpack gives
  // its slot back too.
  self->ReleaseRelaySlot(source);
  // A query that does not unpack gets no answer, as the resolver would give.
  if (!answer) co_return;
  (void)writer->WritePacket(std::as_bytes(std::span(*answer)), destination);
}

Result<std::shared_ptr<component::tun::PingConn>> ListenerHandler::PrepareConnection(std::string_view network,
                                                                                     const AddrPort& source,
                                                                                     const AddrPort& destination) {
  // A null pointer inside a successful result means that no ping socket is used; an error means
  // that opening one failed.
  if (network != "icmp") return std::shared_ptr<component::tun::PingConn>();
  const auto dst = destination.Addr().Unmap();
  if (disable_icmp_forwarding_ || component::resolver::IsFakeIP(dst)) {
    log::Infoln("[ICMP] {} {} --> {} using fake ping echo", network, source.Addr().String(), dst.String());
    return std::shared_ptr<component::tun::PingConn>();
  }
  log::Infoln("[ICMP] {} {} --> {} using DIRECT", network, source.Addr().String(), dst.String());
  auto control = component::dialer::ICMPControl(dst);
  // The callback captures the control and the address by copy, so it does not depend on this
  // frame's locals.
  auto conn = component::tun::NewPingConn(
      lib::runtime::Runtime::Default().Next(), dst, [control, dst](int fd) -> Status {
        FdRawConn raw(fd);
        return control(Context(), dst.Is4() ? "ip4:icmp" : "ip6:ipv6-icmp", dst.String(), raw);
      });
  if (!conn) {
    log::Warnln("[ICMP] failed to connect to {}", dst.String());
    return Fail(conn.error());
  }
  log::Debugln("[ICMP] success connect to {}", dst.String());
  return *conn;
}

}  // namespace tarvok::listener::sing_tun
