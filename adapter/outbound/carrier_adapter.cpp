/*
 * Brings a TCP stream to the server, runs it through the carrier chain and then through the
 * protocol's Layer, and wraps the result as a connection or packet connection. When the chain has
 * a shared transport, DialContext and ListenPacketContext take a stream from it and run Layer
 * alone; every other path dials and goes through StreamConnContext. InitChain has to succeed
 * before any of these calls, since they use chain_ without a null check.
 */
#include "adapter/outbound/carrier_adapter.h"

#include "adapter/outbound/client.h"
#include "component/dialer/dialer.h"
#include "component/tls/reality.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace dialer = component::dialer;

CarrierAdapter::CarrierAdapter(BaseOption base, std::string dialer_proxy, CarrierErrorStyle errors)
    : Base(std::move(base)), dialer_proxy_(std::move(dialer_proxy)), errors_(std::move(errors)) {}

Status CarrierAdapter::InitChain(const CarrierOptions& o) {
  // The dial options, the proxy name and the address are fixed here, when the chain is built. A
  // dialer passed later to one of the WithDialer methods therefore has no effect on the shared
  // transport.
  auto chain = CarrierChain::New(o, GrpcDialFunc(DialOptions(), dialer_proxy_, Addr()));
  if (!chain) return Fail(chain.error());
  // Stored only on success, so after a failure chain_ is still null and Close can tell.
  chain_ = std::move(*chain);
  return {};
}

Error CarrierAdapter::ConnectError(const Error& cause) const {
  // This form hands Errorf the cause itself, the other only its text, so the two differ in what a
  // caller can still match and not just in wording.
  if (errors_.dial_keeps_cause) return Errorf("{} connect error: {}", Addr(), cause);
  return Errorf("{} connect error: {}", Addr(), cause.Message());
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> CarrierAdapter::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  if (chain_->HasTransport()) {
    std::shared_ptr<net::Conn> stream = chain_->StreamGun();
    // stream is copied, not moved, because the failure branch below still needs it for Close.
    auto layer = Layer(std::move(ctx), stream, std::move(m));
    auto c = co_await std::move(layer);
    if (!c) {
      (void)stream->Close();
      co_return Fail(c.error());
    }
    // The layer's result is what callers get; the raw stream is now reached only through it.
    co_return NewConn(std::move(*c), *this);
  }
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer(DialOptions()));
  // From here the path is the same as for a caller's own dialer, including its error wording.
  auto dial = DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(dial);
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> CarrierAdapter::Dial(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto d = detail::ServerDialer(std::move(given), dialer_proxy_);
  if (!d) co_return Fail(d.error());
  // ctx is passed by copy because the handshake below runs under the same context.
  auto dial = (*d)->DialContext(ctx, "tcp", Addr());
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(ConnectError(c.error()));
  // Passing a copy of the pointer keeps the dialled connection at hand, so that it can be closed
  // if a carrier or the layer fails.
  auto stream = StreamConnContext(std::move(ctx), *c, std::move(m));
  auto streamed = co_await std::move(stream);
  if (!streamed) {
    // The dialled connection is closed here unless the error reports that it was handed to a
    // fallback, in which case it is left open.
    if (!component::tls::HandedToFallback(streamed.error())) (void)(*c)->Close();
    // The wrapping takes the error whole, whatever dial_keeps_cause says; that flag governs only a
    // failed TCP dial.
    if (errors_.dial_wraps_layer)
      co_return Fail(Errorf("{} connect error: {}", Addr(), streamed.error()));
    co_return Fail(streamed.error());
  }
  co_return std::move(*streamed);
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> CarrierAdapter::DialContextWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto dial = Dial(std::move(ctx), std::move(given), std::move(m));
  auto c = co_await std::move(dial);
  // Dial has already worded the error, so wrapping it here would repeat the address.
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

// Does not close conn on failure. Dial and ListenPacketWithDialer keep their own pointer to it and
// decide that themselves.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> CarrierAdapter::StreamConnContext(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<constant::Metadata> m) {
  auto carriers = chain_->StreamConnContext(ctx, std::move(conn));
  auto carried = co_await std::move(carriers);
  if (!carried) co_return Fail(carried.error());
  auto layer = Layer(std::move(ctx), std::move(*carried), std::move(m));
  co_return co_await std::move(layer);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> CarrierAdapter::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  if (chain_->HasTransport()) {
    std::shared_ptr<net::Conn> stream = chain_->StreamGun();
    // ctx and m are copied since ListenPacketOnStreamConn needs them once the layer is up.
    auto layer = Layer(ctx, stream, m);
    auto c = co_await std::move(layer);
    if (!c) {
      (void)stream->Close();
      co_return Fail(Errorf("{}: {}", errors_.packet_prefix, c.error()));
    }
    auto on_stream = ListenPacketOnStreamConn(std::move(ctx), std::move(*c), std::move(m));
    co_return co_await std::move(on_stream);
  }
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer(DialOptions()));
  auto listen = ListenPacketWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(listen);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>>
CarrierAdapter::ListenPacketWithDialer(Context ctx, std::shared_ptr<constant::Dialer> given,
                                       std::shared_ptr<constant::Metadata> m) {
  // The proxy lookup comes before the resolution, so when both would fail the lookup's error is
  // the one returned.
  auto d = detail::ServerDialer(std::move(given), dialer_proxy_);
  if (!d) co_return Fail(d.error());
  // ListenPacketContext has resolved already when it calls this, but the method is public and can
  // also be entered directly.
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  auto dial = (*d)->DialContext(ctx, "tcp", Addr());
  auto c = co_await std::move(dial);
  // A failed dial reads as it does for streams; packet_prefix is only for what goes wrong after
  // the connection is made.
  if (!c) co_return Fail(ConnectError(c.error()));
  auto stream = StreamConnContext(ctx, *c, m);
  auto streamed = co_await std::move(stream);
  if (!streamed) {
    if (!component::tls::HandedToFallback(streamed.error())) (void)(*c)->Close();
    co_return Fail(Errorf("{}: {}", errors_.packet_prefix, streamed.error()));
  }
  auto on_stream = ListenPacketOnStreamConn(std::move(ctx), std::move(*streamed), std::move(m));
  co_return co_await std::move(on_stream);
}

constant::ProxyInfo CarrierAdapter::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = dialer_proxy_;
  return info;
}

// chain_ is null when InitChain failed or was not called; there is nothing to close then and the
// result is success.
Status CarrierAdapter::Close() { return chain_ ? chain_->Close() : Status(); }

}  // namespace tarvok::adapter::outbound
