// The redirect front end: TCP connections that the packet filter redirected
// to a local port, handed to the dispatcher with their pre-redirect
// destination. On Linux that destination comes from the connection-tracking
// entry (IPv4 and IPv6).
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/inbound.h"
#include "common/net/conn.h"
#include "listener/http/server.h"
#include "transport/socks5/addr.h"

namespace tarvok::listener::redir {

using http::Listener;

// Without additions: "DEFAULT-REDIR" with empty special rules. Listens with
// a plain TCP listen: no LAN check, no authentication.
lib::runtime::Result<std::shared_ptr<Listener>> New(std::string address,
                                                    std::shared_ptr<constant::Tunnel> tunnel,
                                                    adapter::inbound::Additions additions);

// The pre-redirect destination of an accepted connection as a SOCKS
// address; fails when the connection was not redirected.
lib::runtime::Result<transport::socks5::Addr> parserPacket(const common::net::Conn& conn);

}  // namespace tarvok::listener::redir
