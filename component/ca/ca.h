// The engine's trust anchors and the one way outbound TLS configurations are
// made.
//
// The global pool holds the system trust store (unless DISABLE_SYSTEM_CA),
// the bundle compiled into the program (unless DISABLE_EMBED_CA) and the
// custom certificates of the configuration. Every configuration apply calls
// ResetCertificate and then AddCertificate per custom certificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "component/ca/config.h"
#include "component/ca/fingerprint.h"
#include "component/ca/keypair.h"
#include "component/ca/path.h"
#include "component/ca/pool.h"

namespace tarvok::component::ca {

// Adds a PEM text (every certificate in it) or one DER certificate to the
// global pool. Errors: "certificate is empty", "add certificate failed".
Status AddCertificate(std::string_view certificate);
// Rebuilds the global pool from its sources, dropping custom certificates.
// Configurations made before keep the pool they hold.
void ResetCertificate();
// The current global pool itself (not a copy).
std::shared_ptr<CertPool> GetCertPool();

struct Option {
  // Completed in place and returned; null: a new configuration.
  std::shared_ptr<Config> TLSConfig;
  // SHA-256 pin; empty: no pinning.
  std::string Fingerprint;
  // Trust only the embedded bundle.
  bool ZeroTrust = false;
  // Client certificate and key: PEM text or file path.
  std::string Certificate;
  std::string PrivateKey;
};

// Sets the engine clock as the time source, the root pool, the pin (which
// replaces chain and host-name verification) and the client certificate.
Result<std::shared_ptr<Config>> GetTLSConfig(Option opt);

namespace detail {

// The compiled-in bundle (PEM text; may be empty).
std::string_view EmbeddedBundle();

struct PoolSources {
  bool disable_system = false;
  bool disable_embed = false;
  // The system store: a PEM bundle file, else every file of a directory.
  std::string system_file;
  std::string system_dir;
  std::string_view embedded;
};
// The sources of the global pool: the switches as read at start and the
// system's locations.
PoolSources DefaultPoolSources();
std::shared_ptr<CertPool> BuildPool(const PoolSources& sources);
// Replaces the global pool's sources (tests); the next build uses them.
void SetPoolSources(PoolSources sources);

// The standard boolean text forms; anything else is false.
bool ParseBool(std::string_view text);

}  // namespace detail

}  // namespace tarvok::component::ca
