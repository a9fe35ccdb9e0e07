/*
 * Connects to a Snell server over TCP, wraps the connection in its layers and writes a request
 * naming the target. Dials of version 2 take a connection from pool_ and write a new request on
 * it; other dials, and those with a given dialer, open a connection each time. UDP takes the same
 * route, with a UDP header in place of a target. NewSnell checks and normalises the options, so
 * the methods rely on a version from 1 to 3 and a known obfs mode.
 */
#include "adapter/outbound/snell.h"

#include "adapter/outbound/client.h"
#include "common/net/context_listener.h"
#include "common/net/hostport.h"
#include "common/structure/decoder.h"
#include "component/dialer/dialer.h"
#include "transport/simple-obfs/obfs.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace snell = transport::snell;

namespace {

// The host simple-obfs presents when "obfs-opts" names none.
constexpr std::string_view kDefaultSnellObfsHost = "bing.com";

}  // namespace

// The version comes in already normalised, which is why version_ is used throughout and not
// option_.Version, where 0 may still stand for unset. For versions other than 2 pool_ stays null,
// and DialContext chooses its path by that.
Snell::Snell(BaseOption base, SnellOption option, SimpleObfsOption obfs, int version)
    : Base(std::move(base)), option_(std::move(option)), obfs_(std::move(obfs)), version_(version) {
  if (version_ != 2) return;
  // The pool lives as long as the adapter; its factory reaches the adapter
  // only while it does.
  pool_ = snell::Pool::New([this](Context ctx) { return DialPooled(std::move(ctx)); });
}

// Prepares a connection up to its layers but sends no request, because the target differs from one
// use to the next; DialContext writes the request after taking the connection.
asio::awaitable<Result<std::shared_ptr<snell::Snell>>> Snell::DialPooled(Context ctx) {
  auto given =
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  auto d = detail::ServerDialer(std::move(given), option_.DialerProxy);
  if (!d) co_return lib::runtime::Fail(d.error());
  auto dial = (*d)->DialContext(ctx, "tcp", Addr());
  auto c = co_await std::move(dial);
  if (!c) co_return lib::runtime::Fail(c.error());
  co_return Layers(std::move(*c));
}

// The obfs layer goes directly on the raw connection and Snell on top of it, so outgoing data is
// encrypted first and then put into the carrier. An empty mode matches neither branch and leaves
// the connection plain.
std::shared_ptr<snell::Snell> Snell::Layers(std::shared_ptr<net::Conn> conn) const {
  if (obfs_.Mode == "tls") {
    conn = transport::simpleobfs::NewTLSObfs(std::move(conn), obfs_.Host);
  } else if (obfs_.Mode == "http") {
    // Addr() is the joined form, so "[::1]:443" yields the port "443"; if it cannot be split, the
    // port is passed as empty text.
    auto hp = net::SplitHostPort(Addr());
    conn = transport::simpleobfs::NewHTTPObfs(std::move(conn), obfs_.Host, hp ? hp->port : "");
  }
  return snell::StreamConn(std::move(conn), option_.Psk, version_);
}

