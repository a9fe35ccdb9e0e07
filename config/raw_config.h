// The raw configuration: config.yaml decoded over the built-in defaults, and
// written back as JSON for the control channel. Nothing here checks values
// beyond their form; the section parsers do (sections.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/structure/ordered_map.h"
#include "common/structure/record.h"
#include "config/modes.h"
#include "constant/dns.h"
#include "constant/tun.h"
#include "lib/netip/netip.h"
#include "listener/config/netip_text.h"
#include "listener/config/tun.h"
#include "listener/config/tunnel.h"
#include "log/level.h"

namespace tarvok::config {

namespace netip = lib::netip;
using common::structure::OrderedMap;

// Lists and tables that are optional<> are "none" (JSON null) until the
// document gives them; the others are present, possibly empty.

struct RawCors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
};
TARVOK_RECORD(RawCors,
              (AllowOrigins, "allow-origins"),
              (AllowPrivateNetwork, "allow-private-network"))

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::optional<std::vector<std::string>> Domain;
  std::vector<std::string> GeoSite;
};
TARVOK_RECORD(RawFallbackFilter,
              (GeoIP, "geoip"),
              (GeoIPCode, "geoip-code"),
              (IPCIDR, "ipcidr"),
              (Domain, "domain"),
              (GeoSite, "geosite"))

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;  // milliseconds
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::optional<std::vector<std::string>> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::kDNSRedirHost;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::kFilterBlackList;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  // Domain key -> a name-server text or a list of them, in document order.
  std::optional<OrderedMap<boost::json::value>> NameServerPolicy;
  std::optional<std::vector<std::string>> ProxyServerNameserver;
  std::optional<std::vector<std::string>> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
};
TARVOK_RECORD(RawDNS,
              (Enable, "enable"),
              (PreferH3, "prefer-h3"),
              (IPv6, "ipv6"),
              (IPv6Timeout, "ipv6-timeout"),
              (UseHosts, "use-hosts"),
              (UseSystemHosts, "use-system-hosts"),
              (RespectRules, "respect-rules"),
              (NameServer, "nameserver"),
              (Fallback, "fallback"),
              (FallbackFilter, "fallback-filter"),
              (Listen, "listen"),
              (EnhancedMode, "enhanced-mode"),
              (FakeIPRange, "fake-ip-range"),
              (FakeIPRange6, "fake-ip-range6"),
              (FakeIPFilter, "fake-ip-filter"),
              (FakeIPFilterMode, "fake-ip-filter-mode"),
              (DefaultNameserver, "default-nameserver"),
              (CacheAlgorithm, "cache-algorithm"),
              (CacheMaxSize, "cache-max-size"),
              (NameServerPolicy, "nameserver-policy"),
              (ProxyServerNameserver, "proxy-server-nameserver"),
              (DirectNameServer, "direct-nameserver"),
              (DirectNameServerFollowPolicy, "direct-nameserver-follow-policy"))

struct RawNTP {
  bool Enable = false;
  std::string Server = "pool.ntp.org";
  int64_t Port = 123;
  int64_t Interval = 30;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
};
TARVOK_RECORD(RawNTP,
              (Enable, "enable"),
              (Server, "server"),
              (Port, "port"),
              (Interval, "interval"),
              (DialerProxy, "dialer-proxy"),
              (WriteToSystem, "write-to-system"))

// The tun section: the keys of the TUN inbound record except the derived
// IPv4 device address.
// The tun section: the TUN inbound's shared options (listener/config/tun.h)
// with the section's own defaults, and the interface switch, which the
// section writes under the JSON key "AutoDetectInterface". The device's IPv4
// address has no key here; it is derived from the DNS section.
struct RawTun : listener::config::TunOptions {
  bool AutoDetectInterface = true;

