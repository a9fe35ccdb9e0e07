// A listener for an HTTP server that speaks HTTPS with HTTP/1.1 and HTTP/2.
// Each accepted connection runs its TLS handshake in a task of its own, so a
// slow or silent client never holds up Accept. Connections that negotiate
// "h2" are served right there by the server's handler and are never
// returned by Accept (ServeHTTP2 of h2_session.h, without an idle limit);
// all others are returned for HTTP/1.1 serving.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/tcp.h"
#include "component/ca/config.h"
#include "component/tls/http.h"

namespace tarvok::component::tls {

// tls_config is used with "h2" and "http/1.1" added to its protocols when
// missing. A configuration OpenSSL refuses fails every handshake.
std::shared_ptr<common::net::Listener> NewListenerForHttps(
    std::shared_ptr<common::net::Listener> listener, std::shared_ptr<const HttpServer> server,
    std::shared_ptr<const ca::Config> tls_config);

// The handshake's time limit when the server names none.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

namespace detail {
// The smallest positive one of the server's header-read, read and write
// time-outs; kDefaultHandshakeTimeout when none is positive.
std::chrono::nanoseconds HandshakeTimeout(const HttpServer& server);
}  // namespace detail

}  // namespace tarvok::component::tls
