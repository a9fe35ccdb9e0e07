// The HTTP/2 server side over one established connection (nghttp2).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/tls/http.h"

namespace tarvok::component::tls::detail {

// Serves conn until the client or the connection ends it, calling the
// server's handler for every stream; closes conn before returning.
boost::asio::awaitable<void> ServeHTTP2(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<const HttpServer> server);

}  // namespace tarvok::component::tls::detail
