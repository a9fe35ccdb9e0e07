// HTTP/1.1 serving of one connection for the controller: requests are read
// with Beast's parser fed from the connection (keep-alive and pipelining
// included), each one handed to the same handler that the HTTP/2 side calls,
// and answered with a Content-Length reply, or chunked once the handler
// flushes before it is done. A handler may take the connection over (the
// WebSocket upgrade) through Hijacker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

// What one connection may make the server hold, and for how long. Every
// client, authenticated or not, can open connections, so each bound holds
// before the handler (and with it the secret check) runs.
struct Http1Limits {
  // A request's head; beyond it the answer is 431 and the connection ends.
  size_t header_limit = 16 * 1024;
  // The whole body is read before the handler runs, so it is bounded by
  // what the head shows: body_limit for requests trusted by their head
  // (the configuration routes take the biggest bodies, and nothing the API
  // takes comes near this), small_body_limit for all others (the routes
  // open to everyone take at most a DNS message). Beyond it: 413.
  size_t body_limit = 8 * 1024 * 1024;
  size_t small_body_limit = 64 * 1024;
  // Whether a request may send up to body_limit; unset: every request may.
  std::function<bool(const component::tls::Request& head)> trusted;
  // From the start of a request (the connection's start for its first,
  // the request's first byte for later ones) to the end of its head, and
  // to the end of its body.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  // Between two requests of a kept-alive connection.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
};

// Serves conn until the client closes it, a time-out passes, a request
// fails to parse (answered 400, 413 or 431 and closed), a reply has status
// 400, or a handler hijacks it; closes conn unless it was hijacked. A
// request whose Transfer-Encoding does not end in chunked has no length
// the server can trust: it is answered 400 (RFC 9112 6.3).
boost::asio::awaitable<void> ServeHttp1(std::shared_ptr<common::net::Conn> conn,
                                        component::tls::Handler handler,
                                        Http1Limits limits = {});

}  // namespace tarvok::hub::route
