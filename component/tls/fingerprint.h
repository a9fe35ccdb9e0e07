// Client fingerprints: the table from the configuration's fingerprint names
// ("client-fingerprint", "global-client-fingerprint") to the hello
// identities of lib/tls, the process-wide default name, and the converters
// and constructors that put a standard TLS configuration under the engine's
// own TLS implementation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "component/ca/config.h"
#include "component/tls/uconn.h"
#include "lib/tls/config.h"
#include "lib/tls/hello.h"

namespace tarvok::component::tls {

using lib::tls::HelloID;

// Draws the "randomized" identity's seed from the system CSPRNG. Start-up
// calls it once; it fails (and start must fail) when no seed can be drawn,
// since a fixed seed would give every process the same "random" shape.
Status InitFingerprints();

// The identity for a name: empty falls back to the default name; "" and
// "none" give nothing; "random" gives the one random pick of the process;
// an unknown name warns "wrong clientFingerprint:<name>" and gives nothing.
std::pair<HelloID, bool> GetFingerprint(std::string_view name);
void SetGlobalFingerprint(std::string name);
std::string GlobalFingerprint();

// The identity stored for "chrome" and the one used in its place when a
// server lacks X25519MLKEM768.
const HelloID& HelloChromeAuto();
const HelloID& HelloChrome120();

// A client with the hello of id; nothing is sent before the handshake.
Result<std::shared_ptr<UConn>> UClient(std::shared_ptr<common::net::Conn> conn,
                                       std::shared_ptr<const lib::tls::Config> cfg, HelloID id);
// A client with the engine's plain (non-imitating) hello.
Result<std::shared_ptr<UConn>> Client(std::shared_ptr<common::net::Conn> conn,
                                      std::shared_ptr<const lib::tls::Config> cfg);

// A new engine configuration from a standard one. Lists are copied, so
// changing one configuration never changes the other; the CA pools are
// shared, as every configuration made from a pool follows it. Fails when a
// certificate cannot be converted ("tls: certificate cannot be used with a
// client fingerprint: %w"), its key being of a kind the engine's TLS
// cannot sign with.
Result<std::shared_ptr<lib::tls::Config>> UConfig(const ca::Config& cfg);
Result<lib::tls::Certificate> UCertificate(const ca::KeyPair& pair);

// Builds the hello of a fingerprinted client that has not shaken hands,
// with ALPN cut down to "http/1.1" (added last when the hello has none),
// so the server cannot choose HTTP/2 for a connection that carries
// HTTP/1.1. The random, session ID and key shares stay as first built.
Status BuildWebsocketHandshakeState(UConn& conn);

namespace detail {
// The random pick's table and the identity of "randomized", for tests.
const std::vector<std::pair<std::string, int>>& RandomWeights();
std::optional<HelloID> RandomizedIdentity();
}  // namespace detail

}  // namespace tarvok::component::tls
