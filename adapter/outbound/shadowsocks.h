// The "ss" outbound: streams and UDP flows to a Shadowsocks server with the
// client's method library, UDP optionally inside a stream (UDP over TCP).
//
// "none" and the stream methods carry no integrity: anyone on the path can
// alter the traffic undetected; the adapter warns once when it is built with
// one of them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "adapter/outbound/option.h"
#include "adapter/outbound/stream_adapter.h"
#include "common/structure/record.h"
#include "transport/gost-plugin/websocket.h"
#include "transport/kcptun/kcptun.h"
#include "transport/shadowsocks/method.h"
#include "transport/restls/restls.h"
#include "transport/shadowtls/shadowtls.h"
#include "transport/v2ray-plugin/websocket.h"

namespace tarvok::adapter::outbound {

struct ShadowSocksOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  boost::json::object PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
};
TARVOK_RECORD(ShadowSocksOption, (embed, BasicOption), (Name, "name"), (Server, "server"),
              (Port, "port"), (Password, "password"), (Cipher, "cipher"), (UDP, "udp,omitempty"),
              (Plugin, "plugin,omitempty"), (PluginOpts, "plugin-opts,omitempty"),
              (UDPOverTCP, "udp-over-tcp,omitempty"),
              (UDPOverTCPVersion, "udp-over-tcp-version,omitempty"),
              (ClientFingerprint, "client-fingerprint,omitempty"))

// The "plugin-opts" records, decoded with the "obfs" tag and weak typing
// over the defaults set here.
struct SimpleObfsOption {
  std::string Mode;  // "tls" or "http"
  std::string Host;
};
TARVOK_RECORD(SimpleObfsOption, (Mode, "mode,omitempty"), (Host, "host,omitempty"))

// v2ray-plugin and gost-plugin ("v2ray-http-upgrade*" only for the former).
struct WebsocketObfsOption {
  std::string Mode;  // must be "websocket"
  std::string Host;
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
TARVOK_RECORD(WebsocketObfsOption, (Mode, "mode"), (Host, "host,omitempty"),
              (Path, "path,omitempty"), (TLS, "tls,omitempty"), (ECHOpts, "ech-opts,omitempty"),
              (Fingerprint, "fingerprint,omitempty"), (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"), (Headers, "headers,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"), (Mux, "mux,omitempty"),
              (V2rayHttpUpgrade, "v2ray-http-upgrade,omitempty"),
              (V2rayHttpUpgradeFastOpen, "v2ray-http-upgrade-fast-open,omitempty"))

// "shadow-tls"; the fingerprint comes from the proxy's "client-fingerprint".
struct ShadowTLSPluginOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
};
TARVOK_RECORD(ShadowTLSPluginOption, (Password, "password,omitempty"), (Host, "host"),
              (Fingerprint, "fingerprint,omitempty"), (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"), (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Version, "version,omitempty"), (ALPN, "alpn,omitempty"))

struct RestlsPluginOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
};
TARVOK_RECORD(RestlsPluginOption, (Password, "password"), (Host, "host"),
              (VersionHint, "version-hint"), (RestlsScript, "restls-script,omitempty"))

// What NewShadowSocks decided about the carrier; at most one plug-in's
// settings are set.
struct ShadowSocksCarrier {
  std::string mode;  // "tls", "http", "websocket", "shadow-tls", "restls", "kcptun" or ""
  std::string obfs_host;  // simple-obfs
  std::optional<transport::v2rayplugin::Option> v2ray;
  std::optional<transport::gostplugin::Option> gost;
  std::optional<transport::shadowtls::ShadowTLSOption> shadow_tls;
  // Built once per adapter, shared by its dials.
  std::shared_ptr<const transport::restls::Config> restls;
  // Shared by every dial of the adapter; its sessions are made lazily.
  std::shared_ptr<transport::kcptun::Client> kcptun;
};

// Dials as StreamAdapter does.
class ShadowSocks final : public StreamAdapter {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option,
              std::shared_ptr<const transport::shadowsocks::Method> method,
              ShadowSocksCarrier carrier);

  // Over kcptun: a stream of the adapter's KCP sessions, then the
  // Shadowsocks stream on it ("<addr> connect error: <cause>" when no stream
  // opens). Otherwise as StreamAdapter dials.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  // The carrier (simple-obfs, v2ray-plugin, gost-plugin or shadow-tls,
  // whose errors come back unchanged; restls, whose errors read
  // "<addr> (restls) connect error: <cause>"; a kcptun stream is used as it
  // is) and the Shadowsocks stream to m's destination, or to the
  // UDP-over-TCP marker for a UDP record with UDP over TCP on. A failed
  // WebSocket carrier gives "<addr> connect error: <cause>".
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  // "no support" without UDP over TCP.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketOnStreamConn(
      Context ctx, std::shared_ptr<common::net::Conn> conn, std::shared_ptr<constant::Metadata> m);
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAllNet; }
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  constant::ProxyInfo ProxyInfo() const override;
  // Ends the kcptun client (its sessions and scavenger) when there is one.
  Status Close() override;

 private:
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> OpenKcptunStream(
      Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m);

  ShadowSocksOption option_;
  std::shared_ptr<const transport::shadowsocks::Method> method_;
  ShadowSocksCarrier carrier_;
};

// Errors: "ss <addr> cipher: <cipher> initialize error: <cause>", "ss <addr>
// initialize obfs error: <cause>" (and "... v2ray-plugin error", "...
// gost-plugin error" for those records, their ECH settings and header
// fields with CR, LF or NUL), "ss <addr> obfs mode error: <mode>", "ss
// <addr> unknown udp over tcp protocol version: <n>", "ss <addr> initialize
// kcptun-plugin error: <cause>".
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace tarvok::adapter::outbound
