// Helpers of the driver's peer tests: TLS settings for both sides with a
// throwaway certificate, waiting for a child server's port, and building
// the quic-go peer (testdata/quicpeer.go) once per run.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/testutil/peer.h"
#include "lib/crypto/sign.h"
#include "lib/quic/connection.h"
#include "lib/quic/peer_testing.h"

namespace tarvok::common::quic::testing {

inline std::shared_ptr<lib::quic::Config> ClientConfig(std::string alpn = "h3") {
  auto tls = std::make_shared<lib::tls::Config>();
  tls->server_name = "localhost";
  tls->insecure_skip_verify = true;
  tls->next_protos = {std::move(alpn)};
  auto cfg = std::make_shared<lib::quic::Config>();
  cfg->tls = tls;
  return cfg;
}

// Null when the key does not load.
inline std::shared_ptr<lib::quic::Config> ServerConfig(const lib::quic::testing::TestCert& cert,
                                                       std::string alpn = "h3") {
  const auto pem = lib::quic::testing::ReadFile(cert.key);
  auto key = lib::crypto::PrivateKey::FromPem(std::string(pem.begin(), pem.end()));
  if (!key) return nullptr;
  auto tls = std::make_shared<lib::tls::Config>();
  tls->certificates = {lib::tls::Certificate{{lib::quic::testing::ReadFile(cert.der)},
                                             std::make_shared<const lib::crypto::PrivateKey>(*key),
                                             {},
                                             {},
                                             {}}};
  tls->next_protos = {std::move(alpn)};
  auto cfg = std::make_shared<lib::quic::Config>();
  cfg->tls = tls;
  return cfg;
}

// Waits (boundedly) until a child program has bound the port. The kernel's
// socket table tells without touching the port: a probe that binds it would
// now and then hold it just as the program binds, which then fails to start.
inline void WaitBound(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (testutil::UDPPortBound(port)) return;
    usleep(10000);
  }
  ADD_FAILURE() << "the server never bound its port";
}

// gtlsserver (ngtcp2's example server) on 127.0.0.1 with a throwaway
// certificate, bound when constructed. The port is one closed before the
// server starts: a socket of our own on a port of the system's choosing
// closes on its worker, perhaps after the server tried to bind the port.
struct TheirServer {
  lib::quic::testing::TestCert cert;
  uint16_t port = testutil::FreeUDPPort();
  lib::quic::testing::Child child;
  TheirServer()
      : child({"/usr/sbin/gtlsserver", "-q", "127.0.0.1", std::to_string(port), cert.key.string(), cert.cert.string()},
              cert.dir / "server.log") {
    WaitBound(port);
  }
};

// The quic-go peer, built offline in GOPATH mode; empty when the toolchain
// or the library is missing.
inline const std::string& QuicGoPeer() {
  if (!std::filesystem::exists("/usr/share/gocode/src/github.com/lucas-clemente/quic-go/http3")) {
    static const std::string none;
    return none;
  }
  const auto& built =
      testutil::BuildGoPeer("quicpeer", std::string(TARVOK_SOURCE_DIR) + "/common/quic/testdata/quicpeer.go");
  if (!built.error.empty()) ADD_FAILURE() << built.error;
  return built.path;
}

}  // namespace tarvok::common::quic::testing
