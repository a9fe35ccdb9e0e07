// The AnyTLS server: TLS on every address of its record; each connection
// opens with a password digest and a padding block in its first TLS record,
// then carries one AnyTLS session whose streams are each one proxied
// connection of the digest's user. A wrong digest or a preamble that is not
// whole in the first record closes the connection without a byte in reply.
#pragma once

#include <memory>

#include "adapter/inbound/inbound.h"
#include "constant/dispatch.h"
#include "lib/runtime/error.h"
#include "listener/config/servers.h"

namespace tarvok::listener::anytls {

// Fails, leaving nothing open, with: the TLS settings' errors (key pair,
// client certificates, ECH keys); "incorrect padding scheme format" for a
// "padding-scheme" the sessions cannot use; the first listen error;
// "disallow using AnyTLS without certificates config". Without additions
// the inbound name is "DEFAULT-ANYTLS".
//
// Users with the same password share one digest: their connections count
// as the first of them in name order (New warns).
lib::runtime::Result<std::shared_ptr<constant::MultiAddrListener>> New(
    const config::AnyTLSServer& config, std::shared_ptr<constant::Tunnel> tunnel,
    adapter::inbound::Additions additions);

}  // namespace tarvok::listener::anytls
