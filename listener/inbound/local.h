// The local kinds of named inbound: HTTP, SOCKS, mixed, redirect,
// transparent proxy and port forward. Each runs one front end per listening
// address of the base (the port forward one per address and network), each
// with the inbound's three additions; HTTP, SOCKS and mixed also with the
// inbound's users and TLS or REALITY settings. SOCKS and mixed add a SOCKS
// UDP relay on every address, the transparent proxy its UDP side, unless
// udp is off.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constant/dispatch.h"
#include "listener/inbound/base.h"
#include "listener/inbound/records.h"

namespace tarvok::listener::inbound {

struct HTTPOption : BaseOption {
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;
};
TARVOK_RECORD(HTTPOption,
              (embed, BaseOption),
              (Users, "users,omitempty json:users,secret"),
              (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty json:private-key,secret"),
              (ClientAuthType, "client-auth-type,omitempty"),
              (ClientAuthCert, "client-auth-cert,omitempty"),
              (EchKey, "ech-key,omitempty json:ech-key,secret"),
              (RealityConfig, "reality-config,omitempty"))

// Also the mixed kind's record.
struct SocksOption : BaseOption {
  AuthUsers Users;
  bool UDP = true;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;
};
TARVOK_RECORD(SocksOption,
              (embed, BaseOption),
              (Users, "users,omitempty json:users,secret"),
              (UDP, "udp,omitempty"),
              (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty json:private-key,secret"),
              (ClientAuthType, "client-auth-type,omitempty"),
              (ClientAuthCert, "client-auth-cert,omitempty"),
              (EchKey, "ech-key,omitempty json:ech-key,secret"),
              (RealityConfig, "reality-config,omitempty"))
using MixedOption = SocksOption;

struct RedirOption : BaseOption {};
TARVOK_RECORD(RedirOption, (embed, BaseOption))

struct TProxyOption : BaseOption {
  bool UDP = true;
};
TARVOK_RECORD(TProxyOption, (embed, BaseOption), (UDP, "udp,omitempty"))

// A port forward: everything received goes to Target through the inbound's
// proxy (or the rules without one).
struct TunnelOption : BaseOption {
  std::vector<std::string> Network;  // "tcp", "udp"
  std::string Target;                // host:port
};
TARVOK_RECORD(TunnelOption, (embed, BaseOption), (Network, "network"), (Target, "target"))

// Built stopped: nothing is open until Listen. Each fails with Base::New's
// error.
Result<std::shared_ptr<constant::InboundListener>> NewHTTP(HTTPOption option);
Result<std::shared_ptr<constant::InboundListener>> NewSocks(SocksOption option);
Result<std::shared_ptr<constant::InboundListener>> NewMixed(MixedOption option);
Result<std::shared_ptr<constant::InboundListener>> NewRedir(RedirOption option);
// On a build without transparent sockets Listen fails with "not supported on
// current platform".
Result<std::shared_ptr<constant::InboundListener>> NewTProxy(TProxyOption option);
// Listen skips (with a warning) network names other than "tcp" and "udp".
Result<std::shared_ptr<constant::InboundListener>> NewTunnel(TunnelOption option);

}  // namespace tarvok::listener::inbound
