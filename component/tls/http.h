// The HTTP server that the HTTPS listener serves: a handler and its
// time-outs. The listener's HTTP/2 side calls the handler for every stream;
// its HTTP/1.1 connections go to Accept and are served by whoever accepts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/address.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::component::tls {

// Header fields in arrival order. HTTP/2 names arrive in lower case.
using Header = std::vector<std::pair<std::string, std::string>>;

// The request body as it arrives.
class Body {
 public:
  virtual ~Body() = default;
  // At least one byte; ErrEOF() after the last one. Fails when the client
  // resets the stream or the connection ends.
  virtual boost::asio::awaitable<lib::runtime::Result<size_t>> Read(std::span<std::byte> buf) = 0;
};

struct Request {
  std::string method;
  std::string scheme;
  std::string host;    // :authority, else the Host field
  std::string target;  // :path
  std::string proto;   // "HTTP/2.0"
  Header header;
  common::net::Address remote_addr;
  // Ends when the client resets the stream or the connection ends.
  lib::runtime::Context ctx;
  std::shared_ptr<Body> body;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields sent with the status; changes after the status is sent are
  // ignored.
  virtual Header& ResponseHeader() = 0;
  // Sends nothing yet; the first Write or Flush (or the handler's return)
  // sends the status with the fields. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Queues data (status 200 unless WriteHeader came first) and waits while
  // the client lets too much of it pile up.
  virtual boost::asio::awaitable<lib::runtime::Status> Write(std::span<const std::byte> data) = 0;
  // Sends the status now, and what is queued as the client's window allows.
  virtual boost::asio::awaitable<lib::runtime::Status> Flush() = 0;
};

// Handles one request; the response ends when the handler returns.
using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<ResponseWriter> w,
                                                           std::shared_ptr<Request> r)>;

struct HttpServer {
  Handler handler;
  // 0: none.
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  // An HTTP/2 connection without streams for this long is closed.
  std::chrono::nanoseconds idle_timeout{0};
};

}  // namespace tarvok::component::tls
