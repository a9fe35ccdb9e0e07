/*
 * Turns the IP packets read from a TUN device into connections, UDP packets and pings for a
 * Handler, and writes the answers back as packets. ReadLoop feeds HandlePacket, which joins
 * fragments and then splits by protocol: TCP goes to the TcpPath, UDP to the handler together with
 * a UdpWriter, echo requests to a PingConn or straight to an answer. The flow tables have no lock
 * because they are used on the executor's thread; Output and UdpPeers are reached from other
 * threads and lock themselves. SweepLoop drops idle state, and Close ends the tasks.
 */
#include "component/tun/stack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/address.h"
#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "component/tun/stack_internal.h"
#include "lib/netstack/reassembly.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::tun {

namespace detail {

Status Output::WriteOne(std::span<const uint8_t> packet) {
  for (;;) {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) return {};
    // A signal interrupted the write before the packet was taken, so the same packet is tried
    // again.
    if (errno == EINTR) continue;
    // A full device queue drops the packet, as a congested link would.
    return lib::runtime::Fail(lib::runtime::Error::FromErrno(errno));
  }
}

Status Output::Write(std::span<const uint8_t> packet) {
  // Writers share the lock and may run in parallel. It is held across the write so that Close,
  // which needs it exclusively, cannot return while a write is still using the descriptor.
  std::shared_lock lock(mu_);
  if (closed_) return lib::runtime::Fail(lib::runtime::ErrClosed());
  if (packet.size() <= mtu_) return WriteOne(packet);
  // The fragments of one packet share an id taken from the counter, which lets the receiver tell
  // them from those of another packet.
  auto parts = lib::netstack::FragmentIP(packet, mtu_, next_id_.fetch_add(1));
  if (parts.empty()) return lib::runtime::Fail("packet does not fit the MTU");
  for (const auto& p : parts) {
    // Stops at the first failure: the receiver cannot rebuild the packet without this fragment, so
    // sending the rest would be wasted.
    if (auto s = WriteOne(p); !s) return s;
  }
  return {};
}

void Output::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace ns = lib::netstack;
using detail::Output;
using lib::netip::Addr;
using lib::runtime::Fail;
using Clock = std::chrono::steady_clock;

AddrPort Unmapped(const AddrPort& a) { return AddrPort(a.Addr().Unmap(), a.Port()); }

// The remote endpoints one client endpoint has sent to, for the
// endpoint-dependent filter. Written by the stack's task, read by reply
// writers on any thread.
class UdpPeers {
 public:
  void Sent(const AddrPort& remote, Clock::time_point now) {
    std::lock_guard lock(mu_);
    // Sending again to a known remote renews its time, so an active pair does not expire.
    sent_[Unmapped(remote)] = now;
  }
  bool Allows(const AddrPort& remote, std::chrono::nanoseconds timeout) const {
    std::lock_guard lock(mu_);
    auto it = sent_.find(Unmapped(remote));
    return it != sent_.end() && Clock::now() - it->second <= timeout;
  }
  // Forgets endpoints not sent to for longer than timeout; true when none
  // is left.
  bool Expire(Clock::time_point now, std::chrono::nanoseconds timeout) {
    std::lock_guard lock(mu_);
    std::erase_if(sent_, [&](const auto& e) { return now - e.second > timeout; });
    return sent_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::map<AddrPort, Clock::time_point> sent_;
};

// Replies go out as UDP packets from the address the client sent to.
class UdpWriter final : public PacketWriter {
 public:
  // peers null: replies from anywhere pass.
  UdpWriter(std::shared_ptr<Output> out, AddrPort client, std::shared_ptr<UdpPeers> peers,
            std::chrono::nanoseconds timeout)
      : out_(std::move(out)), client_(std::move(client)), peers_(std::move(peers)), timeout_(timeout) {}
  Status WritePacket(std::span<const std::byte> data, const AddrPort& from) override {
    // An IPv4 sender seen through a dual-stack socket appears as ::ffff:a.b.c.d and has to be
    // unmapped for an IPv4 client, or the family check below would reject it.
    AddrPort src(from.Addr().Is4In6() && client_.Addr().Is4() ? from.Addr().Unmap() : from.Addr(), from.Port());
    if (src.Addr().Is4() != client_.Addr().Is4()) return Fail("reply address family differs from the client's");
    // Filtered like a NAT that has no mapping for the sender: dropped
    // without an error, the flow goes on.
    if (peers_ && !peers_->Allows(src, timeout_)) return {};
    auto packet = ns::BuildUDP(src, client_,
                               std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    return out_->Write(packet);
  }
  // Sized for the IPv6 header, the larger of the two, so it also covers IPv4 clients.
  size_t FrontHeadroom() const override { return ns::kIPv6HeaderSize + ns::kUDPHeaderSize; }

 private:
  std::shared_ptr<Output> out_;
  AddrPort client_;
  std::shared_ptr<UdpPeers> peers_;
  std::chrono::nanoseconds timeout_;
};

// Sends TCP connections to the loopback addresses back to the client's own
// address; everything else goes to the inbound.
class LoopbackHandler final : public Handler {
 public:
  LoopbackHandler(std::shared_ptr<Handler> inner, std::vector<Addr> loopback)
      : inner_(std::move(inner)), loopback_(std::move(loopback)) {
    // Unmapped once here, so NewConnection can compare against an unmapped destination directly.
    for (auto& a : loopback_) a = a.Unmap();
  }

