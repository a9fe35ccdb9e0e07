// Socket creation for the system dialer and listen configuration on Linux:
// multipath TCP with a fall-back to TCP, keep-alive, TCP Fast Open through
// TCP_FASTOPEN_CONNECT, control steps, local binding and the connect.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/errors.h"
#include "common/net/socket.h"
#include "common/net/wrappers.h"
#include "common/net/hostport.h"
#include "component/dialer/net_dialer.h"
#include "component/keepalive/keepalive.h"
#include "lib/netip/asio.h"

#ifndef IPPROTO_MPTCP
// Supplies the number where the libc headers are older than the running kernel. Whether the
// protocol can be used is found out at run time, when socket() accepts or refuses it.
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace tarvok::component::dialer {

namespace asio = boost::asio;
namespace netip = lib::netip;
using common::net::Address;
using common::net::OpError;
using lib::runtime::ErrDeadlineExceeded;
using lib::runtime::ErrTimeout;
using lib::runtime::Fail;

namespace {

// Raw access to a socket that is still being set up.
class FdRawConn final : public common::net::RawConn {
 public:
  // Borrows the descriptor: nothing here closes it, so its owner must keep it open while a control
  // step uses this object.
  explicit FdRawConn(int fd) : fd_(fd) {}
  Status Control(const std::function<void(int fd)>& fn) override {
    fn(fd_);
    return {};
  }

 private:
  int fd_;
};

// A parsed destination. ap holds the address with any IPv4-in-IPv6 mapping removed, and concrete
// names the family that address really has, so a control step sees "tcp4" or "tcp6" even when the
// caller asked for plain "tcp".
struct Target {
  bool tcp = false;
  netip::AddrPort ap;
  std::string concrete;  // "tcp4", "udp6", ...
};

bool IsTCP(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsUDP(std::string_view n) { return n == "udp" || n == "udp4" || n == "udp6"; }

// Accepts IP literals only; no name is looked up, so a host name ends in an error. An IPv4 address
// written in its IPv6-mapped form gives the plain IPv4 address and concrete "tcp4" under "tcp",
// and is refused under "tcp6".
Result<Target> ParseTarget(std::string_view network, std::string_view address) {
  Target t;
  if (IsTCP(network)) {
    t.tcp = true;
  } else if (!IsUDP(network)) {
    return Fail(Error::New(fmt::format("unknown network {}", network)));
  }
  auto hp = common::net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto ip = netip::ParseAddr(hp->host);
  if (!ip) {
    return Fail(Error::New(fmt::format("address {}: host is not an IP address", address)));
  }
  auto port = common::net::ParsePort(hp->port);
  if (!port) return Fail(Errorf("address {}: {}", address, port.error()));
  const netip::Addr plain = ip->Is4In6() ? ip->Unmap() : *ip;
  const bool v4 = plain.Is4();
  // network is one of the six known names by now, so back() has a character to read. For "tcp" and
  // "udp" that is 'p', which matches neither test and leaves both families open.
  if ((network.back() == '4' && !v4) || (network.back() == '6' && v4)) {
    return Fail(Error::New(fmt::format("address {}: no suitable address for {}", address,
                                       network)));
  }
  t.ap = netip::AddrPort(plain, *port);
  t.concrete = std::string(t.tcp ? "tcp" : "udp") + (v4 ? "4" : "6");
  return t;
}

Result<int> OpenSocket(int family, int type, int protocol) {
  // Both flags are set in the socket call itself, so there is no moment at which the descriptor
  // blocks or could leak into a program started by another thread.
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  return fd;
}

Result<int> OpenStream(int family, bool multipath) {
  if (multipath) {
    auto fd = OpenSocket(family, SOCK_STREAM, IPPROTO_MPTCP);
    if (fd) return fd;
    // Kernels without multipath TCP (or with it switched off) refuse the
    // protocol; the connection then goes over plain TCP.
    switch (fd.error().Code().value()) {
      case EPROTONOSUPPORT:
      case EINVAL:
      case ENOPROTOOPT:
      case EOPNOTSUPP:
      case EAFNOSUPPORT:
        break;
      default:
        // Other failures, such as running out of descriptors, would hit plain TCP as well, so they
        // are reported instead of retried.
        return fd;
    }
  }
  return OpenSocket(family, SOCK_STREAM, IPPROTO_TCP);
}

Status SetInt(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
    return Fail(Error::FromErrno(errno));
  }
  return {};
}

// The error a connect ended with, context endings in their usual form.
Error ConnectCause(const boost::system::error_code& ec, const Context& ctx) {
  // An aborted wait says only that something stopped it, so the context is asked why: a passed
  // deadline becomes ErrTimeout, and a cancel keeps the context's own error. If the context has no
  // error, the code itself is reported.
  if (ec == asio::error::operation_aborted) {
    if (Error err = ctx.Err()) return Is(err, ErrDeadlineExceeded()) ? ErrTimeout() : err;
  }
  return Error::FromCode(ec);
}

// Sends all of data on a connecting or connected socket: with a deferred
// Fast Open connect the first send carries the SYN, and a non-blocking
// socket reports EINPROGRESS until the handshake is done.
asio::awaitable<Status> SendFirst(asio::ip::tcp::socket& sock, Context ctx,
                                  std::span<const std::byte> data) {
  const int fd = sock.native_handle();
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data. With 1000 bytes and a first result of 600, off becomes
    // 600 and the next call offers the remaining 400. MSG_NOSIGNAL turns a broken connection into
    // EPIPE instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINPROGRESS) {
      co_return Fail(Error::FromErrno(err));
    }
    auto run_under = lib::runtime::RunUnder(
    ctx, sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable)));
    auto [ec] = co_await std::move(run_under);
    if (ec) co_return Fail(ConnectCause(ec, ctx));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // The pending socket error is read before sending again, so that a failed handshake is
    // reported by its cause. With no error the loop retries from the same offset.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0) {
      co_return Fail(Error::FromErrno(so_error));
    }
  }
  co_return Status();
}

