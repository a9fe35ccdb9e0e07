// The ShadowTLS client carrier: over a TCP connection already made to the
// proxy server, a TLS handshake with the disguise host (relayed by the
// server to the real site), then the proxied bytes in the framing of the
// chosen version (1, 2 or 3). The framing's open points are in
// lib/tls/NOTES.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"

namespace tarvok::transport::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 0;
  std::vector<std::string> ALPN;
};

// Version 3 when the server's handshake records do not carry our tags
// (the peer is not a ShadowTLS server keyed with our password).
const lib::runtime::Error& ErrTrafficHijacked();

// Runs the handshake and returns the connection that carries the data (the
// given one for version 1). Closes nothing on failure.
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> NewShadowTLS(
    lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn, ShadowTLSOption option);

}  // namespace tarvok::transport::shadowtls
