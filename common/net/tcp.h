// TCP and UDP sockets as engine connections: dialling, listening and binding
// on a worker's executor. Deadlines are native: per-direction timers cancel
// just the pending operation of their direction, so a timed-out read loses no
// byte and leaves the connection usable.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::common::net {

// Accepts stream connections.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; it lives on the listener's executor, or on
  // conn_executor when one is given. Fails with ErrClosed() after Close, and
  // with ErrCanceled() when the awaiting coroutine is cancelled (the listener
  // stays usable). One Accept at a time.
  virtual boost::asio::awaitable<Result<std::shared_ptr<Conn>>> Accept() = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<Conn>>> Accept(
      boost::asio::any_io_executor conn_executor) = 0;
  virtual Address Addr() const = 0;
  // Thread-safe, idempotent; fails a pending Accept.
  virtual Status Close() = 0;

  // Another listener on the same listening socket whose accepts run on ex
  // (its connections live there), so that every worker can accept for
  // itself: the kernel hands each connection to one of them. Closing this
  // listener closes its shares; closing a share ends only that share.
  // nullptr when this listener cannot be shared or is closed. Thread-safe.
  virtual std::shared_ptr<Listener> Share(boost::asio::any_io_executor ex) {
    (void)ex;
    return nullptr;
  }
};

// Connects to an IP address (Address::IP with network "tcp", "tcp4" or
// "tcp6"). The connection lives on ex.
boost::asio::awaitable<Result<std::shared_ptr<Conn>>> DialTCP(boost::asio::any_io_executor ex,
                                                              Address addr);

// Listens on an IP address; port 0 picks a free port (see Addr()).
Result<std::shared_ptr<Listener>> ListenTCP(boost::asio::any_io_executor ex, Address addr);

// Binds a UDP socket to an IP address (network "udp", "udp4" or "udp6").
Result<std::shared_ptr<PacketConn>> ListenUDP(boost::asio::any_io_executor ex, Address addr);

}  // namespace tarvok::common::net