// A failed connect's error in the form Asio reports it.
Error SystemError(int err) {
  return Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
}

// The error a connect that the reactor reported writable ended with (0 for
// none).
int ConnectError(int fd) {
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // Reading SO_ERROR also clears it, so call this once per connect and keep the result. If the
  // query itself fails, its errno is returned and counts as a failed connect.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
  return so_error;
}

// Shared by both dial entry points. The dialer and the strings are taken by value so that they
// live in the coroutine frame across suspensions; first is only a view, so its bytes must stay
// valid until the dial ends.
asio::awaitable<Result<ConnPtr>> Dial(SystemDialer d, asio::any_io_executor ex, Context ctx,
                                      std::string network, std::string address,
                                      std::span<const std::byte> first, bool fast_open) {
  auto target = ParseTarget(network, address);
  // The destination is not known yet, so this error carries only the network; later ones go
  // through fail and name the remote address as well.
  if (!target) co_return Fail(OpError("dial", network, {}, {}, target.error()));
  const Address remote = Address::IP(target->tcp ? "tcp" : "udp", target->ap);
  auto fail = [&](Error cause) { return Fail(OpError("dial", network, {}, remote, cause)); };

  const bool v4 = target->ap.Addr().Is4();
  const int family = v4 ? AF_INET : AF_INET6;
  auto fd = target->tcp ? OpenStream(family, d.multipath)
                        : OpenSocket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (!fd) co_return fail(fd.error());

  Context dctx = ctx;
  lib::runtime::CancelFunc cancel_timeout;
  // dctx covers the control step, the handshake and the first send with one shared time limit. A
  // timeout of zero or less leaves only the caller's context in force.
  if (d.timeout > Nanos(0)) std::tie(dctx, cancel_timeout) = lib::runtime::WithTimeout(ctx, d.timeout);
  // A destructor does the cancelling so that the early co_returns below release the timeout
  // context too.
  struct CancelOnExit {
    lib::runtime::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_timeout};

  FdRawConn raw(*fd);
  boost::system::error_code ec;
  if (target->tcp) {
    asio::ip::tcp::socket sock(ex);
    // Ownership moves here. Until assign succeeds the descriptor has to be closed by hand;
    // afterwards the socket's destructor closes it, which is why the later error returns contain
    // no close.
    sock.assign(v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), *fd, ec);
    if (ec) {
      ::close(*fd);
      co_return fail(Error::FromCode(ec));
    }
    if (auto st = keepalive::ApplyKeepAlive(*fd, d.keep_alive); !st) co_return fail(st.error());
    if (fast_open) {
      // Kernels without it connect at once and send the data afterwards.
      (void)SetInt(*fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1);
    }
    // Runs before bind and connect, because options such as a routing mark or an outgoing device
    // must be in place before the first packet leaves. It comes after the keep-alive and Fast Open
    // settings, so it can still override them.
    if (d.control) {
      if (auto st = d.control(dctx, target->concrete, address, raw); !st) co_return fail(st.error());
    }
    if (d.local_addr.IsIP()) {
      sock.bind(netip::ToEndpoint<asio::ip::tcp>(d.local_addr.AddrPort()), ec);
      if (ec) co_return fail(Error::FromCode(ec));
    }
    // The control step may have used up the time, or the caller may have cancelled meanwhile.
    // Passing operation_aborted makes ConnectCause report the context's reason.
    if (Error err = dctx.Err()) co_return fail(ConnectCause(asio::error::operation_aborted, dctx));
    // Connected here rather than through Asio's connect, which would make
    // the descriptor non-blocking again and poll it once more after the
    // reactor reported it writable; the socket's own error says enough.
    const auto ep = netip::ToEndpoint<asio::ip::tcp>(target->ap);
    // A result of 0 skips the wait. Deferred Fast Open gives it when the kernel holds a cookie for
    // the peer: no SYN has gone out yet, and the first send below carries it.
    if (::connect(*fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      // An interrupted connect goes on in the background, like one in
      // progress.
      if (const int err = errno; err != EINPROGRESS && err != EINTR) {
        co_return fail(SystemError(err));
      }
      auto run_under = lib::runtime::RunUnder(
          dctx,
          sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable)));
      auto [cec] = co_await std::move(run_under);
      if (cec) co_return fail(ConnectCause(cec, dctx));
      // Writable means the connect has finished, not that it succeeded: a refused connection ends
      // the wait too, and only the socket error tells the two apart.
      if (const int err = ConnectError(*fd); err != 0) co_return fail(SystemError(err));
    }
    if (!first.empty()) {
      auto send_first = SendFirst(sock, dctx, first);
      auto st = co_await std::move(send_first);
      if (!st) co_return fail(st.error());
    }
    co_return common::net::NewTCPConn(std::move(sock), target->ap);
  }

  asio::ip::udp::socket sock(ex);
  sock.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return fail(Error::FromCode(ec));
  }
  if (d.control) {
    if (auto st = d.control(dctx, target->concrete, address, raw); !st) co_return fail(st.error());
  }
  if (d.local_addr.IsIP()) {
    sock.bind(netip::ToEndpoint<asio::ip::udp>(d.local_addr.AddrPort()), ec);
    if (ec) co_return fail(Error::FromCode(ec));
  }
  // Connecting a datagram socket sends nothing. It fixes the peer and makes the kernel drop
  // datagrams from other sources, so there is no handshake to wait for.
  sock.connect(netip::ToEndpoint<asio::ip::udp>(target->ap), ec);
  if (ec) co_return fail(Error::FromCode(ec));
  co_return common::net::NewBindPacketConn(common::net::NewUDPConn(std::move(sock)), remote);
}

}  // namespace

