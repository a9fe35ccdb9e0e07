// kcptun: reliable streams over UDP. Each UDP socket carries one KCP session
// (FEC and a per-datagram cipher below it, optionally snappy compression
// above it); an smux session on top carries many streams.
//
// Client: OpenStream hands out one multiplexed stream per call, spreading
// them over `Conn` sessions in rotation; a session is made when its slot is
// empty, closed or expired (AutoExpire), and an expired one keeps its open
// streams for ScavengeTTL more seconds before the scavenger closes it.
// Close ends the scavenger and closes every session the client made;
// OpenStream fails afterwards.
//
// Server: Serve runs KCP on a caller-owned UDP socket and calls the handler,
// in a task of its own, with every stream a client opens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "transport/kcptun/config.h"

namespace tarvok::transport::kcptun {

using common::net::Address;
using common::net::Conn;
using common::net::PacketConn;
using lib::runtime::Context;

// "kcptun: client closed".
const Error& ErrClientClosed();

struct Dialed {
  std::shared_ptr<PacketConn> socket;  // the session takes it over
  Address server;
};
using DialFunc = std::function<boost::asio::awaitable<Result<Dialed>>(Context)>;

class Client {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Refuses records that Config::Check refuses. clock: for tests.
  static Result<std::shared_ptr<Client>> New(Config config, Clock clock = {});
  virtual ~Client() = default;

  virtual boost::asio::awaitable<Result<std::shared_ptr<Conn>>> OpenStream(Context ctx, DialFunc dial) = 0;
  virtual void Close() = 0;

  // The scavenger's pass (it runs one every 5 seconds while AutoExpire > 0);
  // exposed so that tests with their own clock can drive it.
  virtual void Scavenge() = 0;
  // Sessions alive now, in rotation or waiting for the scavenger.
  virtual size_t LiveSessions() const = 0;
  virtual const Config& Settings() const = 0;
};

class Server {
 public:
  using Handler = std::function<void(std::shared_ptr<Conn>)>;
  static Result<std::shared_ptr<Server>> New(Config config);
  virtual ~Server() = default;
  // Serves until reading socket fails (its owner closes it to stop) and
  // returns that error. Closes the sessions it made before it returns.
  virtual boost::asio::awaitable<Status> Serve(std::shared_ptr<PacketConn> socket, Handler handler) = 0;
  virtual const Config& Settings() const = 0;
};

}  // namespace tarvok::transport::kcptun