  RawTun() {
    DNSHijack = {"0.0.0.0:53"};
    AutoRoute = true;
    Inet6Address = {netip::MustParsePrefix("fdfe:dcba:9876::1/126")};
    RecvMsgX = true;
  }
};
TARVOK_RECORD(RawTun,
              (embed, listener::config::TunDeviceOptions),
              (AutoDetectInterface, "auto-detect-interface json:AutoDetectInterface"),
              (embed, listener::config::TunLinkOptions),
              (embed, listener::config::TunRouteOptions))

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<std::string>> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;           // milliseconds
  int64_t AuthenticationTimeout = 1000;  // milliseconds
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
};
TARVOK_RECORD(RawTuicServer,
              (Enable, "enable"),
              (Listen, "listen"),
              (Token, "token json:token,secret"),
              (Users, "users json:users,omitempty,secret"),
              (Certificate, "certificate"),
              (PrivateKey, "private-key json:private-key,secret"),
              (CongestionController, "congestion-controller,omitempty"),
              (MaxIdleTime, "max-idle-time,omitempty"),
              (AuthenticationTimeout, "authentication-timeout,omitempty"),
              (ALPN, "alpn,omitempty"),
              (MaxUdpRelayPacketSize, "max-udp-relay-packet-size,omitempty"),
              (CWND, "cwnd,omitempty"))

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
};
TARVOK_RECORD(RawIPTables,
              (Enable, "enable"),
              (InboundInterface, "inbound-interface"),
              (Bypass, "bypass"),
              (DnsRedirect, "dns-redirect"))

// Written under the field names: none of its keys has a JSON name.
struct RawExperimental {
  std::optional<std::vector<std::string>> Fingerprints;
  bool QUICDisableGSO = false;
  bool QUICDisableECN = true;
  bool IP4PEnable = false;
};
TARVOK_RECORD(RawExperimental,
              (Fingerprints, "fingerprints json:"),
              (QUICDisableGSO, "quic-disable-gso json:"),
              (QUICDisableECN, "quic-disable-ecn json:"),
              (IP4PEnable, "dialer-ip4p-convert json:"))

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};
TARVOK_RECORD(RawProfile, (StoreSelected, "store-selected"), (StoreFakeIP, "store-fake-ip"))

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};
TARVOK_RECORD(RawGeoXUrl,
              (GeoIp, "geoip"),
              (Mmdb, "mmdb"),
              (ASN, "asn"),
              (GeoSite, "geosite"))

struct RawSniffingConfig {
  std::optional<std::vector<std::string>> Ports;
  std::optional<bool> OverrideDest;  // absent: the section's override-destination
};
TARVOK_RECORD(RawSniffingConfig, (Ports, "ports"), (OverrideDest, "override-destination"))

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::optional<std::vector<std::string>> Sniffing;
  std::vector<std::string> ForceDomain;
  std::optional<std::vector<std::string>> SkipSrcAddress;
  std::optional<std::vector<std::string>> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  std::map<std::string, RawSniffingConfig> Sniff;
};
TARVOK_RECORD(RawSniffer,
              (Enable, "enable"),
              (OverrideDest, "override-destination"),
              (Sniffing, "sniffing"),
              (ForceDomain, "force-domain"),
              (SkipSrcAddress, "skip-src-address"),
              (SkipDstAddress, "skip-dst-address"),
              (SkipDomain, "skip-domain"),
              (Ports, "port-whitelist"),
              (ForceDnsMapping, "force-dns-mapping"),
              (ParsePureIp, "parse-pure-ip"),
              (Sniff, "sniff"))

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<std::vector<std::string>> CustomTrustCert;
};
TARVOK_RECORD(RawTLS,
              (Certificate, "certificate"),
              (PrivateKey, "private-key json:private-key,secret"),
              (ClientAuthType, "client-auth-type"),
              (ClientAuthCert, "client-auth-cert"),
              (EchKey, "ech-key json:ech-key,secret"),
              (CustomTrustCert, "custom-certifactes"))

// Read and kept only; nothing applies it.
struct RawUlmoraForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
};
TARVOK_RECORD(RawUlmoraForAndroid,
              (AppendSystemDNS, "append-system-dns"),
              (UiSubtitlePattern, "ui-subtitle-pattern"))

struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;  // "user:password" each
  std::optional<std::vector<netip::Prefix>> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::optional<std::vector<netip::Prefix>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  TunnelMode Mode = TunnelMode::kRule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::optional<std::vector<listener::config::Tunnel>> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  config::FindProcessMode FindProcessMode = config::FindProcessMode::kStrict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;      // seconds
  int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;
  // Handed on undecoded to the provider, proxy, group and listener parsers.
  std::optional<std::map<std::string, boost::json::object>> ProxyProvider;
  std::optional<std::map<std::string, boost::json::object>> RuleProvider;
  std::vector<boost::json::object> Proxy;
  std::vector<boost::json::object> ProxyGroup;
  std::vector<std::string> Rule;
  std::optional<std::map<std::string, std::vector<std::string>>> SubRules;
  std::optional<std::vector<boost::json::object>> Listeners;
  boost::json::object Hosts;
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawUlmoraForAndroid UlmoraForAndroid;
};
TARVOK_RECORD(RawConfig,
              (Port, "port"),
              (SocksPort, "socks-port"),
              (RedirPort, "redir-port"),
              (TProxyPort, "tproxy-port"),
              (MixedPort, "mixed-port"),
              (ShadowSocksConfig, "ss-config json:ss-config,secret"),
              (VmessConfig, "vmess-config json:vmess-config,secret"),
              (InboundTfo, "inbound-tfo"),
              (InboundMPTCP, "inbound-mptcp"),
              (Authentication, "authentication json:authentication,secret"),
              (SkipAuthPrefixes, "skip-auth-prefixes"),
              (LanAllowedIPs, "lan-allowed-ips"),
              (LanDisAllowedIPs, "lan-disallowed-ips"),
              (AllowLan, "allow-lan"),
              (BindAddress, "bind-address"),
              (Mode, "mode"),
              (UnifiedDelay, "unified-delay"),
              (LogLevel, "log-level"),
              (IPv6, "ipv6"),
              (ExternalController, "external-controller"),
              (ExternalControllerPipe, "external-controller-pipe"),
              (ExternalControllerUnix, "external-controller-unix"),
              (ExternalControllerTLS, "external-controller-tls"),
              (ExternalControllerCors, "external-controller-cors"),
              (ExternalUI, "external-ui"),
              (ExternalUIURL, "external-ui-url"),
              (ExternalUIName, "external-ui-name"),
              (ExternalDohServer, "external-doh-server"),
              (Secret, "secret json:secret,secret"),
              (Interface, "interface-name"),
              (RoutingMark, "routing-mark"),
              (Tunnels, "tunnels"),
              (GeoAutoUpdate, "geo-auto-update"),
              (GeoUpdateInterval, "geo-update-interval"),
              (GeodataMode, "geodata-mode"),
              (GeodataLoader, "geodata-loader"),
              (GeositeMatcher, "geosite-matcher"),
              (TCPConcurrent, "tcp-concurrent"),
              (FindProcessMode, "find-process-mode"),
              (GlobalClientFingerprint, "global-client-fingerprint"),
              (GlobalUA, "global-ua"),
              (ETagSupport, "etag-support"),
              (KeepAliveIdle, "keep-alive-idle"),
              (KeepAliveInterval, "keep-alive-interval"),
              (DisableKeepAlive, "disable-keep-alive"),
              (ProxyProvider, "proxy-providers"),
              (RuleProvider, "rule-providers"),
              (Proxy, "proxies"),
              (ProxyGroup, "proxy-groups"),
              (Rule, "rules json:rule"),
              (SubRules, "sub-rules"),
              (Listeners, "listeners"),
              (Hosts, "hosts"),
              (DNS, "dns"),
              (NTP, "ntp"),
              (Tun, "tun"),
              (TuicServer, "tuic-server"),
              (IPTables, "iptables"),
              (Experimental, "experimental"),
              (Profile, "profile"),
              (GeoXUrl, "geox-url"),
              (Sniffer, "sniffer"),
              (TLS, "tls"),
              (UlmoraForAndroid, "ulmora-for-android"))

// The geodata mode in force, which the geodata-mode default follows. The
// configuration executor stores the applied value; false at start.
void SetGeodataModeDefault(bool on);
bool GeodataModeDefault();

// A fresh record holding every default; the defaults alone form a complete,
// valid configuration.
RawConfig DefaultRawConfig();

// DefaultRawConfig with the YAML document decoded over it: absent keys keep
// their defaults, a present section changes only the keys it names, a given
// list or table replaces the default whole, unknown keys are ignored. A YAML
// error, a value of the wrong form or a refused enumeration text ("invalid
// mode", "invalid log-level", ...) is returned unchanged, with no record.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes);

// The JSON form the control channel returns: every field under its JSON key,
// enumerations and prefixes as text, absent lists and tables as null.
boost::json::value RawConfigJson(const RawConfig& raw);
// The same with the secrets (REST secret, authentication, inbound URLs, TLS
// and TUIC keys and tokens) written as "******", for showing to people.
boost::json::value RedactedRawConfigJson(const RawConfig& raw);

}  // namespace tarvok::config
