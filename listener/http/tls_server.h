// TLS for the front ends: what an AuthServer asks its socket to be wrapped
// in. Plain TLS goes through OpenSSL; TLS with ECH keys through the
// engine's own TLS (lib/tls), which can open ECH offers; REALITY through
// its own layer.
#pragma once

#include <memory>
#include <string_view>

#include "component/ca/config.h"
#include "component/tls/conn.h"
#include "constant/dispatch.h"
#include "lib/tls/config.h"
#include "listener/http/server.h"
#include "listener/reality/reality.h"

namespace tarvok::listener::http {

// "request", "require-any", "verify-if-given", "require-and-verify";
// anything else asks for no client certificate.
component::ca::ClientAuthType ClientAuthTypeFromString(std::string_view s);

// At most one of them is set; none: a plain listener.
struct ServerLayer {
  std::shared_ptr<const component::tls::TLSContext> openssl;
  std::shared_ptr<const lib::tls::Config> engine;  // a certificate and ECH keys
  std::shared_ptr<reality::Builder> reality;
};

// Client certificate settings are loaded, and their errors returned, also
// without a certificate. tunnel carries REALITY's pass-through connections.
lib::runtime::Result<ServerLayer> ServerTLS(const AuthServer& server, std::shared_ptr<constant::Tunnel> tunnel);

}  // namespace tarvok::listener::http
