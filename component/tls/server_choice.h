// Which TLS a standard server shakes hands on. A server context whose
// settings the engine's own TLS (lib/tls) serves as OpenSSL would (its
// certificates, ALPN order, client authentication and CA pool, and no
// version bound below TLS 1.3 or groups of one's own) answers, on the
// engine, every first record that holds a whole ClientHello the engine
// answers as OpenSSL would: one that offers TLS 1.3, a suite, a group and
// a signature scheme the engine has for the certificate, and an ALPN list
// that meets ours. Anything else (TLS 1.2 only, a hello split over
// records, other settings) stays on OpenSSL. These hold both sides for
// tests and for the front doors that read the first record.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "component/tls/conn.h"
#include "lib/tls/config.h"

namespace tarvok::component::tls::detail {

// The engine's configuration for the servers of cfg, or null when some
// setting of cfg is one the engine does not serve as OpenSSL does.
std::shared_ptr<const lib::tls::Config> EngineServerConfig(const ca::Config& cfg);

// Whether record (a whole TLS record: 5-byte header and body) carries a
// hello the engine's server of cfg answers as OpenSSL's would.
bool EngineAnswers(const lib::tls::Config& cfg, std::span<const std::byte> record);

// A server context whose servers always run on OpenSSL.
Result<std::shared_ptr<const TLSContext>> NewOpenSSLServerContext(
    std::shared_ptr<const ca::Config> cfg);
// The engine configuration of a context's servers; null: OpenSSL only.
std::shared_ptr<const lib::tls::Config> ServerEngineConfig(const TLSContext& ctx);

}  // namespace tarvok::component::tls::detail
