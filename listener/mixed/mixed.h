// The mixed front end: SOCKS4, SOCKS5 and HTTP proxy clients on one port,
// told apart by the first byte the client sends. A client has 10 seconds
// for its first request (the SOCKS handshake or the first HTTP head).
#pragma once

#include "listener/http/server.h"

namespace tarvok::listener::mixed {

using http::AuthServer;
using http::Listener;

// Without additions: "DEFAULT-MIXED" with empty special rules. The UDP
// relay of the same address is opened separately (socks::NewUDP).
lib::runtime::Result<std::shared_ptr<Listener>> NewWithConfig(
    const AuthServer& server, std::shared_ptr<constant::Tunnel> tunnel,
    adapter::inbound::Additions additions);

}  // namespace tarvok::listener::mixed
