/*
 * Carries TCP and UDP flows as streams of one pooled client. NewAnyTLS turns the settings into a
 * client configuration whose dialer looks up the route to the server at each dial. DialContext and
 * ListenPacketContext then ask that client for a stream, return its errors as they are, and wrap a
 * good stream with NewConn or NewPacketConn. A UDP flow must have its destination resolved before
 * its stream is opened.
 */
#include "adapter/outbound/anytls.h"

#include "adapter/outbound/carrier.h"
#include "adapter/outbound/carrier_adapter.h"
#include "adapter/outbound/client.h"
#include "common/net/wrappers.h"
#include "component/dialer/dialer.h"
#include "lib/runtime/runtime.h"
#include "transport/uot/conn.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;

namespace {

// Reaches the server through the "dialer-proxy" as the proxy table has it
// at each dial, so a reloaded table is seen by the next session.
class ByNameDialer final : public constant::Dialer {
 public:
  ByNameDialer(std::shared_ptr<constant::Dialer> given, std::string proxy)
      : given_(std::move(given)), proxy_(std::move(proxy)) {}

  asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialContext(Context ctx, std::string network,
                                                                  std::string address) override {
    auto d = detail::ServerDialer(given_, proxy_);
    if (!d) co_return Fail(d.error());
    auto dial = (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
    co_return co_await std::move(dial);
  }

  // Sessions run over stream connections and UDP flows travel inside them, so this dialer is not
  // used for packet sockets.
  asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      Context, std::string, std::string, lib::netip::AddrPort) override {
    co_return Fail(ErrNoSupport());
  }

 private:
  std::shared_ptr<constant::Dialer> given_;
  std::string proxy_;
};

}  // namespace

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option,
               std::shared_ptr<transport::anytls::Client> client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)) {}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> AnyTLS::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  // No lookup comes first, unlike in ListenPacketContext: the target is handed on as RemoteAddress
  // gives it.
  auto creating = client_->CreateProxy(std::move(ctx), m->RemoteAddress());
  auto stream = co_await std::move(creating);
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> AnyTLS::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  // Goes first because it fills DstIP, which a flow known only by host name lacks. ctx is copied
  // here since CreateProxy still needs it.
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  auto creating =
      client_->CreateProxy(std::move(ctx), std::string(transport::uot::kMagicAddressV2) + ":0");
  auto stream = co_await std::move(creating);
  if (!stream) co_return Fail(stream.error());
  transport::uot::Request request;
  request.destination = transport::socks5::ParseAddrToSocksAddr(m->UDPAddr());
  // The stream is copied rather than moved, so the failure branch can still close it; otherwise it
  // would stay open with no owner to end it.
  auto lazy = transport::uot::NewLazyConn(*stream, std::move(request));
  if (!lazy) {
    (void)(*stream)->Close();
    co_return Fail(lazy.error());
  }
  // The resolver is a free function, so the connection holds no pointer back to this adapter.
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*lazy)), *this,
                          &detail::ResolveThroughDefault);
}

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Status AnyTLS::Close() { return client_->Close(); }

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  BaseOption base = CarrierBaseOption(option, constant::AdapterType::kAnyTLS, false);

  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  // A short-lived Base, built just to reuse DialOptions. It gets a copy because base is still
  // needed for the server address and for the adapter itself.
  Base probe(base);
  auto direct = std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer(probe.DialOptions()));
  transport::anytls::ClientConfig cfg;
  cfg.Password = option.Password;
  cfg.IdleSessionCheckInterval = std::chrono::seconds(option.IdleSessionCheckInterval);
  cfg.IdleSessionTimeout = std::chrono::seconds(option.IdleSessionTimeout);
  cfg.MinIdleSession = option.MinIdleSession;
  cfg.Server = base.Addr;
  cfg.Dialer = std::make_shared<ByNameDialer>(std::move(direct), option.DialerProxy);
  cfg.TLS.Host = option.SNI.empty() ? option.Server : option.SNI;
  cfg.TLS.SkipCertVerify = option.SkipCertVerify;
  cfg.TLS.NextProtos = option.ALPN;
  cfg.TLS.FingerPrint = option.Fingerprint;
  cfg.TLS.Certificate = option.Certificate;
  cfg.TLS.PrivateKey = option.PrivateKey;
  cfg.TLS.ClientFingerprint = option.ClientFingerprint;
  cfg.TLS.ECH = ToECHClient(*ech);
  // Made anew in each call, so adapters do not share a cache.
  cfg.TLS.Cache = std::make_shared<transport::vmess::ClientContextCache>();

  // The adapter owns the client: its pool lives until Close.
  auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
  // The executor is the caller's current one, or one of the default runtime's when the caller runs
  // on none.
  auto client = transport::anytls::Client::NewClient(std::move(ex), std::move(cfg));
  return std::make_shared<AnyTLS>(std::move(base), option, std::move(client));
}

}  // namespace tarvok::adapter::outbound
