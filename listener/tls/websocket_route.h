// The HTTP/1.1 side of a WebSocket carrier port: one request head, and the
// upgrade when it asks for the carrier's path.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::listener::http {

// Reads one request head from conn (within 30 s) and answers the WebSocket
// upgrade when its path (the target up to "?") is ws_path. Any other request
// is answered "404 Not Found" and a failed upgrade "500 Internal Server
// Error", both without a body, and conn closed; a prober learns nothing, the
// upgrade's cause goes to the debug log as "<tag> WebSocket upgrade failed:
// <cause>". Null when conn was answered or closed.
boost::asio::awaitable<std::shared_ptr<common::net::Conn>> AcceptWebsocket(
    std::shared_ptr<common::net::Conn> conn, std::string ws_path, std::string tag);

}  // namespace tarvok::listener::http
