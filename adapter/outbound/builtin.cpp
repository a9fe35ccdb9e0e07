/*
 * Connects traffic straight to its target, or swallows it. Direct first asks its loopback detector
 * about the metadata, then dials or opens a UDP socket, and passes the result back through the
 * same detector. Reject opens no socket: it hands out stub connections whose reads end with EOF,
 * at once or after a delay. A packet connection needs DstIP settled first, so both types resolve
 * before creating one and also give it a free function for resolving. The functions at the end
 * only fix names, types and options for these two classes.
 */
#include "adapter/outbound/builtin.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "common/net/errors.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"

namespace tarvok::adapter::outbound {

namespace net = common::net;
namespace dialer = component::dialer;
namespace resolver = component::resolver;
using lib::runtime::ErrEOF;

namespace {

// Marks UDP as supported for each built-in entry. Fields not set here stay as BaseOption leaves
// them.
BaseOption BuiltinOption(std::string name, constant::AdapterType tp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.UDP = true;
  return o;
}

// What a Reject outbound hands out instead of a connection.
class NopConn final : public net::Conn {
 public:
  // An empty drop lets reads end at once; a value sends them through the timer in Hold.
  NopConn(boost::asio::any_io_executor ex, std::optional<std::chrono::nanoseconds> drop)
      : ex_(std::move(ex)), drop_(drop) {}

  // The relay reads through here: REJECT-DROP holds the read, so the client
  // sees nothing for a while instead of a refusal it could retry at once.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    auto hold = Hold();
    co_await std::move(hold);
    co_return Fail(ErrEOF());
  }
  // Writes fail at once even when drop_ is set; only reads are held.
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte>) override {
    co_return Fail(ErrEOF());
  }
  boost::asio::awaitable<Status> ReadBuffer(common::buf::Buffer*) override {
    auto hold = Hold();
    co_await std::move(hold);
    co_return Fail(ErrEOF());
  }
  boost::asio::awaitable<Status> WriteBuffer(common::buf::Buffer) override { co_return Fail(ErrEOF()); }
  Status Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return ex_; }

 private:
  // Waits once per call, so each read starts its own full delay: with 60 seconds, two reads in a
  // row take about 120.
  boost::asio::awaitable<void> Hold() {
    if (!drop_) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    timer.expires_after(*drop_);
    // as_tuple returns the timer's error as a value instead of throwing it. The value is
    // discarded, so a wait that is cut short ends like a full one and the read still reports EOF.
    auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)co_await std::move(wait);
  }

  boost::asio::any_io_executor ex_;
  std::optional<std::chrono::nanoseconds> drop_;
};

// The UDP stub takes no delay, so REJECT and REJECT-DROP behave alike for datagrams.
class NopPacketConn final : public net::PacketConn {
 public:
  explicit NopPacketConn(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  boost::asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(ErrEOF());
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b,
                                                  net::Address) override {
    // Reporting the full size makes a discarded datagram look sent: a 1200-byte packet returns
    // 1200.
    co_return b.size();
  }
  Status Close() override { return {}; }
  net::Address LocalAddr() const override {
    return net::Address::IP("udp", lib::netip::Addr::IPv4Unspecified(), 0);
  }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
};

}  // namespace

