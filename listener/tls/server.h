// The front door of the inbound servers that take TLS: what a server
// record asks its sockets to be wrapped in. Plain TLS reads the client's
// first record and answers a TLS 1.3 hello on the engine's own TLS
// (lib/tls) where it serves the settings as OpenSSL would, anything else on
// OpenSSL (component/tls/server_choice.h); TLS with ECH keys always on the
// engine, which can open ECH offers; REALITY through its own layer
// (listener/tls/reality).
//
// A server builds its Layer once with NewLayer, then either puts it on its
// sockets itself (WrapListener around each socket, Secure on each accepted
// connection) or hands it to the carrier server of carrier.h, which also
// serves the WebSocket and gun carriers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/tcp.h"
#include "component/ca/config.h"
#include "component/tls/conn.h"
#include "constant/dispatch.h"
#include "lib/tls/config.h"
#include "listener/config/auth_server.h"
#include "listener/config/servers.h"
#include "listener/tls/reality/reality.h"

namespace tarvok::listener::tls {

// What the front door reads: the TLS keys of the front ends' record
// (certificate, key, client authentication, ECH key, REALITY); NewLayer
// leaves its other fields alone.
using Settings = config::AuthServer;

// The six keys of any server record that holds them under these names.
template <typename Record>
Settings SettingsOf(const Record& record) {
  Settings out;
  out.Certificate = record.Certificate;
  out.PrivateKey = record.PrivateKey;
  out.ClientAuthType = record.ClientAuthType;
  out.ClientAuthCert = record.ClientAuthCert;
  out.EchKey = record.EchKey;
  out.RealityConfig = record.RealityConfig;
  return out;
}

// "request", "require-any", "verify-if-given", "require-and-verify";
// anything else asks for no client certificate.
component::ca::ClientAuthType ClientAuthTypeFromString(std::string_view s);
// The engine TLS's form of a client-authentication mode.
lib::tls::ClientAuth EngineClientAuth(component::ca::ClientAuthType t);

// At most one of them is set; none: a plain listener.
struct Layer {
  std::shared_ptr<const component::tls::TLSContext> openssl;
  std::shared_ptr<const lib::tls::Config> engine;  // a certificate and ECH keys
  std::shared_ptr<reality::Builder> reality;

  bool Plain() const { return !openssl && !engine && !reality; }
};

// Client certificate settings are loaded, and their errors returned, also
// without a certificate ("certificate is unavailable in reality",
// "client-auth is unavailable in reality", the loaders' and REALITY's own
// errors). tunnel carries REALITY's pass-through connections.
lib::runtime::Result<Layer> NewLayer(const Settings& settings, std::shared_ptr<constant::Tunnel> tunnel);

// The engine's own TLS settings for a QUIC server: the record's certificate
// (both texts empty: a fresh self-signed pair), its client authentication
// and its ECH keys; the caller sets the ALPN list. The loaders' errors are
// returned.
lib::runtime::Result<std::shared_ptr<lib::tls::Config>> QUICServerTLS(const Settings& settings);

// With REALITY the listener does the handshakes (and the pass-through of
// strangers) and Secure hands the connection back as it is; with OpenSSL
// or the engine the listener is the socket and Secure runs the handshake,
// within timeout. Secure fails, with raw closed, when the handshake does;
// with no layer it returns raw.
std::shared_ptr<common::net::Listener> WrapListener(const Layer& layer,
                                                    std::shared_ptr<common::net::Listener> socket);
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> Secure(
    Layer layer, std::shared_ptr<common::net::Conn> raw, std::chrono::nanoseconds timeout);

// The layer offering protos by ALPN (in this order, before any it offers
// already); REALITY and no layer negotiate nothing and stay as they are.
lib::runtime::Result<Layer> WithProtocols(const Layer& layer, const std::vector<std::string>& protos);

}  // namespace tarvok::listener::tls
