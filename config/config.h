// The parsed configuration and the parse order that makes it from a raw
// record: general settings, controller, the small sections, proxies and
// groups, listeners, rule providers, sub-rules and rules, hosts, DNS, TUN,
// TUIC, users, port forwards and the sniffer, in that order; the first
// failing step ends the parse.
//
// A parse changes nothing process-wide. The builders that need general
// settings (the interface name, the routing mark, the client fingerprint of
// a proxy, ...) read them from the settings of the parse running on their
// thread (ParsingGeneral), never from the running engine's, so a parse that
// fails, or is never applied, leaves the engine as it was. They become the
// engine's settings only when the executor applies the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/structure/record.h"
#include "component/auth/auth.h"
#include "component/resolver/hosts_table.h"
#include "config/dns_section.h"
#include "config/modes.h"
#include "config/raw_config.h"
#include "config/tun_section.h"
#include "constant/dispatch.h"
#include "constant/outbound.h"
#include "constant/provider/interface.h"
#include "listener/config/servers.h"
#include "listener/config/tun.h"
#include "listener/config/tunnel.h"
#include "log/level.h"
#include "rules/common/base.h"

namespace tarvok::config {

struct SectionBuilders;

using ProxyTable = std::map<std::string, std::shared_ptr<constant::Proxy>, std::less<>>;
using ProxyProviderTable = constant::provider::ProxyProviderMap;
using ListenerTable =
    std::map<std::string, std::shared_ptr<constant::InboundListener>, std::less<>>;
using RuleList = std::vector<rules::common::RulePtr>;
using rules::common::SubRuleTable;

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};
TARVOK_RECORD(GeoXUrl, (GeoIp, "geo-ip"), (Mmdb, "mmdb"), (ASN, "asn"), (GeoSite, "geo-site"))

// The general settings, as the configuration gives them and as the executor
// reports the ones in force. The inbound fields come first.
struct General {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  listener::config::Tun Tun;
  listener::config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<lib::netip::Prefix> SkipAuthPrefixes;
  std::vector<lib::netip::Prefix> LanAllowedIPs;
  std::vector<lib::netip::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;

  TunnelMode Mode = TunnelMode::kRule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  config::FindProcessMode FindProcessMode = config::FindProcessMode::kStrict;
  bool Sniffing = false;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = false;
  int64_t KeepAliveIdle = 0;      // seconds
  int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;
};
TARVOK_RECORD(General,
              (Port, "port"), (SocksPort, "socks-port"), (RedirPort, "redir-port"),
              (TProxyPort, "tproxy-port"), (MixedPort, "mixed-port"), (Tun, "tun"),
              (TuicServer, "tuic-server"), (ShadowSocksConfig, "ss-config"),
              (VmessConfig, "vmess-config"), (Authentication, "authentication"),
              (SkipAuthPrefixes, "skip-auth-prefixes"), (LanAllowedIPs, "lan-allowed-ips"),
              (LanDisAllowedIPs, "lan-disallowed-ips"), (AllowLan, "allow-lan"),
              (BindAddress, "bind-address"), (InboundTfo, "inbound-tfo"),
              (InboundMPTCP, "inbound-mptcp"), (Mode, "mode"), (UnifiedDelay, "unified-delay"),
              (LogLevel, "log-level"), (IPv6, "ipv6"), (Interface, "interface-name"),
              (RoutingMark, "routing-mark"), (GeoXUrl, "geox-url"),
              (GeoAutoUpdate, "geo-auto-update"), (GeoUpdateInterval, "geo-update-interval"),
              (GeodataMode, "geodata-mode"), (GeodataLoader, "geodata-loader"),
              (GeositeMatcher, "geosite-matcher"), (TCPConcurrent, "tcp-concurrent"),
              (FindProcessMode, "find-process-mode"), (Sniffing, "sniffing"),
              (GlobalClientFingerprint, "global-client-fingerprint"), (GlobalUA, "global-ua"),
              (ETagSupport, "etag-support"), (KeepAliveIdle, "keep-alive-idle"),
              (KeepAliveInterval, "keep-alive-interval"), (DisableKeepAlive, "disable-keep-alive"))

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0;
  int64_t Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  std::shared_ptr<const component::resolver::Hosts> Hosts;
  config::Profile Profile;
  RuleList Rules;
  std::shared_ptr<SubRuleTable> SubRules;
  std::vector<component::auth::AuthUser> Users;
  ProxyTable Proxies;
  ListenerTable Listeners;
  ProxyProviderTable Providers;
  RuleProviderTable RuleProviders;
  std::vector<listener::config::Tunnel> Tunnels;
  SnifferSection Sniffer;
  config::TLS TLS;
};

// The settings of the parse running on the calling thread, or null outside
// a parse. Builders read what they need of the general settings here.
const General* ParsingGeneral();
// Makes general the parse settings of the calling thread while it lives.
class ParsingScope {
 public:
  explicit ParsingScope(const General* general);
  ~ParsingScope();
  ParsingScope(const ParsingScope&) = delete;
  ParsingScope& operator=(const ParsingScope&) = delete;

 private:
  const General* previous_;
};

// The parse order over the engine's own builders. raw may lose
// dns.fake-ip-range6 and tun.inet6-address (without IPv6).
Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw);
// The same with the builders given (tests).
Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw, const SectionBuilders& builders);
// UnmarshalRawConfig, then ParseRawConfig.
Result<std::shared_ptr<Config>> Parse(std::string_view bytes);

// The bytes of a configuration file. Only a regular file is read (links to
// one included): a FIFO, a device or a directory fails with "open <path>: not
// a regular file" instead of blocking or reading without end. Other failures
// read "open <path>: no such file or directory", "... permission denied" and
// the like.
Result<std::string> ReadConfigFile(const std::string& path);

// The general settings that hold a port (port, socks-port, redir-port,
// tproxy-port, mixed-port): each must be 0-65535, else fails naming the key,
// "mixed-port: 70000 is not a port (0-65535)".
Status CheckPortValue(std::string_view key, int64_t value);

namespace detail {
// CheckPortValue for every port key of the general section.
Status CheckGeneralPorts(const RawConfig& raw);
// The general keys copied as they are; Tun and TuicServer stay empty.
General ParseGeneral(const RawConfig& raw);
// "path is not subpath of home directory or SAFE_PATHS: ...", "external UI
// name is not local: %s".
Result<Controller> ParseController(const RawConfig& raw);
// "user:pass" entries; entries without a colon are dropped.
std::vector<component::auth::AuthUser> ParseAuthentication(const std::vector<std::string>& entries);
// SKIP_SYSTEM_IPV6_CHECK, else whether an interface has a global IPv6 address.
bool VerifyIP6();
// The geodata loader and geosite matcher as the engine normalises them.
std::string NormalizeLoader(const std::string& loader);
std::string NormalizeMatcher(const std::string& matcher);
}  // namespace detail

}  // namespace tarvok::config
