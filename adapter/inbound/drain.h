// How a protocol server lets go of a connection whose first bytes failed its
// check (a wrong key, a replay, a stale timestamp): it reads on and discards
// for a bounded, randomised amount and time before it closes, writing
// nothing. A server that closed the moment the check failed would tell an
// active prober, by the byte count at which the close comes, how much the
// check reads; here that point moves with every server and connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::adapter::inbound {

class Drain {
 public:
  // Every connection reads on for the server's base (drawn here, from
  // min_bytes up to max_bytes) plus up to `jitter` bytes more of its own,
  // for at most a time drawn between min_time and max_time.
  struct Shape {
    size_t min_bytes = 54;
    size_t max_bytes = 3266;
    size_t jitter = 64;
    std::chrono::milliseconds min_time{1000};
    std::chrono::milliseconds max_time{10000};
  };
  explicit Drain(Shape shape);
  Drain() : Drain(Shape{}) {}

  // Reads conn (the raw connection, below any failed decoder) until its
  // share has come, the time drawn has passed, not_after has come or the
  // peer ends, then closes it.
  boost::asio::awaitable<void> Close(std::shared_ptr<common::net::Conn> conn,
                                     common::net::Deadline not_after) const;

  // What one connection's share comes to (for tests).
  size_t Bytes() const;
  std::chrono::milliseconds Time() const;

 private:
  Shape shape_;
  size_t base_ = 0;
};

}  // namespace tarvok::adapter::inbound