asio::awaitable<Result<ConnPtr>> SystemDialer::DialContext(Context ctx, std::string network,
                                                           std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = Dial(*this, ex, std::move(ctx), std::move(network), std::move(address), {},
                      false);
  co_return co_await std::move(dialing);
}

// Not a coroutine: it only builds Dial's awaitable, which holds its own copy of the dialer, so
// this object may go away before the awaitable runs. The bytes behind first may not. ex is passed
// in because the socket need not live on the awaiting coroutine's executor.
asio::awaitable<Result<ConnPtr>> SystemDialer::DialFastOpen(asio::any_io_executor ex, Context ctx,
                                                            std::string network,
                                                            std::string address,
                                                            std::span<const std::byte> first) const {
  return Dial(*this, std::move(ex), std::move(ctx), std::move(network), std::move(address), first,
              true);
}

// The coroutine reads control through this after it has started, so the ListenConfig must stay
// alive until the call completes.
asio::awaitable<Result<PacketConnPtr>> ListenConfig::ListenPacket(Context ctx, std::string network,
                                                                  std::string address) const {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](Error cause) { return Fail(OpError("listen", network, {}, {}, cause)); };
  if (!IsUDP(network)) co_return fail(Error::New(fmt::format("unknown network {}", network)));
  // ":0" splits into an empty host and port 0, so the socket gets a wildcard address and a free
  // port picked by the kernel.
  if (address.empty()) address = ":0";
  auto hp = common::net::SplitHostPort(address);
  if (!hp) co_return fail(hp.error());
  uint16_t port = 0;
  if (!hp->port.empty()) {
    auto p = common::net::ParsePort(hp->port);
    if (!p) co_return fail(Errorf("address {}: {}", address, p.error()));
    port = *p;
  }
  netip::Addr ip;
  bool dual_stack = false;
  if (hp->host.empty()) {
    ip = network == "udp4" ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified();
    // Only plain "udp" without a host asks for one socket serving both families: it binds the IPv6
    // wildcard, and IPv4 peers then appear as mapped addresses.
    dual_stack = network == "udp";
  } else {
    auto parsed = netip::ParseAddr(hp->host);
    if (!parsed) {
      co_return fail(Error::New(fmt::format("address {}: host is not an IP address", address)));
    }
    ip = parsed->Is4In6() ? parsed->Unmap() : *parsed;
    if ((network == "udp4" && !ip.Is4()) || (network == "udp6" && ip.Is4())) {
      co_return fail(Error::New(fmt::format("address {}: no suitable address for {}", address,
                                            network)));
    }
  }
  const bool v4 = ip.Is4();
  auto fd = OpenSocket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (!fd) co_return fail(fd.error());
  boost::system::error_code ec;
  asio::ip::udp::socket sock(ex);
  sock.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return fail(Error::FromCode(ec));
  }
  // Has to come before bind, after which the kernel refuses to change this option. The result is
  // dropped, so on failure the socket keeps the system's default.
  if (dual_stack) (void)SetInt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  FdRawConn raw(*fd);
  if (control) {
    if (auto st = control(ctx, v4 ? "udp4" : "udp6", address, raw); !st) {
      co_return fail(st.error());
    }
  }
  sock.bind(asio::ip::udp::endpoint(netip::ToAsio(ip), port), ec);
  if (ec) co_return fail(Error::FromCode(ec));
  co_return common::net::NewUDPConn(std::move(sock));
}

}  // namespace tarvok::component::dialer
