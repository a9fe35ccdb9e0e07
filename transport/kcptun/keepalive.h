// The multiplexer's keep-alive over the connection under an smux session:
// a NOP frame every interval, between whole writes of the session, and the
// connection closed when nothing at all arrived for the time-out. Deployed
// peers close sessions that stay silent, so an idle session must speak.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/net/conn.h"

namespace tarvok::transport::kcptun {

// Every Write of the returned connection must be one or more whole frames
// (as the multiplexing pump writes them).
std::shared_ptr<common::net::Conn> NewKeepAlive(std::shared_ptr<common::net::Conn> conn, uint8_t version,
                                                std::chrono::milliseconds interval,
                                                std::chrono::milliseconds timeout);

}  // namespace tarvok::transport::kcptun
