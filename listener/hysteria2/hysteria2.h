// The Hysteria2 inbound: one Hysteria2 server instance per UDP listen
// address, sharing the users and settings, handing proxied streams and UDP
// sessions to the shared protocol-server handler.
#pragma once

#include <memory>

#include "adapter/inbound/inbound.h"
#include "constant/dispatch.h"
#include "listener/config/servers.h"

namespace tarvok::listener::hysteria2 {

// Fails, leaving nothing open, with: "missing obfs password", "unknown
// obfs type: <obfs>", the masquerade's errors, the TLS loaders' errors,
// the bandwidth errors ("invalid up: ...") and the first listen error.
// Without additions the inbound name is "DEFAULT-HYSTERIA2".
lib::runtime::Result<std::shared_ptr<constant::MultiAddrListener>> New(const config::Hysteria2Server& config,
                                                                       std::shared_ptr<constant::Tunnel> tunnel,
                                                                       adapter::inbound::Additions additions);

}  // namespace tarvok::listener::hysteria2
