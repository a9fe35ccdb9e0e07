#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "common/net/accept_wake.h"
#include "common/net/errors.h"
#include "lib/netip/asio.h"
#include "common/net/socket.h"
#include "common/net/socket_internal.h"
#include "common/net/tcp.h"
#include "common/net/tcp_listen.h"

namespace tarvok::common::net {

namespace asio = boost::asio;
using boost::system::error_code;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrClosed;
using lib::runtime::ErrEOF;
using lib::runtime::ErrTimeout;

namespace detail {

void SocketCore::CloseCore() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  asio::dispatch(ex_, [self = shared_from_this()] {
    Disarm(self->read_);
    Disarm(self->write_);
    std::lock_guard lock(self->fd_mu_);
    self->socket_closed_ = true;
    self->CloseSocket();
  });
}

Status SocketCore::Control(const std::function<void(int fd)>& fn) {
  std::lock_guard lock(fd_mu_);
  if (socket_closed_ || closed()) return Fail(ErrClosed());
  fn(Descriptor());
  return {};
}

void SocketCore::WhileOpen(const std::function<void(int fd)>& fn) {
  std::lock_guard lock(fd_mu_);
  if (!socket_closed_) fn(Descriptor());
}

bool SocketCore::MayRunAtOnce(IoDirection& dir) {
  if (closed() || dir.current) return false;
  if (++dir.at_once > kAtOnceInARow) {
    dir.at_once = 0;
    return false;
  }
  return !DeadlinePassed(dir);
}

void SocketCore::SetDirectionDeadline(IoDirection& dir, Deadline t) {
  dir.deadline.store(t.time_since_epoch().count(), std::memory_order_release);
  asio::dispatch(ex_, [self = shared_from_this(), &dir] { self->Rearm(dir); });
}

void SocketCore::Arm(IoDirection& dir, const std::shared_ptr<IoOp>& op, Deadline::rep dl) {
  dir.armed = true;
  if (!dir.timer) dir.timer = std::make_unique<asio::steady_timer>(ex_);
  dir.timer->expires_at(Deadline(Deadline::duration(dl)));
  dir.timer->async_wait([self = shared_from_this(), &dir, op](error_code ec) {
    if (ec || dir.current != op) return;
    op->timed_out = true;
    dir.signal.emit(asio::cancellation_type::terminal);
  });
}

void SocketCore::Rearm(IoDirection& dir) {
  if (!dir.current) return;
  auto dl = dir.deadline.load(std::memory_order_acquire);
  if (dl == 0) {
    Disarm(dir);
  } else if (Deadline(Deadline::duration(dl)) <= DeadlineClock::now()) {
    dir.current->timed_out = true;
    dir.signal.emit(asio::cancellation_type::terminal);
  } else {
    Arm(dir, dir.current, dl);
  }
}

void SocketCore::Disarm(IoDirection& dir) {
  if (!dir.armed) return;
  dir.armed = false;
  dir.timer->cancel();
}

IoEnd SocketCore::EndOf(const IoOp& op, const error_code& ec) const {
  if (ec == asio::error::operation_aborted) {
    if (closed()) return IoEnd::kClosed;
    if (op.timed_out) return IoEnd::kTimeout;
    if (op.canceled) return IoEnd::kCanceled;
    return IoEnd::kClosed;
  }
  if (ec == asio::error::bad_descriptor && closed()) return IoEnd::kClosed;
  return IoEnd::kDone;
}

namespace {

Error CauseOf(const IoResult& r) {
  switch (r.end) {
    case IoEnd::kTimeout:
      return ErrTimeout();
    case IoEnd::kClosed:
      return ErrClosed();
    case IoEnd::kCanceled:
      return ErrCanceled();
    case IoEnd::kDone:
      break;
  }
  return Error::FromCode(r.ec);
}

}  // namespace

TcpConn::TcpConn(asio::ip::tcp::socket socket)
    : SocketCore(socket.get_executor()), socket_(std::move(socket)) {
  Prepare();
  error_code ec;
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = FromEndpoint("tcp", ep).AddrPort();
}

TcpConn::TcpConn(asio::ip::tcp::socket socket, lib::netip::AddrPort peer)
    : SocketCore(socket.get_executor()), socket_(std::move(socket)) {
  Prepare();
  remote_ = peer.Addr().Is4In6() ? lib::netip::AddrPort(peer.Addr().Unmap(), peer.Port()) : peer;
}

TcpConn::TcpConn(asio::ip::tcp::socket socket, AcceptedOn on)
    : SocketCore(socket.get_executor()), socket_(std::move(socket)), local_(on.local) {
  Prepare(false);
  error_code ec;
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = FromEndpoint("tcp", ep).AddrPort();
}

void TcpConn::Prepare(bool read_local) {
  error_code ec;
  // splice(2) needs the descriptor itself non-blocking; Asio copes with it.
  // A socket Asio already made non-blocking (its connect did) needs no
  // second call.
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!read_local) return;
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = FromEndpoint("tcp", ep).AddrPort();
}

