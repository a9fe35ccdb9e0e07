// The engine's own way into the dispatcher: a connection that the engine
// opens as if a client had connected, with inbound type "Inner".
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/net/conn.h"
#include "constant/dispatch.h"

namespace tarvok::listener::inner {

// Stores the dispatcher that later callers pass to HandleTcp, and makes the
// engine's own HTTP requests (component/http) enter it.
void New(std::shared_ptr<constant::Tunnel> tunnel);
// The stored dispatcher; null until New.
std::shared_ptr<constant::Tunnel> GetTunnel();

// One end of an in-memory pipe whose other end the dispatcher handles
// towards address ("host:port"), through proxy when it is not empty. The
// caller owns and closes the returned end. The pipe and the dispatcher's
// task live on ex when it is given (the caller's connection's worker, so a
// relay into the pipe never crosses threads), else on the next worker.
// Fails with "tunnel uninitialized" without a dispatcher.
lib::runtime::Result<std::shared_ptr<common::net::Conn>> HandleTcp(
    std::shared_ptr<constant::Tunnel> tunnel, std::string_view address, std::string_view proxy,
    boost::asio::any_io_executor ex = {});

}  // namespace tarvok::listener::inner
