// The nested records that several inbound kinds share (users, multiplexing,
// the Trojan Shadowsocks layer, ShadowTLS, kcptun) as a listeners entry
// writes them, and their copies into the server records the protocol
// servers read. Every key inside a nested record is optional. Secrets carry
// the "secret" JSON option, so the shown form hides them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/record.h"
#include "listener/config/servers.h"

namespace tarvok::listener::inbound {

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};
TARVOK_RECORD(RealityLimitFallback,
              (AfterBytes, "after-bytes"),
              (BytesPerSec, "bytes-per-sec"),
              (BurstBytesPerSec, "burst-bytes-per-sec"))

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

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;    // a bandwidth text
  std::string Down;  // a bandwidth text
};
TARVOK_RECORD(BrutalOptions, (Enabled, "enabled"), (Up, "up"), (Down, "down"))

// Key mux-option of the Shadowsocks, VMess, VLESS, Trojan, TUIC and Hysteria2
// kinds.
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};
TARVOK_RECORD(MuxOption, (Padding, "padding"), (Brutal, "brutal"))

struct VmessUser {
  std::string Username;  // may be empty
  std::string UUID;
  int64_t AlterID = 0;
};
TARVOK_RECORD(VmessUser,
              (Username, "username"),
              (UUID, "uuid json:uuid,secret"),
              (AlterID, "alterId"))

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};
TARVOK_RECORD(VlessUser,
              (Username, "username"),
              (UUID, "uuid json:uuid,secret"),
              (Flow, "flow"))

struct TrojanUser {
  std::string Username;
  std::string Password;
};
TARVOK_RECORD(TrojanUser, (Username, "username"), (Password, "password json:password,secret"))

// Key ss-option of the Trojan kind: a Shadowsocks layer inside the carrier.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
TARVOK_RECORD(TrojanSSOption,
              (Enabled, "enabled"),
              (Method, "method"),
              (Password, "password json:password,secret"))

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};
TARVOK_RECORD(ShadowTLSUser, (Name, "name"), (Password, "password json:password,secret"))

struct ShadowTLSHandshakeOptions {
  std::string Dest;   // the handshake server's address
  std::string Proxy;  // the outbound that reaches it
};
TARVOK_RECORD(ShadowTLSHandshakeOptions, (Dest, "dest"), (Proxy, "proxy"))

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

  // A new server record: users element by element, the per-name handshakes
  // entry by entry.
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

// The copies into the server records, field by field.
config::RealityConfig ToServer(const std::optional<RealityConfig>& r);
config::MuxOption ToServer(const MuxOption& m);
config::KcpTun ToServer(const KcpTun& k);
config::TrojanSSOption ToServer(const TrojanSSOption& s);
std::vector<config::VmessUser> ToServer(const std::vector<VmessUser>& users);
std::vector<config::VlessUser> ToServer(const std::vector<VlessUser>& users);
std::vector<config::TrojanUser> ToServer(const std::vector<TrojanUser>& users);

}  // namespace tarvok::listener::inbound
