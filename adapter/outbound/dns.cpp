#include "adapter/outbound/dns.h"

#include <atomic>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "common/net/wrappers.h"
#include "common/pool/pool.h"
#include "component/resolver/relay.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::adapter::outbound {

namespace net = common::net;
using lib::runtime::ErrClosed;

const Error& ErrDnsQueryTooLong() {
  static const Error& e = *new Error(Error::Sentinel("DNS query too long"));
  return e;
}

const Error& ErrDnsQueriesInFlight() {
  static const Error& e = *new Error(Error::Sentinel("too many DNS queries in flight"));
  return e;
}

namespace {

// What a flow's answering tasks and its connection share. The tasks hold it,
// not the connection, so a connection that goes away cancels them and they
// end on their own.
struct FlowState {
  FlowState() {
    auto [c, cancel_fn] = lib::runtime::WithCancel(Context::Background());
    ctx = std::move(c);
    cancel = std::move(cancel_fn);
  }

  Context ctx;
  lib::runtime::CancelFunc cancel;
  // One answer waits here until it is read; the others wait in their tasks.
  lib::runtime::Channel<net::packet::LentPacket> response{1};
  // Queries written and not yet read or given up.
  std::atomic<size_t> in_flight{0};
};

// Answers one query and offers the answer to the reader. Every wait is under
// the query's time-out, so a reader that stops reading cannot hold answers
// (and their buffers) longer than that.
boost::asio::awaitable<void> AnswerPacket(std::shared_ptr<FlowState> state, std::vector<uint8_t> query,
                                          net::Address to) {
  auto [ctx, cancel] = lib::runtime::WithTimeout(state->ctx, kDnsPacketTimeout);
  std::vector<uint8_t> room;
  room.reserve(kDnsPacketSize);
  auto relay = component::resolver::RelayDnsPacket(ctx, std::move(query), std::move(room));
  auto answer = co_await std::move(relay);
  if (answer && !ctx.Err()) {
    auto storage = common::pool::Get(static_cast<int64_t>(kDnsPacketSize));
    const size_t n = std::min(answer->size(), storage.span().size());
    std::memcpy(storage.span().data(), answer->data(), n);
    // A packet the channel does not take is destroyed here, which gives its
    // buffer back.
    auto send = state->response.Send(net::packet::LentPacket(std::move(storage), n, std::move(to)), ctx);
    (void)co_await std::move(send);
  }
  cancel();
  state->in_flight.fetch_sub(1, std::memory_order_relaxed);
}

class DnsPacketConn final : public net::packet::EnhancePacketConn {
 public:
  explicit DnsPacketConn(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)), state_(std::make_shared<FlowState>()) {}
  ~DnsPacketConn() override { state_->cancel(); }

  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    if (state_->ctx.Err()) co_return Fail(ErrClosed());
    // A query we cannot take must not look sent: the client would wait for an
    // answer that never comes.
    if (b.size() > kDnsPacketSize) co_return Fail(ErrDnsQueryTooLong());
    if (state_->in_flight.fetch_add(1, std::memory_order_relaxed) >= kDnsPacketsInFlight) {
      state_->in_flight.fetch_sub(1, std::memory_order_relaxed);
      co_return Fail(ErrDnsQueriesInFlight());
    }
    // Our own copy: the caller may reuse its bytes at once.
    std::vector<uint8_t> query(b.size());
    std::memcpy(query.data(), b.data(), b.size());
    lib::runtime::Spawn(ex_, AnswerPacket(state_, std::move(query), std::move(to)));
    co_return b.size();
  }

  boost::asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto next = Next();
    auto p = co_await std::move(next);
    if (!p) co_return Fail(p.error());
    // What does not fit is lost, as with any datagram socket.
    const size_t n = std::min(buf.size(), p->Data().size());
    std::memcpy(buf.data(), p->Data().data(), n);
    co_return net::PacketInfo{n, p->From()};
  }

  boost::asio::awaitable<Result<net::packet::LentPacket>> WaitReadFrom() override {
    auto next = Next();
    co_return co_await std::move(next);
  }

  Status Close() override {
    state_->cancel();
    return {};
  }
  net::Address LocalAddr() const override {
    return net::Address::IP("udp", lib::netip::MustParseAddr("127.0.0.1"), 53);
  }
  // The outbound wrapper emulates deadlines for connections without a socket.
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return ex_; }

 private:
  boost::asio::awaitable<Result<net::packet::LentPacket>> Next() {
    if (state_->ctx.Err()) co_return Fail(ErrClosed());
    auto receive = state_->response.Receive(state_->ctx);
    auto p = co_await std::move(receive);
    if (!p) co_return Fail(ErrClosed());
    co_return std::move(*p);
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<FlowState> state_;
};

// A free function, not the outbound's: a flow may outlive its outbound.
boost::asio::awaitable<Status> DnsResolveUDP(Context, std::shared_ptr<constant::Metadata> m) {
  if (!m->DstIP.IsValid()) m->DstIP = lib::netip::MustParseAddr("127.0.0.2");
  co_return Status{};
}

boost::asio::awaitable<void> ServeStream(std::shared_ptr<net::Conn> conn) {
  auto relay = component::resolver::RelayDnsConn(Context::Background(), conn, std::chrono::nanoseconds(0));
  (void)co_await std::move(relay);
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Dns::DialContext(
    Context, std::shared_ptr<constant::Metadata>) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [ours, theirs] = net::Pipe(ex);
  lib::runtime::Spawn(ex, ServeStream(std::move(ours)));
  co_return NewConn(std::move(theirs), *this);
}

boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Dns::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  std::string source = m->SrcIP.IsValid()
                           ? lib::netip::AddrPort(m->SrcIP.Unmap(), m->SrcPort).String()
                           : m->SourceAddress();
  log::Debugln("[DNS] hijack udp:{} from {}", m->RemoteAddress(), source);
  auto resolve = ResolveUDP(ctx, m);
  (void)co_await std::move(resolve);
  auto ex = co_await boost::asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<DnsPacketConn>(ex), *this, &DnsResolveUDP);
}

boost::asio::awaitable<Status> Dns::ResolveUDP(Context ctx, std::shared_ptr<constant::Metadata> m) {
  return DnsResolveUDP(std::move(ctx), std::move(m));
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  BaseOption o;
  o.Name = option.Name;
  o.Type = constant::AdapterType::kDns;
  o.UDP = true;
  o.TFO = option.Basic.TFO;
  o.MPTCP = option.Basic.MPTCP;
  o.Interface = option.Basic.Interface;
  o.RoutingMark = option.Basic.RoutingMark;
  o.Prefer = constant::NewDNSPrefer(option.Basic.IPVersion);
  return std::make_shared<Dns>(std::move(o));
}

}  // namespace tarvok::adapter::outbound
