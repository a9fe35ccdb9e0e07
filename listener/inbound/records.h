// The nested records that several inbound kinds share (users, multiplexing,
// the Trojan Shadowsocks layer, ShadowTLS, kcptun, REALITY) as a listeners
// entry writes them. Those the server records hold in the same shape are the
// server records' own (listener/config/servers.h); REALITY and ShadowTLS,
// whose server forms keep absent lists apart from empty ones, and kcptun,
// whose settings the server record embeds, are copied.
// Every key inside a nested record is optional. Secrets carry the "secret"
// JSON option, so the shown form hides them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/record.h"
#include "listener/config/servers.h"

namespace tarvok::listener::inbound {

using config::RealityLimitFallback;

// Key reality-config: serve REALITY instead of plain TLS.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};
TARVOK_RECORD(RealityConfig,
              (Dest, "dest"),
              (PrivateKey, "private-key json:private-key,secret"),
              (ShortID, "short-id json:short-id,secret"),
              (ServerNames, "server-names"),
              (MaxTimeDifference, "max-time-difference"),
              (Proxy, "proxy"),
              (LimitFallbackUpload, "limit-fallback-upload"),
              (LimitFallbackDownload, "limit-fallback-download"))

// Key mux-option of the Shadowsocks, VMess, VLESS, Trojan, TUIC and Hysteria2
// kinds.
using config::BrutalOptions;
using config::MuxOption;

using config::TrojanUser;
using config::VlessUser;
using config::VmessUser;

// Key ss-option of the Trojan kind: a Shadowsocks layer inside the carrier.
using config::TrojanSSOption;

using config::ShadowTLSHandshakeOptions;
using config::ShadowTLSUser;

// Key shadow-tls of the Shadowsocks kind: its TCP side wrapped in ShadowTLS.
struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  std::vector<ShadowTLSUser> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;

  // The server record, its user list and per-name handshakes present even
  // when empty.
  config::ShadowTLS Build() const;
};
TARVOK_RECORD(ShadowTLS,
              (Enable, "enable"),
              (Version, "version"),
              (Password, "password json:password,secret"),
              (Users, "users"),
              (Handshake, "handshake"),
              (HandshakeForServerName, "handshake-for-server-name"),
              (StrictMode, "strict-mode"),
              (WildcardSNI, "wildcard-sni"))

// Key kcp-tun of the Shadowsocks kind: the switch and the 23 kcptun
// settings beside it in the same map, whose keys are kcptun's own (the
// settings record the server reads too).
struct KcpTun {
  bool Enable = false;
  config::KcpTunConfig Settings;
};
TARVOK_RECORD(KcpTun, (Enable, "enable"), (Settings, ",squash"))

// The REALITY settings of the server records (absent: empty).
config::RealityConfig ToServer(const std::optional<RealityConfig>& r);
config::KcpTun ToServer(const KcpTun& k);

}  // namespace tarvok::listener::inbound
