// The transparent-proxy inbound. This build has no transparent socket
// support, so both constructors check that the address can be bound and then
// fail with "not supported on current platform"; callers log the error and
// run without the listener. Nothing stays open after either call.
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/inbound.h"
#include "listener/http/server.h"
#include "listener/socks/socks.h"

namespace tarvok::listener::tproxy {

const lib::runtime::Error& ErrNotSupported();

lib::runtime::Result<std::shared_ptr<http::Listener>> New(std::string address,
                                                          std::shared_ptr<constant::Tunnel> tunnel,
                                                          adapter::inbound::Additions additions);
lib::runtime::Result<std::shared_ptr<socks::UDPListener>> NewUDP(
    std::string address, std::shared_ptr<constant::Tunnel> tunnel,
    adapter::inbound::Additions additions);

}  // namespace tarvok::listener::tproxy
