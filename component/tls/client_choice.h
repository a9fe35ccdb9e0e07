// Which TLS a standard client shakes hands on. A client context (conn.h)
// whose settings the engine's own TLS (lib/tls) speaks as OpenSSL would (no
// TLS 1.2 suites, groups or renegotiation of its own, client keys the engine
// can sign with) makes clients on that engine with its plain hello, which
// check the server's chain with the same store, purpose and host rules and
// report the same errors; any other context stays on OpenSSL. These two
// hold the clients side by side, for tests.
#pragma once

#include <memory>

#include "component/tls/conn.h"

namespace tarvok::component::tls::detail {

// A client context whose clients always run on OpenSSL.
Result<std::shared_ptr<const TLSContext>> NewOpenSSLClientContext(
    std::shared_ptr<const ca::Config> cfg);
// Whether the context's clients run on the engine.
bool ClientRunsOnEngine(const TLSContext& ctx);

}  // namespace tarvok::component::tls::detail