Error TcpConn::ReadError(const IoResult& r) const {
  if (r.end == IoEnd::kDone && r.ec == asio::error::eof) return ErrEOF();
  return OpError("read", "tcp", LocalAddr(), RemoteAddr(), CauseOf(r));
}

Error TcpConn::WriteError(const IoResult& r) const {
  return OpError("write", "tcp", LocalAddr(), RemoteAddr(), CauseOf(r));
}

IoResult TcpConn::ReceiveNow(std::span<std::byte> buf) {
  IoResult r;
  ssize_t k;
  do {
    k = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  } while (k < 0 && errno == EINTR);
  if (k > 0) {
    r.n = size_t(k);
  } else if (k == 0) {
    r.ec = asio::error::eof;
  } else {
    r.ec = SysError(errno).ec;
  }
  return r;
}

IoResult TcpConn::SendNow(std::span<const std::byte> buf) {
  IoResult r;
  while (r.n < buf.size()) {
    const ssize_t k = ::send(socket_.native_handle(), buf.data() + r.n, buf.size() - r.n,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k > 0) {
      r.n += size_t(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else {
      r.ec = k < 0 ? SysError(errno).ec : error_code(asio::error::would_block);
      break;
    }
  }
  return r;
}

// The socket operations below await Run with the initiation lambda inline,
// against the engine's rule of naming an awaited operation first: g++ 12's
// double destruction of co_await temporaries (lib/runtime/
// co_await_temporary_test.cpp) cannot harm these captures, which are all
// trivially destructible (this, spans, pointers, endpoints), while the
// named form makes the frames larger and costs the relay an allocation per
// proxied connection (listener/mixed/alloc_test.cpp). Captures that own
// anything must not appear here.
asio::awaitable<Result<size_t>> TcpConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  // Only right after a wait reported input: a read that finds none here
  // pays a second receive below. The hint is read on the executor's thread
  // only, where it is written.
  if (IoDirection& dir = read_direction(); OnOwnThread() && dir.input_hint && MayRunAtOnce(dir)) {
    dir.input_hint = false;
    IoResult now = ReceiveNow(buf);
    if (!now.ec) {
      // A full buffer leaves more behind, likely enough.
      dir.input_hint = now.n == buf.size();
      co_return now.n;
    }
    if (now.ec != asio::error::would_block) co_return Fail(ReadError(now));
  }
  auto running = Run(read_direction(), [this, buf](auto slot, auto done) {
    socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                            asio::bind_cancellation_slot(slot, std::move(done)));
  });
  auto r = co_await std::move(running);
  if (r.end == IoEnd::kDone && !r.ec) {
    if (r.n == buf.size()) NoteInput();
    co_return r.n;
  }
  co_return Fail(ReadError(r));
}

asio::awaitable<Result<size_t>> TcpConn::Write(std::span<const std::byte> buf) {
  // Most writes fit the socket's buffer; the rest goes through the reactor.
  size_t sent = 0;
  if (!buf.empty() && OnOwnThread() && MayRunAtOnce(write_direction())) {
    IoResult now = SendNow(buf);
    if (!now.ec) co_return now.n;
    if (now.ec != asio::error::would_block) co_return Fail(WriteError(now));
    sent = now.n;
  }
  auto rest = buf.subspan(sent);
  auto running = Run(write_direction(), [this, rest](auto slot, auto done) {
    asio::async_write(socket_, asio::buffer(rest.data(), rest.size()),
                      asio::bind_cancellation_slot(slot, std::move(done)));
  });
  auto r = co_await std::move(running);
  if (r.end == IoEnd::kDone && !r.ec) co_return sent + r.n;
  co_return Fail(WriteError(r));
}

