// The VLESS server: VLESS (service.h) on every address of its record,
// under TLS (OpenSSL, or the engine's TLS when ECH keys are set), under
// REALITY, or under the VLESS encryption alone, optionally carried by a
// WebSocket on a path and by the gun tunnel on a service name, both on the
// one port. A refused connection is closed without a byte in reply.
#pragma once

#include <memory>

#include "adapter/inbound/inbound.h"
#include "constant/dispatch.h"
#include "lib/runtime/error.h"
#include "listener/config/servers.h"

namespace tarvok::listener::vless {

// Fails, leaving nothing open, with: the handler's, the decryption
// setting's, the TLS settings' errors ("certificate is unavailable in
// reality", "client-auth is unavailable in reality", key pair, client CA,
// ECH key and REALITY loading), "disallow using Vless without any
// certificates/reality/decryption config", and the first listen error.
// Without additions the inbound name is "DEFAULT-VLESS".
//
// With a WebSocket path or a gun service the port serves HTTP (HTTPS under
// TLS or REALITY; cleartext HTTP/1.1 and HTTP/2 with the encryption alone):
// HTTP/2 requests for the gun service and HTTP/1.1 upgrades on the path
// carry VLESS, every other request is answered "not found", and a failed
// upgrade 500 without its cause.
lib::runtime::Result<std::shared_ptr<constant::MultiAddrListener>> New(
    std::shared_ptr<constant::Tunnel> tunnel, adapter::inbound::Additions additions,
    const config::VlessServer& config);

}  // namespace tarvok::listener::vless
