// The TLS configuration record that every TLS user of the engine fills and
// component/tls turns into a handshake: one record for the client and the
// server side, like the platform's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "component/ca/keypair.h"
#include "component/ca/pool.h"
#include "lib/runtime/error.h"

namespace tarvok::component::ca {

using TimeSource = std::function<std::chrono::system_clock::time_point()>;
// Fills the span with random bytes.
using RandSource = std::function<void(std::span<unsigned char>)>;

// The peer's certificates as it sent them (DER), leaf first.
using RawCerts = std::vector<std::vector<unsigned char>>;
// Runs after the platform's own verification (or instead of it when that is
// switched off); a failure ends the handshake with that error.
using PeerCertificateVerifier = std::function<Status(const RawCerts& raw)>;

// What a server asks of its clients' certificates.
enum class ClientAuthType : uint8_t {
  kNoClientCert,
  kRequestClientCert,           // asked for, not required, not verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // not required, verified against client_cas if sent
  kRequireAndVerifyClientCert,  // required and verified against client_cas
};

// Whether a client follows a server's request to renegotiate.
enum class RenegotiationSupport : uint8_t {
  kRenegotiateNever,
  kRenegotiateOnceAsClient,
  kRenegotiateFreelyAsClient,
};

struct Config {
  // Hello randoms, session IDs and the like; null: the system CSPRNG.
  RandSource rand;
  // Client: the name sent as SNI (unless it is an IP address) and checked
  // against the server's certificate. Empty is allowed only together with
  // insecure_skip_verify.
  std::string server_name;
  // ALPN protocols, most preferred first (a server picks by its own order).
  std::vector<std::string> next_protos;
  // Client: skip chain and host-name verification; verify_peer_certificate
  // still runs.
  bool insecure_skip_verify = false;
  // Client: the trust anchors; null means the system's trust store.
  std::shared_ptr<CertPool> root_cas;
  // The clock that certificate validity is judged by; null: the system
  // clock.
  TimeSource time;
  PeerCertificateVerifier verify_peer_certificate;
  // Client: the certificate offered when the server asks for one. Server:
  // the certificate served (the first one).
  std::vector<KeyPair> certificates;
  // Server only.
  ClientAuthType client_auth = ClientAuthType::kNoClientCert;
  std::shared_ptr<CertPool> client_cas;

  // Every setting below left at its zero value means the TLS
  // implementation's default. Under a browser fingerprint the fingerprint
  // decides suites, groups and extensions; the versions still bound it.
  // TLS 1.2 suites (TLS 1.3 suites are not configurable), most preferred
  // first.
  std::vector<uint16_t> cipher_suites;
  // Bounds of the versions offered and accepted, as on the wire (0x0304
  // for TLS 1.3); 0: no bound of our own.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  // Named groups (key exchange), most preferred first.
  std::vector<uint16_t> curve_preferences;
  // Client: no resumption offered and no tickets kept. Server: none issued.
  bool session_tickets_disabled = false;
  RenegotiationSupport renegotiation = RenegotiationSupport::kRenegotiateNever;
};

}  // namespace tarvok::component::ca
