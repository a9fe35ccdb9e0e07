// TLS for the front ends: the server context an AuthServer asks for.
#pragma once

#include <memory>
#include <string_view>

#include "component/ca/config.h"
#include "component/tls/conn.h"
#include "listener/http/server.h"

namespace tarvok::listener::http {

// "request", "require-any", "verify-if-given", "require-and-verify";
// anything else asks for no client certificate.
component::ca::ClientAuthType ClientAuthTypeFromString(std::string_view s);

// Null when the server has no certificate (plain listener). Client
// certificate settings are still loaded, and their errors returned, without
// a certificate.
lib::runtime::Result<std::shared_ptr<const component::tls::TLSContext>> ServerTLS(
    const AuthServer& server);

}  // namespace tarvok::listener::http