  asio::awaitable<void> NewConnection(std::shared_ptr<common::net::Conn> conn, AddrPort source,
                                      AddrPort destination) override {
    const Addr dst = destination.Addr().Unmap();
    if (std::find(loopback_.begin(), loopback_.end(), dst) == loopback_.end()) {
      auto served = inner_->NewConnection(std::move(conn), source, destination);
      co_await std::move(served);
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto target = common::net::Address::IP("tcp", AddrPort(source.Addr().Unmap(), destination.Port()));
    auto dialing = common::net::DialTCP(ex, target);
    auto local = co_await std::move(dialing);
    if (!local) {
      (void)conn->Close();
      co_return;
    }
    auto relay = common::net::Relay(conn, *local);
    co_await std::move(relay);
  }
  void NewPacket(std::vector<uint8_t> payload, AddrPort source, AddrPort destination,
                 std::shared_ptr<PacketWriter> writer) override {
    inner_->NewPacket(std::move(payload), std::move(source), std::move(destination), std::move(writer));
  }
  Result<std::shared_ptr<PingConn>> PrepareConnection(std::string_view network, const AddrPort& source,
                                                      const AddrPort& destination) override {
    return inner_->PrepareConnection(network, source, destination);
  }

 private:
  std::shared_ptr<Handler> inner_;
  std::vector<Addr> loopback_;
};

// One client's echo session, keyed by source, destination and echo id. last is the time of the
// latest request; replies do not renew it.
struct PingFlow {
  std::shared_ptr<PingConn> conn;  // null: answered here
  Clock::time_point last;
};

class PacketStack final : public Stack, public std::enable_shared_from_this<PacketStack> {
 public:
  PacketStack(std::string kind, StackOptions options) : kind_(std::move(kind)), options_(std::move(options)) {}
  ~PacketStack() override { (void)Close(); }