namespace {

// The packet connections keep these, not their outbound: a flow may outlive
// the configuration whose outbound opened it.
boost::asio::awaitable<Status> DirectResolveUDP(Context ctx,
                                                std::shared_ptr<constant::Metadata> m) {
  // Loaded once, so the resolver compared below is also the one that does the lookup, even if
  // another is installed meanwhile.
  auto direct = resolver::DirectHostResolver.Load();
  // When an address is already set, a host name is looked up again only if the direct-host
  // resolver is a different object from the default one. Without a host name nothing is looked up
  // and DstIP stays as it was.
  if (!m->Host.empty() && (!m->DstIP.IsValid() || direct != resolver::DefaultResolver.Load())) {
    auto resolving = resolver::ResolveIPWithResolver(std::move(ctx), m->Host, direct);
    auto ip = co_await std::move(resolving);
    if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
    // Written into the shared metadata, which is how ListenPacketContext gets the address after
    // awaiting this.
    m->DstIP = *ip;
  }
  co_return Status{};
}

// Has no failing path, which lets Reject::ListenPacketContext discard the status.
boost::asio::awaitable<Status> RejectResolveUDP(Context, std::shared_ptr<constant::Metadata> m) {
  if (!m->DstIP.IsValid()) m->DstIP = lib::netip::Addr::IPv4Unspecified();
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Direct::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  // Runs before the dial, so looping traffic opens no further socket.
  if (auto st = loop_back_->CheckConn(*m); !st) co_return Fail(st.error());
  auto opts = DialOptions();
  // Read at each dial, so a newly installed resolver applies from the next connection on.
  opts.push_back(dialer::WithResolver(resolver::DirectHostResolver.Load()));
  auto dialing = dialer::DialContext(std::move(ctx), "tcp", m->RemoteAddress(), std::move(opts));
  auto c = co_await std::move(dialing);
  if (!c) co_return Fail(c.error());
  // The inner call ties the connection to this outbound; the outer one passes it through the
  // detector that made the check above.
  co_return loop_back_->NewConn(NewConn(std::move(*c), *this));
}

boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Direct::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  if (auto st = loop_back_->CheckPacketConn(*m); !st) co_return Fail(st.error());
  // ctx is copied here because the listen below still needs it; only the last use moves it.
  auto resolving = ResolveUDP(ctx, m);
  if (auto s = co_await std::move(resolving); !s) co_return Fail(s.error());
  auto d = dialer::NewDialer(DialOptions());
  // Has to follow the resolve step, since the target is built from DstIP. Unmap turns an
  // IPv4-mapped IPv6 address into plain IPv4.
  auto listening = d.ListenPacket(std::move(ctx), "udp", "",
                            lib::netip::AddrPort(m->DstIP.Unmap(), m->DstPort));
  auto pc = co_await std::move(listening);
  if (!pc) co_return Fail(pc.error());
  auto out = NewPacketConn(std::move(*pc), *this, &DirectResolveUDP);
  co_return loop_back_->NewPacketConn(std::move(out));
}

boost::asio::awaitable<Status> Direct::ResolveUDP(Context ctx,
                                                  std::shared_ptr<constant::Metadata> m) {
  // Not a coroutine itself: it returns the free function's awaitable, which holds no reference to
  // this Direct.
  return DirectResolveUDP(std::move(ctx), std::move(m));
}

boost::asio::awaitable<Status> Reject::ResolveUDP(Context ctx,
                                                  std::shared_ptr<constant::Metadata> m) {
  return RejectResolveUDP(std::move(ctx), std::move(m));
}

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Reject::DialContext(
    Context, std::shared_ptr<constant::Metadata>) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<std::chrono::nanoseconds> drop;
  // Copied by value, so the connection does not read the delay from this Reject later.
  if (drop_) drop = drop_delay_;
  co_return NewConn(std::make_shared<NopConn>(ex, drop), *this);
}

boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Reject::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  // Awaited for its effect on m, whose DstIP is valid afterwards.
  auto resolving = ResolveUDP(ctx, m);
  (void)co_await std::move(resolving);
  auto ex = co_await boost::asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<NopPacketConn>(ex), *this, &RejectResolveUDP);
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(BuiltinOption("DIRECT", constant::AdapterType::kDirect));
}
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(BuiltinOption("COMPATIBLE", constant::AdapterType::kCompatible));
}
std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(BuiltinOption("REJECT", constant::AdapterType::kReject), false);
}
std::shared_ptr<Reject> NewRejectDrop() {
  // Leaves drop_delay at its default, kDropDelay, so each read is held for 60 seconds.
  return std::make_shared<Reject>(
      BuiltinOption("REJECT-DROP", constant::AdapterType::kRejectDrop), true);
}
// Built on Reject, so a connection opened here ends just as with REJECT; only the name and type
// tell them apart.
std::shared_ptr<Reject> NewPass() {
  return std::make_shared<Reject>(BuiltinOption("PASS", constant::AdapterType::kPass), false);
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  BaseOption o;
  o.Name = option.Name;
  o.Type = constant::AdapterType::kDirect;
  o.UDP = true;
  o.TFO = option.Basic.TFO;
  o.MPTCP = option.Basic.MPTCP;
  o.Interface = option.Basic.Interface;
  o.RoutingMark = option.Basic.RoutingMark;
  o.Prefer = constant::NewDNSPrefer(option.Basic.IPVersion);
  return std::make_shared<Direct>(std::move(o));
}

// drop is fixed to false, so a configured entry ends its reads at once.
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  BaseOption o;
  o.Name = option.Name;
  o.Type = constant::AdapterType::kReject;
  o.UDP = true;
  return std::make_shared<Reject>(std::move(o), false);
}

}  // namespace tarvok::adapter::outbound
