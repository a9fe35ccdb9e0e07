// HTTP/1.1 serving of one connection for the controller: requests are read
// with Beast's parser fed from the connection (keep-alive and pipelining
// included), each one handed to the same handler that the HTTP/2 side calls,
// and answered with a Content-Length reply, or chunked once the handler
// flushes before it is done. A handler may take the connection over (the
// WebSocket upgrade) through Hijacker.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/tls/http.h"

namespace tarvok::hub::route {

// Offered by the HTTP/1.1 response writer (found with dynamic_cast): the
// connection under the request, for protocols that leave HTTP behind.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // The connection and the bytes the client sent after the request. The
  // server forgets the connection: it neither writes a reply nor closes it,
  // so the caller owns both. Null once taken or after the reply has begun.
  virtual std::shared_ptr<common::net::Conn> Hijack(std::string* buffered) = 0;
};

struct Http1Limits {
  size_t header_limit = 64 * 1024;
  // The whole body is read before the handler runs; the configuration
  // routes take the biggest bodies, and nothing the API takes comes near
  // this.
  size_t body_limit = 8 * 1024 * 1024;
};

// Serves conn until the client closes it, a request fails to parse (answered
// 400, or 413 for a body over the limit) or a handler hijacks it; closes conn
// unless it was hijacked.
boost::asio::awaitable<void> ServeHttp1(std::shared_ptr<common::net::Conn> conn,
                                        component::tls::Handler handler,
                                        Http1Limits limits = {});

}  // namespace tarvok::hub::route