asio::awaitable<IoResult> TcpConn::WaitReadable() {
  return Run(read_direction(), [this](auto slot, auto done) {
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       asio::bind_cancellation_slot(
                           slot, [done = std::move(done)](error_code ec) mutable {
                             done(ec, 0);
                           }));
  });
}

asio::awaitable<Status> TcpConn::WaitRead() {
  // Bytes that came while nothing waited are not missed: the reactor re-arms
  // the descriptor when a wait is queued, which reports input already there.
  auto readable = WaitReadable();
  auto r = co_await std::move(readable);
  if (r.end == IoEnd::kDone && !r.ec) {
    NoteInput();
    co_return Status{};
  }
  co_return Fail(ReadError(r));
}

bool TcpConn::InputAtHand() {
  if (closed()) return true;
  error_code ec;
  const size_t queued = socket_.available(ec);
  if (!ec && queued > 0) NoteInput();
  // A failing check leaves it to the Read to report what is wrong.
  return ec || queued > 0;
}

void TcpConn::NoteInput() {
  // The hint is the executor's alone, like the rest of a direction.
  if (OnOwnThread()) read_direction().input_hint = true;
}

asio::awaitable<IoResult> TcpConn::WaitWritable() {
  return Run(write_direction(), [this](auto slot, auto done) {
    socket_.async_wait(asio::ip::tcp::socket::wait_write,
                       asio::bind_cancellation_slot(
                           slot, [done = std::move(done)](error_code ec) mutable {
                             done(ec, 0);
                           }));
  });
}

Status TcpConn::Close() {
  CloseCore();
  return {};
}

Status TcpConn::CloseWrite() {
  if (closed()) return Fail(OpError("close", "tcp", LocalAddr(), RemoteAddr(), ErrClosed()));
  auto self = std::static_pointer_cast<TcpConn>(shared_from_this());
  asio::dispatch(executor(), [self] {
    if (self->closed()) return;
    error_code ec;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  });
  return {};
}

Status TcpConn::SetReadDeadline(Deadline t) {
  SetDirectionDeadline(read_direction(), t);
  return {};
}

Status TcpConn::SetWriteDeadline(Deadline t) {
  SetDirectionDeadline(write_direction(), t);
  return {};
}

void TcpConn::CloseSocket() {
  error_code ec;
  socket_.close(ec);
}

namespace {

class UdpConn final : public PacketConn, public SocketCore {
 public:
  explicit UdpConn(asio::ip::udp::socket socket)
      : SocketCore(socket.get_executor()), socket_(std::move(socket)) {
    error_code ec;
    if (auto ep = socket_.local_endpoint(ec); !ec) local_ = FromEndpoint("udp", ep);
  }

  asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    // The sender lands in this frame, which outlives the operation.
    asio::ip::udp::endpoint from;
    auto* from_ptr = &from;
    auto running = Run(read_direction(), [this, buf, from_ptr](auto slot, auto done) {
      socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), *from_ptr,
                                 asio::bind_cancellation_slot(slot, std::move(done)));
    });
    auto r = co_await std::move(running);
    if (r.end == IoEnd::kDone && !r.ec) co_return PacketInfo{r.n, FromEndpoint("udp", from)};
    co_return Fail(OpError("read", "udp", local_, {}, CauseOf(r)));
  }

  bool CanWaitDatagram() const override { return true; }
  asio::awaitable<Status> WaitDatagram() override {
    // A peek at one byte, not a bare readiness wait: it also finds a
    // datagram that arrived before the wait began.
    asio::ip::udp::endpoint from;
    auto* from_ptr = &from;
    auto* byte_ptr = &peek_byte_;
    auto running = Run(read_direction(), [this, from_ptr, byte_ptr](auto slot, auto done) {
      socket_.async_receive_from(asio::buffer(byte_ptr, 1), *from_ptr, asio::socket_base::message_peek,
                                 asio::bind_cancellation_slot(slot, std::move(done)));
    });
    auto r = co_await std::move(running);
    if (r.end == IoEnd::kDone && !r.ec) co_return Status{};
    co_return Fail(OpError("read", "udp", local_, {}, CauseOf(r)));
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override {
    auto ip = ToIPAddress(to);
    if (!ip) co_return Fail(OpError("write", "udp", local_, to, ip.error()));
    asio::ip::udp::endpoint ep(*ip, to.Port());
    if (ep.address().is_v4() && local_.AddrPort().Addr().Is6()) {
      // A dual-stack socket reaches IPv4 peers through mapped addresses.
      ep = asio::ip::udp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), to.Port());
    }
    auto running = Run(write_direction(), [this, buf, ep](auto slot, auto done) {
      socket_.async_send_to(asio::buffer(buf.data(), buf.size()), ep,
                            asio::bind_cancellation_slot(slot, std::move(done)));
    });
    auto r = co_await std::move(running);
    if (r.end == IoEnd::kDone && !r.ec) co_return r.n;
    co_return Fail(OpError("write", "udp", local_, to, CauseOf(r)));
  }

  Status Close() override {
    const bool release = release_port_ && !closed();
    // Control refuses from here on, so nothing is sent from the stand-in
    // below.
    CloseCore();
    if (release) {
      // The descriptor closes on the socket's worker, perhaps only after this
      // returns, yet a listening socket's port must be free at once (a
      // changed inbound binds it again right away). An unbound socket takes
      // over the descriptor number, which drops the bound one now and leaves
      // the worker a harmless descriptor to close.
      WhileOpen([this](int fd) {
        const int family = local_.AddrPort().Addr().Is6() ? AF_INET6 : AF_INET;
        const int blank = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (blank < 0) return;
        (void)::dup3(blank, fd, O_CLOEXEC);
        ::close(blank);
      });
    }
    return {};
  }
  // For sockets bound to a port of their own (listeners).
  void ReleasePortOnClose() { release_port_ = true; }
  Address LocalAddr() const override { return local_; }
  Status SetReadDeadline(Deadline t) override {
    SetDirectionDeadline(read_direction(), t);
    return {};
  }
  Status SetWriteDeadline(Deadline t) override {
    SetDirectionDeadline(write_direction(), t);
    return {};
  }
  asio::any_io_executor Executor() const override { return executor(); }

 protected:
  void CloseSocket() override {
    error_code ec;
    socket_.close(ec);
  }
  int Descriptor() override { return socket_.native_handle(); }

 private:
  asio::ip::udp::socket socket_;
  Address local_;
  bool release_port_ = false;
  char peek_byte_ = 0;
};

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  explicit TcpListener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
    error_code ec;
    if (auto ep = acceptor_.local_endpoint(ec); !ec) {
      addr_ = FromEndpoint("tcp", ep);
      if (!ep.address().is_unspecified()) bound_ = addr_.AddrPort();
    }
  }

  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept() override {
    return Accept(acceptor_.get_executor());
  }

  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept(asio::any_io_executor ex) override {
    auto self = shared_from_this();
    if (closed_.load()) co_return Fail(OpError("accept", "tcp", {}, addr_, ErrClosed()));
    // The acceptor is touched on its own executor only, so a Close from
    // another worker cannot race with a pending accept.
    auto init = [self, ex](auto handler) {
      auto caller_ex = asio::get_associated_executor(handler, self->acceptor_.get_executor());
      // The caller's cancellation cancels the accept, on the acceptor's own
      // executor; the slot is cleared on the caller's before it resumes.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([self](asio::cancellation_type_t) {
          asio::dispatch(self->acceptor_.get_executor(), [self] {
            error_code ec;
            self->acceptor_.cancel(ec);
          });
        });
      }
      asio::dispatch(self->acceptor_.get_executor(), [self, ex, caller_ex, slot,
                                                      handler = std::move(handler)]() mutable {
        self->acceptor_.async_accept(
            ex, [self, caller_ex, slot, handler = std::move(handler)](
                    error_code ec, asio::ip::tcp::socket s) mutable {
              // Back to the end of the line of waiting workers, so the next
              // connection wakes another idle one: connections spread over
              // the workers instead of piling up on the first.
              if (!ec && self->wakes_one_.load(std::memory_order_relaxed)) {
                (void)WakeOneWaiter(self->acceptor_);
              }
              asio::dispatch(caller_ex, [ec, slot, s = std::move(s),
                                         handler = std::move(handler)]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)(ec, std::move(s));
              });
            });
      });
    };
    constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
    // Named, not a temporary inside the co_await: g++ 12 destroys a lambda
    // temporary of a co_await expression twice.
    auto accept = asio::async_initiate<decltype(kToken), void(error_code, asio::ip::tcp::socket)>(
        std::move(init), kToken);
    auto result = co_await std::move(accept);
    error_code ec = std::get<0>(result);
    asio::ip::tcp::socket socket = std::move(std::get<1>(result));
    if (ec) {
      Error cause = closed_.load() ? ErrClosed() : Error::FromCode(ec);  // aborted: ErrCanceled
      co_return Fail(OpError("accept", "tcp", {}, addr_, cause));
    }
    if (bound_.IsValid()) {
      co_return std::shared_ptr<Conn>(std::make_shared<TcpConn>(std::move(socket), TcpConn::AcceptedOn{bound_}));
    }
    co_return NewTCPConn(std::move(socket));
  }

  Address Addr() const override { return addr_; }

  Status Close() override {
    std::vector<std::weak_ptr<TcpListener>> shares;
    {
      std::lock_guard lock(shares_mu_);
      if (closed_.exchange(true)) return {};
      shares.swap(shares_);
      // The descriptor itself closes on the acceptor's worker, perhaps only
      // after this returns; the port must be free at once (a changed inbound
      // listens on it again right away), so the socket leaves the listening
      // state here. The shares are duplicates of this one socket.
      (void)::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    }
    asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->acceptor_.close(ec);
    });
    for (auto& weak : shares) {
      if (auto share = weak.lock()) (void)share->Close();
    }
    return {};
  }

  // A duplicate of the listening descriptor, registered with ex's reactor.
  std::shared_ptr<Listener> Share(asio::any_io_executor ex) override {
    std::lock_guard lock(shares_mu_);
    // Close takes the lock before it closes the descriptor, so it is open.
    if (closed_.load()) return nullptr;
    error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (ec) return nullptr;
    int fd = ::fcntl(acceptor_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    asio::ip::tcp::acceptor dup(ex);
    dup.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    // Every share and the socket itself wake one worker per connection, not
    // all of them. The lock keeps the socket open (Close takes it first).
    const bool share_wakes_one = WakeOneWaiter(dup);
    if (!wakes_one_.load(std::memory_order_relaxed)) {
      wakes_one_.store(WakeOneWaiter(acceptor_), std::memory_order_relaxed);
    }
    auto share = std::make_shared<TcpListener>(std::move(dup));
    share->wakes_one_.store(share_wakes_one, std::memory_order_relaxed);
    std::erase_if(shares_, [](const auto& w) { return w.expired(); });
    shares_.push_back(share);
    return share;
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> closed_{false};
  Address addr_;
  // addr_ as every accepted socket's local end; invalid for a wildcard.
  lib::netip::AddrPort bound_;
  std::mutex shares_mu_;
  std::vector<std::weak_ptr<TcpListener>> shares_;
  // acceptor_ is registered to wake one waiting worker; set under shares_mu_
  // (or before the share is handed out), read on the acceptor's executor.
  std::atomic<bool> wakes_one_{false};
};

}  // namespace
}  // namespace detail

