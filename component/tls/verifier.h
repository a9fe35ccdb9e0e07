// The engine's certificate checks for the TLS engine of lib/tls: chains
// against a CA pool (the system store when none is given), judged at the
// configuration's clock, with the host-name check for servers.
#pragma once

#include <memory>

#include "component/ca/config.h"
#include "lib/tls/config.h"

namespace tarvok::component::tls {

// server: true to check a server's chain (and the name given to Verify),
// false for a client's chain. time null: the system clock.
std::shared_ptr<const lib::tls::CertificateVerifier> NewPoolVerifier(
    std::shared_ptr<ca::CertPool> pool, bool server);

}  // namespace tarvok::component::tls