  Status Start() override {
    // The stack works on its own duplicate, so closing it leaves the device's descriptor open. The
    // minimum of 3 keeps it clear of the standard streams.
    int fd = ::fcntl(options_.device->Fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return Fail(lib::runtime::Error::FromErrno(errno));
    // The caller's own worker when it is one, so that running on the
    // stack's executor never waits for the calling thread itself.
    if (auto current = lib::runtime::CurrentExecutor()) {
      ex_ = *current;
      owner_ = std::this_thread::get_id();
    } else {
      ex_ = lib::runtime::Runtime::Default().Next();
      std::promise<std::thread::id> id;
      auto got = id.get_future();
      // Only a task running on the executor can tell which thread serves it. It refers to a local
      // of this frame, so Start has to wait for the answer.
      asio::post(ex_, [&id] { id.set_value(std::this_thread::get_id()); });
      owner_ = got.get();
    }
    // From here fd_ owns the descriptor, and Close uses a non-null fd_ as the sign that there is
    // something to shut down.
    fd_ = std::make_unique<asio::posix::stream_descriptor>(ex_, fd);
    ctx_.ex = ex_;
    ctx_.output = std::make_shared<Output>(fd, options_.device->MTU());
    ctx_.handler = options_.handler;
    if (!options_.loopback_address.empty()) {
      ctx_.handler = std::make_shared<LoopbackHandler>(options_.handler, options_.loopback_address);
    }
    ctx_.inet4_address = options_.inet4_address;
    ctx_.inet6_address = options_.inet6_address;
    // Both "system" and "mixed" take the system path here.
    tcp_ = kind_ == "gvisor" ? detail::NewUserTcp(ctx_) : detail::NewSystemTcp(ctx_);
    if (!tcp_) return Fail("the gvisor stack is not available in this build");
    // On the calling thread: its sockets belong to the caller's network
    // namespace. Nothing runs on the executor for the path yet.
    if (auto started = tcp_->Start(); !started) return started;
    sweeper_ = std::make_unique<asio::steady_timer>(ex_);
    // Each task holds a shared_ptr, so the object outlives its loops. This needs the stack to be
    // owned by a shared_ptr already, which NewStack arranges.
    auto self = shared_from_this();
    lib::runtime::Spawn(ex_, ReadLoop(self));
    lib::runtime::Spawn(ex_, SweepLoop(self));
    return {};
  }

  Status Close() override {
    // Runs once; later calls return at once. A null fd_ means Start did not get as far as the
    // descriptor.
    if (closed_.exchange(true) || !fd_) return {};
    // Must precede closing fd_: reply writers on other threads use the same descriptor number,
    // which the system may hand to an unrelated file once it is free.
    ctx_.output->Close();
    (void)RunOnExecutor([this]() -> Status {
      // Start may have failed before tcp_ or sweeper_ was set, hence the null checks here and
      // below.
      if (tcp_) tcp_->Close();
      for (auto& [key, flow] : pings_) {
        // Fails the pending Receive of the flow's RelayReplies task, which then ends and lets go
        // of the stack.
        if (flow.conn) flow.conn->Close();
      }
      pings_.clear();
      boost::system::error_code ec;
      if (sweeper_) sweeper_->cancel();
      fd_->cancel(ec);
      fd_->close(ec);
      return {};
    });
    return {};
  }

 private:
  // Runs fn on the stack's executor and waits for it; the caller must not be
  // a task of that executor unless it runs on its thread.
  Status RunOnExecutor(std::function<Status()> fn) {
    // Posting from the executor's own thread and then waiting would deadlock, because the posted
    // task could not run until this call returned.
    if (std::this_thread::get_id() == owner_) return fn();
    std::promise<Status> done;
    auto result = done.get_future();
    // Capturing by reference is possible because result.get() keeps fn and done in place until the
    // task has set the value.
    asio::post(ex_, [&] { done.set_value(fn()); });
    return result.get();
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<PacketStack> self) {
    std::vector<uint8_t> buf(65536);
    while (!self->closed_.load()) {
      ssize_t n = ::read(self->fd_->native_handle(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Other read errors end the loop: the device is gone or the descriptor unusable, and
        // retrying would spin.
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;
        auto readable = self->fd_->async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(readable);
        // Reached when Close cancels the wait.
        if (ec) co_return;
        continue;
      }
      self->HandlePacket(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), true);
    }
  }

  static asio::awaitable<void> SweepLoop(std::shared_ptr<PacketStack> self) {
    while (!self->closed_.load()) {
      // Timeouts are checked at this interval, so idle state can outlast its limit by about five
      // seconds: with a 30 second icmp_timeout a ping flow goes after 30 to 35 seconds.
      self->sweeper_->expires_after(std::chrono::seconds(5));
      auto tick = self->sweeper_->async_wait(asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(tick);
      if (ec || self->closed_.load()) co_return;
      const auto now = Clock::now();
      // Runs on the same executor as HandlePacket and does not suspend between here and the end of
      // the pass, so the tables cannot change under the iteration.
      self->tcp_->Sweep(now);
      self->reassembler_.Expire(now.time_since_epoch());
      std::erase_if(self->udp_peers_, [&](auto& e) { return e.second->Expire(now, self->options_.udp_timeout); });
      for (auto it = self->pings_.begin(); it != self->pings_.end();) {
        if (now - it->second.last > self->options_.icmp_timeout) {
          // Closing comes before erasing because the flow's reply task holds its own reference to
          // the connection and would otherwise keep waiting on it.
          if (it->second.conn) it->second.conn->Close();
          it = self->pings_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // bytes is borrowed from the read buffer or the reassembled packet and is good until this call
  // returns. may_reassemble is false for a rebuilt packet, so one that still claims to be a
  // fragment is dropped instead of recursing again.
  void HandlePacket(std::span<const uint8_t> bytes, bool may_reassemble) {
    auto ip = ns::ParseIP(bytes);
    if (!ip) return;
    if (ip->fragment) {
      if (!may_reassemble) return;
      auto whole = reassembler_.Add(*ip, Clock::now().time_since_epoch());
      if (whole) HandlePacket(*whole, false);
      return;
    }
    switch (ip->protocol) {
      case ns::kProtoTCP:
        // ReadLoop reuses its buffer for the next packet, so the TCP path gets a copy of its own.
        tcp_->Input(std::vector<uint8_t>(bytes.begin(), bytes.end()), *ip);
        // ip views bytes, not the copy: Input must not keep it.
        return;
      case ns::kProtoUDP:
        HandleUdp(*ip);
        return;
      case ns::kProtoICMP:
      case ns::kProtoICMPv6:
        HandleEcho(*ip);
        return;
      default:
        return;
    }
  }

  void HandleUdp(const ns::IPPacket& ip) {
    auto d = ns::ParseUDP(ip);
    if (!d) return;
    AddrPort src(ip.src, d->src_port);
    AddrPort dst(ip.dst, d->dst_port);
    std::shared_ptr<UdpPeers> peers;
    // With endpoint-independent NAT peers stays null and UdpWriter lets replies from other remotes
    // through.
    if (!options_.endpoint_independent_nat) {
      auto& slot = udp_peers_[src];
      if (!slot) slot = std::make_shared<UdpPeers>();
      // Recorded before the handler sees the packet; otherwise a quick reply from another thread
      // could be filtered out.
      slot->Sent(dst, Clock::now());
      peers = slot;
    }
    auto writer = std::make_shared<UdpWriter>(ctx_.output, src, std::move(peers), options_.udp_timeout);
    // The payload is copied because d views the packet buffer, while the handler may keep the data
    // beyond this call.
    ctx_.handler->NewPacket(std::vector<uint8_t>(d->payload.begin(), d->payload.end()), src, dst,
                            std::move(writer));
  }

  void HandleEcho(const ns::IPPacket& ip) {
    auto echo = ns::ParseEcho(ip);
    // Echo replies sent by the client are ignored; requests are what opens or renews a flow.
    if (!echo || !echo->request) return;
    if (ip.dst.IsMulticast()) return;
    // The id is part of the key because a PingConn carries one id at a time: two ping programs on
    // one host, using ids 7 and 8, get separate connections.
    auto key = std::make_tuple(ip.src, ip.dst, echo->id);
    auto it = pings_.find(key);
    if (it == pings_.end()) {
      // Three outcomes: an error drops the request and stores nothing, a null connection means the
      // stack answers by itself, and a real one relays to the destination. The choice is kept for
      // the life of the flow.
      auto route = options_.handler->PrepareConnection("icmp", AddrPort(ip.src, 0), AddrPort(ip.dst, 0));
      if (!route) return;
      it = pings_.emplace(key, PingFlow{*route, Clock::now()}).first;
      // Started with the flow rather than with each request, so a connection has a single reader.
      if (*route) lib::runtime::Spawn(ex_, RelayReplies(shared_from_this(), *route, ip.src, ip.dst));
    }
    it->second.last = Clock::now();
    if (it->second.conn) {
      (void)it->second.conn->Send(echo->id, echo->seq, echo->data);
      return;
    }
    (void)ctx_.output->Write(ns::BuildEchoReply(ip, *echo));
  }

  static asio::awaitable<void> RelayReplies(std::shared_ptr<PacketStack> self, std::shared_ptr<PingConn> conn,
                                            Addr client, Addr destination) {
    for (;;) {
      auto next = conn->Receive();
      auto reply = co_await std::move(next);
      if (!reply || self->closed_.load()) co_return;
      // The addresses are turned round: the reply appears to come from the destination the client
      // pinged. The false argument marks it as a reply.
      auto packet = ns::BuildEcho(destination, client, false, reply->id, reply->seq, reply->data);
      (void)self->ctx_.output->Write(packet);
    }
  }

  std::string kind_;
  StackOptions options_;
  detail::StackContext ctx_;
  asio::any_io_executor ex_;
  // Set once in Start. RunOnExecutor compares against it to decide between a direct call and
  // posting.
  std::thread::id owner_;  // the thread of ex_
  std::unique_ptr<asio::posix::stream_descriptor> fd_;
  std::unique_ptr<asio::steady_timer> sweeper_;
  std::shared_ptr<detail::TcpPath> tcp_;
  ns::Reassembler reassembler_;
  std::map<std::tuple<Addr, Addr, uint16_t>, PingFlow> pings_;
  std::map<AddrPort, std::shared_ptr<UdpPeers>> udp_peers_;  // by client endpoint
  std::atomic<bool> closed_{false};
};

// Keeps the stack alive for its tasks while its owner holds the handle.
class StackHandle final : public Stack {
 public:
  explicit StackHandle(std::shared_ptr<PacketStack> s) : s_(std::move(s)) {}
  // The tasks hold references to the PacketStack, so dropping s_ alone would not destroy it;
  // closing it here is what makes them finish.
  ~StackHandle() override { (void)s_->Close(); }
  Status Start() override { return s_->Start(); }
  Status Close() override { return s_->Close(); }

 private:
  std::shared_ptr<PacketStack> s_;
};

}  // namespace

Result<std::unique_ptr<Stack>> NewStack(std::string_view kind, StackOptions options) {
  // Checked here because Start treats a kind other than "gvisor" as the system path, so a misspelt
  // name would otherwise be accepted.
  if (kind != "gvisor" && kind != "system" && kind != "mixed") {
    return Fail(lib::runtime::Errorf("unknown stack: {}", kind));
  }
  if (options.device == nullptr || !options.handler) return Fail("tun stack needs a device and a handler");
  // Built with make_shared because Start calls shared_from_this, while the caller gets plain
  // unique ownership through the handle.
  return std::unique_ptr<Stack>(
      new StackHandle(std::make_shared<PacketStack>(std::string(kind), std::move(options))));
}

}  // namespace tarvok::component::tun
