// The multiplexing client: streams and UDP flows to many destinations over a
// few underlying connections to one server.
//
// Each underlying connection is dialled (through the dial function, to the
// marker destination) when a stream finds no session to join, starts with
// the preamble and, with fixed-rate sending on, exchanges rates on its first
// stream. The choice for each new stream: sessions that ended are dropped;
// with fixed-rate sending the first session is always used; otherwise the
// usable session with the fewest streams, unless it already carries streams
// and the limits call for another connection (with a connection limit:
// while fewer than max_connections sessions exist and it carries at least
// min_streams; without one: once it carries max_streams, or at once when
// max_streams is 0).
//
// One new connection is dialled at a time, and it never holds up a stream
// that an existing session can take: meanwhile streams go to the least
// loaded usable session, and only with none do they wait for the dial. A
// connection dialled while the client resets or closes is closed again
// instead of joining; after Close every dial fails with ErrClientClosed()
// and opens nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"

namespace tarvok::transport::mux {

using common::net::Address;
using common::net::Conn;
using common::net::PacketConn;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;

// "multiplexing client closed".
const Error& ErrClientClosed();

struct BrutalOptions {
  bool enabled = false;
  uint64_t send_bps = 0;
  uint64_t receive_bps = 0;
};

struct ClientOptions {
  // Opens one underlying connection to the server (the caller knows the
  // marker destination from lib/mux/markers.h).
  std::function<boost::asio::awaitable<Result<std::shared_ptr<Conn>>>(Context)> dial;
  std::string protocol;  // "smux", "yamux", "h2mux"; empty: "h2mux"
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  BrutalOptions brutal;
};

class Client {
 public:
  // Fails with "unknown protocol: <text>".
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  virtual ~Client() = default;

  // A stream to destination (a domain or IP with a port); the destination
  // must name a host or an IP ("destination has neither host nor IP").
  virtual boost::asio::awaitable<Result<std::shared_ptr<Conn>>> DialContext(
      Context ctx, Address destination) = 0;
  // A UDP flow to destination; datagrams written to it go there whatever
  // address they name.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacket(
      Context ctx, Address destination) = 0;
  // Closes every session and underlying connection; later dials open new
  // ones. Dials in progress are cancelled.
  virtual void Reset() = 0;
  // Reset, and from then on every dial fails with ErrClientClosed().
  virtual void Close() = 0;
  // Live sessions (for tests and statistics).
  virtual size_t NumSessions() const = 0;
};

}  // namespace tarvok::transport::mux
