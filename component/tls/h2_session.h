// HTTP/2 over any Conn on lib/http2's sans-I/O session: one pump per
// connection (a reading task that feeds the session and hands its events
// to the streams waiting for them, and a writing task that drains its
// output), and streams that any task on any worker may use. The session
// and the stream queues sit behind one short lock that is never held
// across an await.
//
//   auto h2 = H2Conn::Client(conn);                      // preface goes out
//   auto s = (*h2)->Open({{":method", "PUT"}, ...});      // a stream, body open
//   co_await (*s)->Write(bytes);
//   auto head = co_await (*s)->Response({});              // the response head
//   co_await (*s)->Read(buf);                             // its body
//
// ServeHTTP2 is the one HTTP/2 server of the engine: the HTTPS listener
// (https.h), the REST controller and the carriers of the inbound servers
// all serve their HTTP/2 connections through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/tls/http.h"
#include "lib/http2/session.h"
#include "lib/runtime/context.h"

namespace tarvok::component::tls {

class H2Pump;
struct H2StreamState;

// The server's local address, in the context of every request it serves.
extern const lib::runtime::ContextKey<common::net::Address> kH2LocalAddrKey;

// One request/response exchange. Read returns the peer's body; Write sends
// ours (waiting while the peer lets too much pile up). One reader and one
// writer at a time.
class H2Stream {
 public:
  H2Stream(std::shared_ptr<H2Pump> pump, std::shared_ptr<H2StreamState> st, int32_t id);
  ~H2Stream();
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  int32_t Id() const { return id_; }
  // Client: the response head (":status" first). Fails when the stream is
  // reset, the connection ends, or ctx ends.
  boost::asio::awaitable<lib::runtime::Result<lib::http2::Headers>> Response(
      lib::runtime::Context ctx);
  // ErrEOF() after the peer's last byte.
  boost::asio::awaitable<lib::runtime::Result<size_t>> Read(std::span<std::byte> buf);
  boost::asio::awaitable<lib::runtime::Result<size_t>> Write(std::span<const std::byte> buf);
  // Ends our side (END_STREAM once what is queued has gone).
  lib::runtime::Status CloseWrite();
  // Ends both sides at once (RST_STREAM CANCEL), unless the stream is gone.
  void Reset();
  // Fails pending and later reads with ErrTimeout() while t has passed;
  // writes are left alone.
  void SetReadDeadline(common::net::Deadline t);

 private:
  std::shared_ptr<H2Pump> pump_;
  std::shared_ptr<H2StreamState> st_;
  int32_t id_;
};

class H2Conn {
 public:
  // A client on conn; the pump starts at once on conn's executor. With
  // ping_after above 0, a connection that has received nothing for that
  // long is pinged, and closed with a time-out error when nothing arrives
  // within ping_timeout after the ping.
  static lib::runtime::Result<std::shared_ptr<H2Conn>> Client(
      std::shared_ptr<common::net::Conn> conn, lib::http2::Settings settings = {},
      std::chrono::nanoseconds ping_after = {},
      std::chrono::nanoseconds ping_timeout = std::chrono::seconds(15));

  ~H2Conn();
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // Client: a new stream with a request head; its body stays open unless
  // end_stream (a request without body).
  lib::runtime::Result<std::shared_ptr<H2Stream>> Open(const lib::http2::Headers& request,
                                                       bool end_stream = false);
  // False after a GOAWAY, a failure or Close, or at the stream limit.
  bool CanTakeNewRequest() const;
  // False after a GOAWAY, a failure or Close: no request will go out on it
  // again. Requests beyond the peer's stream limit wait in the session.
  bool Alive() const;
  // Forced: every stream fails with why, the connection is closed.
  void Close(lib::runtime::Error why);
  // Graceful: GOAWAY; the connection closes once the open streams are done.
  void Shutdown();
  // Completes when the pump has ended.
  boost::asio::awaitable<void> Done() const;
  common::net::Address LocalAddr() const;
  common::net::Address RemoteAddr() const;

 private:
  explicit H2Conn(std::shared_ptr<H2Pump> pump) : pump_(std::move(pump)) {}
  std::shared_ptr<H2Pump> pump_;
};

// Serves conn (cleartext or after TLS), calling server->handler for each
// stream in a task of its own, until the client or the connection ends it
// or the connection stays without streams for idle_timeout (0: never).
// Response fields that only HTTP/1.1 knows (Connection, Keep-Alive,
// Transfer-Encoding, Upgrade) are left out; a handler that throws resets
// its stream. Closes conn before it returns.
boost::asio::awaitable<void> ServeHTTP2(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<const HttpServer> server,
                                        std::chrono::nanoseconds idle_timeout = {});

}  // namespace tarvok::component::tls
