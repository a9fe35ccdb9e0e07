// The multiplexing server: serves one underlying connection whose client
// sent the marker destination, and hands each stream and UDP flow in it to
// the handler with its own destination.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "transport/mux/client.h"

namespace tarvok::transport::mux {

// What receives the streams. Each call runs in a task of its own and owns
// the connection it is given (the server closes it when the call returns).
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual boost::asio::awaitable<void> NewConnection(Context ctx, std::shared_ptr<Conn> conn,
                                                     Address source, Address destination) = 0;
  virtual boost::asio::awaitable<void> NewPacketConnection(Context ctx,
                                                           std::shared_ptr<PacketConn> conn,
                                                           Address source,
                                                           Address destination) = 0;
};

struct ServerOptions {
  std::shared_ptr<ServerHandler> handler;
  // Refuse clients that do not pad ("non-padded connection rejected").
  bool padding = false;
  // Fixed-rate sending: the rates this server sends at most and receives.
  BrutalOptions brutal;
};

class Server {
 public:
  static std::shared_ptr<Server> New(ServerOptions options);
  virtual ~Server() = default;

  // Reads the preamble, then serves the session until it ends, ctx is
  // cancelled or the connection fails; conn is closed on return. Errors of
  // the preamble are returned; a session that ended is success.
  virtual boost::asio::awaitable<Status> NewConnection(Context ctx, std::shared_ptr<Conn> conn,
                                                       Address source) = 0;
};

}  // namespace tarvok::transport::mux
