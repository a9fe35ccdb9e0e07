/*
 * Gives the outbounds their shared steps towards a server: choosing the dialer, dialling and
 * handshaking a stream, setting up TLS and resolving a packet target. DialStream picks its dialer
 * with ServerDialer and leaves the handshake to the adapter's StreamConnContext; StartTLS runs
 * over a connection the caller already has, with a context such as NewClientTLS makes.
 */
#include "adapter/outbound/client.h"

#include "component/ca/ca.h"
#include "component/proxydialer/proxydialer.h"
#include "component/resolver/resolver.h"
#include "component/tls/reality.h"
#include "constant/metadata.h"

namespace tarvok::adapter::outbound::detail {

namespace net = common::net;
namespace tls = component::tls;

Result<std::shared_ptr<constant::Dialer>> ServerDialer(std::shared_ptr<constant::Dialer> given,
                                                       const std::string& dialer_proxy) {
  if (dialer_proxy.empty()) return given;
  // The name is looked up on each call, so a dial uses the proxy that has the name at that moment.
  return component::proxydialer::NewByName(dialer_proxy, std::move(given));
}

Result<std::shared_ptr<const tls::TLSContext>> NewClientTLS(const ClientTLSOption& option) {
  auto base = std::make_shared<component::ca::Config>();
  base->server_name = option.server_name;
  base->insecure_skip_verify = option.skip_cert_verify;
  base->next_protos = option.alpn;
  component::ca::Option ca_option;
  ca_option.TLSConfig = std::move(base);
  ca_option.Fingerprint = option.fingerprint;
  ca_option.ZeroTrust = false;
  ca_option.Certificate = option.certificate;
  ca_option.PrivateKey = option.private_key;
  auto cfg = component::ca::GetTLSConfig(std::move(ca_option));
  if (!cfg) return Fail(cfg.error());
  return tls::NewClientContext(std::move(*cfg));
}

boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialStream(
    Context ctx, constant::ProxyAdapter* adapter, std::shared_ptr<constant::Dialer> given,
    std::string dialer_proxy, std::shared_ptr<constant::Metadata> m) {
  auto d = ServerDialer(std::move(given), dialer_proxy);
  if (!d) co_return Fail(d.error());
  auto dial = (*d)->DialContext(ctx, "tcp", adapter->Addr());
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(Errorf("{} connect error: {}", adapter->Addr(), c.error()));
  // *c is copied so that the stream can still be closed when the handshake fails.
  auto handshake = adapter->StreamConnContext(std::move(ctx), *c, std::move(m));
  auto shaken = co_await std::move(handshake);
  if (!shaken) {
    // An error that reports a hand-over to a fallback leaves the stream open; any other failure
    // closes it.
    if (!tls::HandedToFallback(shaken.error())) (void)(*c)->Close();
    co_return Fail(shaken.error());
  }
  co_return std::move(*shaken);
}

boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> StartTLS(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<const tls::TLSContext> tls,
    std::string addr) {
  auto client = tls::Client(std::move(conn), std::move(tls));
  // Setting up the client and shaking hands fail with the same wording, so callers see one form
  // for both.
  if (!client) co_return Fail(Errorf("{} connect error: {}", addr, client.error()));
  auto handshake = (*client)->Handshake(std::move(ctx));
  auto shaken = co_await std::move(handshake);
  if (!shaken) co_return Fail(Errorf("{} connect error: {}", addr, shaken.error()));
  co_return std::shared_ptr<net::Conn>(std::move(*client));
}

boost::asio::awaitable<lib::runtime::Status> ResolveThroughDefault(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  // An address that is already set is kept and no lookup is made.
  if (m->DstIP.IsValid()) co_return lib::runtime::Status{};
  auto lookup = component::resolver::ResolveIP(std::move(ctx), m->Host);
  auto ip = co_await std::move(lookup);
  if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
  // Written only after a successful lookup, so a failure leaves m unchanged. m is shared, so the
  // caller sees the address.
  m->DstIP = *ip;
  co_return lib::runtime::Status{};
}

}  // namespace tarvok::adapter::outbound::detail
