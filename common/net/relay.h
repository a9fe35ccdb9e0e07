// Joins two stream connections until both directions have ended.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::common::net {

// Copies left to right and right to left at the same time. A direction that
// fails closes its destination; one that reaches a clean end of stream
// half-closes its destination (write shutdown found along its chain, else a
// full close). Returns once both directions have ended, with both
// connections closed. Sets no time-out of its own.
boost::asio::awaitable<void> Relay(std::shared_ptr<Conn> left, std::shared_ptr<Conn> right);

}  // namespace tarvok::common::net
