// TLS for the front ends: what an AuthServer asks its socket to be wrapped
// in. Plain TLS goes through OpenSSL; TLS with ECH keys through the
// engine's own TLS (lib/tls), which can open ECH offers; REALITY through
// its own layer.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "component/ca/config.h"
#include "common/net/tcp.h"
#include "component/tls/conn.h"
#include "component/tls/http.h"
#include "constant/dispatch.h"
#include "lib/tls/config.h"
#include "listener/config/auth_server.h"
#include "listener/tls/reality/reality.h"

namespace tarvok::listener::http {

using config::AuthServer;

// "request", "require-any", "verify-if-given", "require-and-verify";
// anything else asks for no client certificate.
component::ca::ClientAuthType ClientAuthTypeFromString(std::string_view s);

// At most one of them is set; none: a plain listener.
struct ServerLayer {
  std::shared_ptr<const component::tls::TLSContext> openssl;
  std::shared_ptr<const lib::tls::Config> engine;  // a certificate and ECH keys
  std::shared_ptr<reality::Builder> reality;
};

// Client certificate settings are loaded, and their errors returned, also
// without a certificate. tunnel carries REALITY's pass-through connections.
lib::runtime::Result<ServerLayer> ServerTLS(const AuthServer& server, std::shared_ptr<constant::Tunnel> tunnel);

// The keys ServerTLS reads, taken from a protocol server's record; the
// other fields stay empty.
template <typename Record>
AuthServer TLSSettings(const Record& record) {
  AuthServer settings;
  settings.Certificate = record.Certificate;
  settings.PrivateKey = record.PrivateKey;
  settings.ClientAuthType = record.ClientAuthType;
  settings.ClientAuthCert = record.ClientAuthCert;
  settings.EchKey = record.EchKey;
  settings.RealityConfig = record.RealityConfig;
  return settings;
}

// The two halves of a layer for a protocol server that takes its TLS from
// ServerTLS: WrapListener around every listening socket, then Secure on
// every connection its Accept yields. With REALITY the listener does the
// handshakes (and the pass-through of strangers) and Secure hands the
// connection back as it is; with OpenSSL or the engine the listener is the
// socket and Secure runs the handshake, within timeout. Secure fails, with
// raw closed, when the handshake does; with no layer it returns raw.
std::shared_ptr<common::net::Listener> WrapListener(const ServerLayer& layer,
                                                    std::shared_ptr<common::net::Listener> socket);
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> Secure(
    ServerLayer layer, std::shared_ptr<common::net::Conn> raw, std::chrono::nanoseconds timeout);

// For a server whose protocol rides inside HTTP (WebSocket paths, the gun
// tunnel): the listener serving HTTP through the layer. Connections that
// speak HTTP/2 (by ALPN over OpenSSL; by their preface over REALITY, which
// negotiates no protocol, over the engine's ECH, which offers "h2" and
// "http/1.1", and in cleartext without a layer) are served right there by
// server; HTTP/1.1 connections are what Accept yields, TLS done.
std::shared_ptr<common::net::Listener> WrapHTTPSListener(const ServerLayer& layer,
                                                         std::shared_ptr<common::net::Listener> socket,
                                                         std::shared_ptr<const component::tls::HttpServer> server);

}  // namespace tarvok::listener::http