std::shared_ptr<Conn> NewTCPConn(asio::ip::tcp::socket socket) {
  return std::make_shared<detail::TcpConn>(std::move(socket));
}

std::shared_ptr<Conn> NewTCPConn(asio::ip::tcp::socket socket, lib::netip::AddrPort peer) {
  return std::make_shared<detail::TcpConn>(std::move(socket), peer);
}

std::shared_ptr<PacketConn> NewUDPConn(asio::ip::udp::socket socket) {
  return std::make_shared<detail::UdpConn>(std::move(socket));
}

namespace {

// Peers of dual-stack sockets show up IPv4-mapped; the engine reports them
// as the IPv4 addresses they are.
Address FromIPPort(std::string network, const asio::ip::address& ip, uint16_t port) {
  auto addr = lib::netip::FromAsio(ip);
  if (addr.Is4In6()) addr = addr.Unmap();
  return Address::IP(std::move(network), std::move(addr), port);
}

}  // namespace

Address FromEndpoint(std::string network, const asio::ip::tcp::endpoint& ep) {
  return FromIPPort(std::move(network), ep.address(), ep.port());
}

Address FromEndpoint(std::string network, const asio::ip::udp::endpoint& ep) {
  return FromIPPort(std::move(network), ep.address(), ep.port());
}

