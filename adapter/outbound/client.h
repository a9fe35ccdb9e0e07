// What the proxy-protocol clients share on their way to the server: the
// dialer that reaches it (through a "dialer-proxy" when one is named), the
// dial and handshake of a stream, and TLS to the server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/tls/conn.h"
#include "constant/metadata.h"
#include "constant/outbound.h"
#include "lib/runtime/context.h"

namespace tarvok::adapter::outbound::detail {

using lib::runtime::Context;
using lib::runtime::Result;

// given itself, or, when dialer_proxy names a proxy, a dialer through that
// proxy (looked up now) which reaches it with given. The lookup error
// ("proxyName[<name>] not found") is returned as it is.
Result<std::shared_ptr<constant::Dialer>> ServerDialer(std::shared_ptr<constant::Dialer> given,
                                                       const std::string& dialer_proxy);

// Dials adapter's server through given (or through dialer_proxy, as
// ServerDialer) and runs adapter's StreamConnContext for m over the new
// stream, which is closed when that fails. Fails with "<addr> connect error:
// <cause>" when the server cannot be reached, with the handshake's error as
// it is, and with ServerDialer's. adapter must outlive the call.
boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialStream(
    Context ctx, constant::ProxyAdapter* adapter, std::shared_ptr<constant::Dialer> given,
    std::string dialer_proxy, std::shared_ptr<constant::Metadata> m);

struct ClientTLSOption {
  std::string server_name;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  // The application protocols the hello offers; none when empty.
  std::vector<std::string> alpn;
};

// A client TLS context over the engine's roots, clock, pin and client
// certificate; no ALPN. Its TLS floor is 1.2, as for every context
// component/tls makes. Errors are those of the TLS configuration.
Result<std::shared_ptr<const component::tls::TLSContext>> NewClientTLS(
    const ClientTLSOption& option);

// TLS over conn, the handshake run under ctx. Fails with "<addr> connect
// error: <cause>"; conn is left open on failure, for the caller to close.
boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StartTLS(
    Context ctx, std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const component::tls::TLSContext> tls, std::string addr);

// Fills m's DstIP from its Host through the engine's default resolver;
// "can't resolve ip: <cause>". For the packet connections an outbound makes:
// they keep this rather than their outbound, since a flow may outlive the
// configuration whose outbound opened it.
boost::asio::awaitable<lib::runtime::Status> ResolveThroughDefault(
    Context ctx, std::shared_ptr<constant::Metadata> m);

}  // namespace tarvok::adapter::outbound::detail
