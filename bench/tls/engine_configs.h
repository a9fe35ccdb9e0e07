// Our TLS engine's client and server configurations for the socket
// benchmarks: X25519 only, no tickets, the server on ThePki()'s certificate
// and the client checking nothing. Made once per process.
#pragma once

#include <memory>

#include "bench/tls/pki.h"
#include "component/ca/keypair.h"
#include "component/tls/fingerprint.h"
#include "lib/tls/config.h"

namespace tarvok::bench {

inline std::shared_ptr<const lib::tls::Config> OurClientCfg() {
  static auto cfg = [] {
    auto c = std::make_shared<lib::tls::Config>();
    c->server_name = "bench.test";
    c->insecure_skip_verify = true;
    c->session_tickets_disabled = true;
    c->curve_preferences = {lib::tls::kGroupX25519};
    return std::shared_ptr<const lib::tls::Config>(c);
  }();
  return cfg;
}

inline std::shared_ptr<const lib::tls::Config> OurServerCfg() {
  static auto cfg = [] {
    component::ca::Config base;
    base.certificates = {*component::ca::X509KeyPair(ThePki().cert_pem, ThePki().key_pem)};
    auto c = *component::tls::UConfig(base);
    c->session_tickets_disabled = true;
    c->curve_preferences = {lib::tls::kGroupX25519};
    return std::shared_ptr<const lib::tls::Config>(c);
  }();
  return cfg;
}

}  // namespace tarvok::bench
