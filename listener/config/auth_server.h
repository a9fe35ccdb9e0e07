// The settings of one address of a local front end (HTTP, SOCKS, mixed): a
// named inbound fills every field from its keys, the fixed-port listeners
// only Enable, Listen and AuthStore. It has no text form: the store is an
// object, not a setting.
#pragma once

#include <memory>
#include <string>

#include "listener/config/servers.h"

namespace tarvok::component::auth {
class AuthStore;
}  // namespace tarvok::component::auth

namespace tarvok::listener::config {

// Fields default to empty, so the fixed-port listeners can write the first
// three only.
struct AuthServer {
  bool Enable = false;
  std::string Listen{};
  std::shared_ptr<component::auth::AuthStore> AuthStore{};
  // PEM texts or file paths; both set = TLS listener.
  std::string Certificate{};
  std::string PrivateKey{};
  std::string ClientAuthType{};
  std::string ClientAuthCert{};
  std::string EchKey{};
  // A non-empty private key makes a REALITY listener.
  config::RealityConfig RealityConfig{};
};

}  // namespace tarvok::listener::config
