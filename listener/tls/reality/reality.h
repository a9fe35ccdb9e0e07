// The REALITY server layer: a listening socket whose clients either prove
// the REALITY token in their hello and get a TLS 1.3 session with us, or
// are passed through, byte for byte and hello included, to a real site
// (Dest), so the port answers as that site does.
//
//   auto builder = Build(cfg, tunnel);            // once per listener
//   auto ln = (*builder)->NewListener(tcp_listener);
//   auto conn = co_await ln->Accept();            // authenticated clients only
//
// Pass-through connections enter the dispatcher through the inner inbound
// ("Inner", towards Dest, through Proxy when it is set).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/net/tcp.h"
#include "constant/dispatch.h"
#include "lib/crypto/secret.h"
#include "lib/crypto/sign.h"
#include "lib/runtime/error.h"
#include "listener/config/servers.h"

namespace tarvok::listener::tls::reality {

using lib::runtime::Result;
using Config = config::RealityConfig;
using Limit = config::RealityLimitFallback;

// What every handshake of one listener reads; immutable after Build.
struct Settings {
  std::string dest;
  std::set<std::string> server_names;
  lib::crypto::SecretBytes private_key;  // X25519, 32 bytes
  std::chrono::nanoseconds max_time_difference{0};  // 0: not checked
  std::set<std::array<uint8_t, 8>> short_ids;
  std::string proxy;
  Limit limit_upload;    // client towards Dest
  Limit limit_download;  // Dest towards client
  std::shared_ptr<constant::Tunnel> tunnel;
  // The clock client times are judged by: the engine clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The key of the per-connection certificates.
  std::shared_ptr<const lib::crypto::PrivateKey> cert_key;
  std::vector<uint8_t> cert_public;  // its 32 raw bytes
};

// Limits on the handshakes of one listener.
struct ListenerOptions {
  // From accept until the hello is in and, for our clients, the TLS
  // handshake is done; a client that stalls longer is dropped.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // Handshakes in flight; beyond it accept waits for one to end.
  int64_t max_handshakes = 256;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<const Settings> s) : settings_(std::move(s)) {}
  // Wraps inner: Accept yields the connections of authenticated clients
  // (TLS already done); everyone else is relayed to Dest in the background.
  std::shared_ptr<common::net::Listener> NewListener(std::shared_ptr<common::net::Listener> inner,
                                                     ListenerOptions opts = {}) const;
  const Settings& settings() const { return *settings_; }

 private:
  std::shared_ptr<const Settings> settings_;
};

// Checks cfg and makes the settings ("decode private key: %w", "invalid
// private key", "invalid short_id[%d]: %s", "decode short_id[%d] '%s': %w").
Result<std::shared_ptr<Builder>> Build(const Config& cfg, std::shared_ptr<constant::Tunnel> tunnel);

}  // namespace tarvok::listener::tls::reality
