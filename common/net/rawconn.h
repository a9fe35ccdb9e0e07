// Access to the system socket under a connection, for code that sets socket
// options. Connections backed by a socket offer RawConnAccessor; in-memory
// and tunnelled connections do not.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/error.h"

namespace tarvok::common::net {

// A handle on one system socket.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Runs fn with the socket's descriptor, which stays open while fn runs.
  // Fails without running fn when the socket is already closed. fn must not
  // close the descriptor or keep it.
  virtual lib::runtime::Status Control(const std::function<void(int fd)>& fn) = 0;
  // Waits until a datagram can be read, leaving it in the socket: for
  // callers that read with system calls of their own. Fails once the socket
  // is closed; sockets that cannot wait this way (CanWaitDatagram false)
  // always fail.
  virtual bool CanWaitDatagram() const { return false; }
  virtual boost::asio::awaitable<lib::runtime::Status> WaitDatagram() {
    co_return lib::runtime::Fail("waiting for readability is not supported");
  }
};

// The capability of a connection that can hand out its socket.
class RawConnAccessor {
 public:
  virtual ~RawConnAccessor() = default;
  // The handle stays valid as long as the connection does.
  virtual lib::runtime::Result<RawConn*> SyscallConn() = 0;
};

}  // namespace tarvok::common::net