asio::awaitable<Status> Snell::WriteRequest(Context ctx, std::shared_ptr<net::Conn> conn,
                                            std::shared_ptr<constant::Metadata> m) const {
  // The watch ties the connection to ctx only while the header is written. A context that cannot
  // be cancelled needs none, and stop then stays empty.
  net::StopContextWatch stop;
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, conn);
  Status st;
  // The metadata's network alone picks the header, so a caller that wants packets has to pass a
  // UDP record.
  if (m->NetWork == constant::NetWork::kUDP) {
    auto writing = snell::WriteUDPHeader(conn, version_);
    st = co_await std::move(writing);
  } else {
    auto writing = snell::WriteHeader(conn, m->String(), m->DstPort, version_);
    st = co_await std::move(writing);
  }
  // err enters with the write's error, or empty, and is read again afterwards because stop can
  // change it through the pointer. A write that succeeded can therefore still end in failure here;
  // if err comes back empty, st decides.
  if (stop) {
    Error err = st ? Error() : st.error();
    stop(&err);
    if (err) co_return lib::runtime::Fail(err);
  }
  co_return st;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Snell::StreamConnContext(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<constant::Metadata> m) {
  auto s = Layers(std::move(conn));
  auto request = WriteRequest(std::move(ctx), s, std::move(m));
  if (auto st = co_await std::move(request); !st) co_return lib::runtime::Fail(st.error());
  co_return std::shared_ptr<net::Conn>(std::move(s));
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Snell::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  // The pool is asked without ctx, which applies only to writing the request. If that write fails
  // the connection is closed before returning, since the caller never receives it.
  if (pool_) {
    auto getting = pool_->Get();
    auto c = co_await std::move(getting);
    if (!c) co_return lib::runtime::Fail(c.error());
    auto request = WriteRequest(std::move(ctx), *c, std::move(m));
    if (auto st = co_await std::move(request); !st) {
      (void)(*c)->Close();
      co_return lib::runtime::Fail(st.error());
    }
    co_return NewConn(std::move(*c), *this);
  }
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  auto dial = DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(dial);
}

// Does not touch the pool, even for version 2: a pooled connection was made with the adapter's own
// dialer, not the given one.
asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Snell::DialContextWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto dial = detail::DialStream(std::move(ctx), this, std::move(given), option_.DialerProxy,
                                 std::move(m));
  auto c = co_await std::move(dial);
  if (!c) co_return lib::runtime::Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Snell::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  auto listen = ListenPacketWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(listen);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Snell::ListenPacketWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto d = detail::ServerDialer(std::move(given), option_.DialerProxy);
  if (!d) co_return lib::runtime::Fail(d.error());
  // Resolving comes before the dial, so a failed lookup opens no connection. ctx and m are copied
  // because the request needs them later.
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return lib::runtime::Fail(st.error());
  auto dial = (*d)->DialContext(ctx, "tcp", Addr());
  auto c = co_await std::move(dial);
  if (!c) co_return lib::runtime::Fail(c.error());
  // Layers gets a copy of the pointer, so c is still there to be closed when the request fails.
  auto s = Layers(*c);
  auto request = WriteRequest(std::move(ctx), s, std::move(m));
  if (auto st = co_await std::move(request); !st) {
    (void)(*c)->Close();
    co_return lib::runtime::Fail(st.error());
  }
  co_return NewPacketConn(snell::PacketConn(std::move(s)), *this, &detail::ResolveThroughDefault);
}

constant::ProxyInfo Snell::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  const std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));
  SimpleObfsOption obfs;
  // The default is stored before decoding, so it remains unless "obfs-opts" names a host.
  obfs.Host = std::string(kDefaultSnellObfsHost);
  auto dec = common::structure::NewDecoder({.TagKey = "obfs", .WeaklyTyped = true});
  if (auto st = dec.Decode(option.ObfsOpts, &obfs); !st) {
    return lib::runtime::Fail(Errorf("snell {} initialize obfs error: {}", addr, st.error()));
  }
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http") {
    return lib::runtime::Fail(Errorf("snell {} obfs mode error: {}", addr, obfs.Mode));
  }
  // A version of 0 means unset and becomes 1 before the checks. With UDP enabled and no version
  // given, the error therefore reads "snell version 1 not support UDP"; a version of 4 stops one
  // check earlier.
  int version = option.Version == 0 ? 1 : option.Version;
  if (version < 1 || version > 3) {
    return lib::runtime::Fail(Errorf("snell version error: {}", version));
  }
  if (option.UDP && version < 3) {
    return lib::runtime::Fail(Errorf("snell version {} not support UDP", version));
  }
  auto base =
      StreamBaseOption(option, option.Name, addr, constant::AdapterType::kSnell, option.UDP);
  return std::make_shared<Snell>(std::move(base), option, std::move(obfs), version);
}

}  // namespace tarvok::adapter::outbound
