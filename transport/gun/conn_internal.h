// What a gun stream rides on, client or server side, and the stream
// connection over it that frames writes and unframes reads.
#pragma once

#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "transport/gun/gun.h"

namespace tarvok::transport::gun::detail {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Writes may go out: the request is open (client) or answered (server).
  // Fails with the set-up's error.
  virtual boost::asio::awaitable<Status> Opened() = 0;
  // Reads may start: the response head has come and was 200.
  virtual boost::asio::awaitable<Status> Ready() = 0;
  virtual boost::asio::awaitable<Result<size_t>> ReadBody(std::span<std::byte> buf) = 0;
  virtual boost::asio::awaitable<Status> WriteBody(std::span<const std::byte> buf) = 0;
  // Ends the exchange (and a set-up still waiting); idempotent.
  virtual Status Close() = 0;
  virtual void SetReadDeadline(common::net::Deadline t) = 0;
  virtual common::net::Address LocalAddr() const = 0;
  virtual common::net::Address RemoteAddr() const = 0;
  virtual boost::asio::any_io_executor Executor() const = 0;
};

std::shared_ptr<common::net::Conn> NewGunConn(std::shared_ptr<Tunnel> tunnel);

// The executor of the calling task, else one of the default runtime's.
boost::asio::any_io_executor CallerExecutor();

}  // namespace tarvok::transport::gun::detail