Result<asio::ip::address> ToIPAddress(const Address& addr) {
  if (!addr.IsIP()) return Fail("not an IP address: " + addr.String());
  return lib::netip::ToAsio(addr.AddrPort().Addr());
}

asio::awaitable<Result<std::shared_ptr<Conn>>> DialTCP(asio::any_io_executor ex, Address addr) {
  auto ip = ToIPAddress(addr);
  if (!ip) co_return Fail(OpError("dial", addr.Network(), {}, addr, ip.error()));
  asio::ip::tcp::socket socket(ex);
  auto connecting = socket.async_connect(asio::ip::tcp::endpoint(*ip, addr.Port()),
                                         asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(connecting);
  if (ec) co_return Fail(OpError("dial", addr.Network(), {}, addr, Error::FromCode(ec)));
  co_return NewTCPConn(std::move(socket), addr.AddrPort());
}

Result<std::shared_ptr<Listener>> ListenTCP(asio::any_io_executor ex, Address addr) {
  return ListenTCP(std::move(ex), std::move(addr), ListenTCPOptions{});
}

Result<std::shared_ptr<Listener>> ListenTCP(asio::any_io_executor ex, Address addr,
                                            ListenTCPOptions opts) {
  auto ip = ToIPAddress(addr);
  if (!ip) return Fail(OpError("listen", addr.Network(), {}, addr, ip.error()));
  asio::ip::tcp::endpoint ep(*ip, addr.Port());
  asio::ip::tcp::acceptor acceptor(ex);
  error_code ec;
#if defined(__linux__)
  if (opts.multipath) {
    // Kernels without Multipath TCP refuse the protocol; the listener is
    // then a plain TCP one.
    constexpr int kIPProtoMPTCP = 262;
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, kIPProtoMPTCP);
    if (fd >= 0) {
      acceptor.assign(ep.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
  }
#endif
  if (!acceptor.is_open()) acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#if defined(__linux__)
  if (!ec && opts.fast_open_queue > 0) {
    int q = opts.fast_open_queue;
    // Fast Open is an optimisation: a kernel that refuses it still listens.
    (void)::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &q, sizeof q);
  }
#endif
  if (!ec && opts.setup) opts.setup(acceptor.native_handle());
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(OpError("listen", addr.Network(), {}, addr, Error::FromCode(ec)));
  return std::make_shared<detail::TcpListener>(std::move(acceptor));
}

Result<std::shared_ptr<PacketConn>> ListenUDP(asio::any_io_executor ex, Address addr) {
  auto ip = ToIPAddress(addr);
  if (!ip) return Fail(OpError("listen", addr.Network(), {}, addr, ip.error()));
  asio::ip::udp::endpoint ep(*ip, addr.Port());
  asio::ip::udp::socket socket(ex);
  error_code ec;
  socket.open(ep.protocol(), ec);
  if (!ec) socket.bind(ep, ec);
  if (ec) return Fail(OpError("listen", addr.Network(), {}, addr, Error::FromCode(ec)));
  auto conn = std::make_shared<detail::UdpConn>(std::move(socket));
  // A port of the system's choosing is nobody's to bind again.
  if (addr.Port() != 0) conn->ReleasePortOnClose();
  return conn;
}

}  // namespace tarvok::common::net
