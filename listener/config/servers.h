// The settings of the configured inbound servers, as plain values handed from
// the configuration side to the listener manager and the protocol servers.
// The nested records whose keys a listeners entry writes too (users,
// multiplexing, the Trojan Shadowsocks layer, kcptun, the ShadowTLS users
// and handshakes, the REALITY fallback limits) are the ones the inbound
// option records decode: each key names its listeners key, then its JSON
// key.
//
// String() is a record's JSON text: the listener manager compares the texts
// of the running and the new record to keep an unchanged server, so it holds
// everything, secrets included. Redacted() is the form for people (control
// channel, REST, logs): passwords, UUIDs, tokens and private keys are written
// as "******".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/json.h"
#include "common/structure/record.h"

namespace tarvok::listener::config {

// The two text forms every server record offers.
template <typename Self>
struct ServerText {
  std::string String() const { return common::structure::ToJsonText(static_cast<const Self&>(*this)); }
  std::string Redacted() const {
    return common::structure::ToRedactedJsonText(static_cast<const Self&>(*this));
  }
};

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
TARVOK_RECORD(BrutalOptions,
              (Enabled, "enabled"),
              (Up, "up,omitempty"),
              (Down, "down,omitempty"))

// Multiplexing settings of a server.
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};
TARVOK_RECORD(MuxOption,
              (Padding, "padding,omitempty"),
              (Brutal, "brutal"))

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};
TARVOK_RECORD(RealityLimitFallback,
              (AfterBytes, "after-bytes json:AfterBytes"),
              (BytesPerSec, "bytes-per-sec json:BytesPerSec"),
              (BurstBytesPerSec, "burst-bytes-per-sec json:BurstBytesPerSec"))

// The REALITY server settings, written under their field names.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::optional<std::vector<std::string>> ShortID;
  std::optional<std::vector<std::string>> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};
TARVOK_RECORD(RealityConfig,
              (Dest),
              (PrivateKey, "json:,secret"),
              (ShortID, "json:,secret"),
              (ServerNames),
              (MaxTimeDifference),
              (Proxy),
              (LimitFallbackUpload),
              (LimitFallbackDownload))

// The certificate, key, client authentication and ECH key of a TLS server,
// declared once for every record that serves TLS (the server records here
// and the option records of listener/inbound), so one assignment hands them
// on. It has no table of its own: the records write these keys under
// different names (the stream servers under their field names) and differ
// in which they leave out when empty, and the texts the listener manager
// compares and the REST API shows must stay as they are; so each record's
// table lists them, with its own tags, through TARVOK_SERVER_TLS_KEYS.
struct ServerTLSKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
};

// The table entries of ServerTLSKeys' members, each with the tags given.
#define TARVOK_SERVER_TLS_KEYS(certificate, private_key, client_auth_type, client_auth_cert, ech_key) \
  (Certificate, certificate), (PrivateKey, private_key), (ClientAuthType, client_auth_type),         \
      (ClientAuthCert, client_auth_cert), (EchKey, ech_key)

// The carriers and the TLS and REALITY settings that the stream protocol
// servers (Trojan, VLESS, VMess) share: WebSocket path, gRPC service name,
// the TLS keys and REALITY.
struct StreamServerTLS : ServerTLSKeys {
  std::string WsPath;
  std::string GrpcServiceName;
  config::RealityConfig RealityConfig;
};
TARVOK_RECORD(StreamServerTLS,
              (WsPath),
              (GrpcServiceName),
              TARVOK_SERVER_TLS_KEYS("", "json:,secret", "", "", "json:,secret"),
              (RealityConfig))

// The settings of the AnyTLS, Hysteria2 and TUIC servers are declared once
// and held by both the server record and the inbound option record
// (listener/inbound/server.h), which hands them on in one assignment. Each
// side's table lists them with its own tags: the option records write the
// listeners keys and differ in what they leave out when empty.
struct AnyTLSSettings : ServerTLSKeys {
  std::map<std::string, std::string> Users;  // user name -> password
  std::string PaddingScheme;
};

struct AnyTLSServer : ServerText<AnyTLSServer>, AnyTLSSettings {
  bool Enable = false;
  std::string Listen;
};
TARVOK_RECORD(AnyTLSServer,
              (Enable, "enable"),
              (Listen, "listen"),
              (Users, "users,omitempty json:users,omitempty,secret"),
              TARVOK_SERVER_TLS_KEYS("certificate", "private-key json:private-key,secret",
                                     "client-auth-type,omitempty", "client-auth-cert,omitempty",
                                     "ech-key json:ech-key,secret"),
              (PaddingScheme, "padding-scheme,omitempty"))

struct Hysteria2Settings : ServerTLSKeys {
  std::map<std::string, std::string> Users;  // name -> password
  std::string Obfs;
  std::string ObfsPassword;
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  int64_t UdpMTU = 0;
  config::MuxOption MuxOption;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
};

struct Hysteria2Server : ServerText<Hysteria2Server>, Hysteria2Settings {
  bool Enable = false;
  std::string Listen;
};
TARVOK_RECORD(Hysteria2Server,
              (Enable, "enable"),
              (Listen, "listen"),
              (Users, "users,omitempty json:users,omitempty,secret"),
              (Obfs, "obfs,omitempty"),
              (ObfsPassword, "obfs-password,omitempty json:obfs-password,omitempty,secret"),
              TARVOK_SERVER_TLS_KEYS("certificate", "private-key json:private-key,secret",
                                     "client-auth-type,omitempty", "client-auth-cert,omitempty",
                                     "ech-key,omitempty json:ech-key,omitempty,secret"),
              (MaxIdleTime, "max-idle-time,omitempty"),
              (ALPN, "alpn,omitempty"),
              (Up, "up,omitempty"),
              (Down, "down,omitempty"),
              (IgnoreClientBandwidth, "ignore-client-bandwidth,omitempty"),
              (Masquerade, "masquerade,omitempty"),
              (CWND, "cwnd,omitempty"),
              (UdpMTU, "udp-mtu,omitempty"),
              (MuxOption, "mux-option"),
              (InitialStreamReceiveWindow, "initial-stream-receive-window,omitempty"),
              (MaxStreamReceiveWindow, "max-stream-receive-window,omitempty"),
              (InitialConnectionReceiveWindow, "initial-connection-receive-window,omitempty"),
              (MaxConnectionReceiveWindow, "max-connection-receive-window,omitempty"))

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};
TARVOK_RECORD(ShadowTLSUser, (Name, "name json:Name"), (Password, "password json:Password,secret"))

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
};
TARVOK_RECORD(ShadowTLSHandshakeOptions, (Dest, "dest json:Dest"), (Proxy, "proxy json:Proxy"))

struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};
TARVOK_RECORD(ShadowTLS,
              (Enable),
              (Version),
              (Password, "json:,secret"),
              (Users),
              (Handshake),
              (HandshakeForServerName),
              (StrictMode),
              (WildcardSNI))

// The kcptun settings, flattened into KcpTun's object.
struct KcpTunConfig {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int64_t Conn = 0;
  int64_t AutoExpire = 0;
  int64_t ScavengeTTL = 0;
  int64_t MTU = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t NoDelay = 0;
  int64_t Interval = 0;
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t SmuxVer = 0;
  int64_t SmuxBuf = 0;
  int64_t StreamBuf = 0;
  int64_t KeepAlive = 0;
};
TARVOK_RECORD(KcpTunConfig,
              (Key, "key json:key,secret"),
              (Crypt, "crypt"),
              (Mode, "mode"),
              (Conn, "conn"),
              (AutoExpire, "autoexpire"),
              (ScavengeTTL, "scavengettl"),
              (MTU, "mtu"),
              (SndWnd, "sndwnd"),
              (RcvWnd, "rcvwnd"),
              (DataShard, "datashard"),
              (ParityShard, "parityshard"),
              (DSCP, "dscp"),
              (NoComp, "nocomp"),
              (AckNodelay, "acknodelay"),
              (NoDelay, "nodelay"),
              (Interval, "interval"),
              (Resend, "resend"),
              (NoCongestion, "nc"),
              (SockBuf, "sockbuf"),
              (SmuxVer, "smuxver"),
              (SmuxBuf, "smuxbuf"),
              (StreamBuf, "streambuf"),
              (KeepAlive, "keepalive"))

struct KcpTun : KcpTunConfig {
  bool Enable = false;
};
TARVOK_RECORD(KcpTun, (Enable, "enable"), (embed, KcpTunConfig))

struct ShadowsocksServer : ServerText<ShadowsocksServer> {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  config::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
};
TARVOK_RECORD(ShadowsocksServer,
              (Enable),
              (Listen),
              (Password, "json:,secret"),
              (Cipher),
              (Udp),
              (MuxOption, "mux-option"),
              (ShadowTLS, "shadow-tls"),
              (KcpTun, "kcp-tun"))

struct TrojanUser {
  std::string Username;
  std::string Password;
};
TARVOK_RECORD(TrojanUser,
              (Username, "username json:Username"),
              (Password, "password json:Password,secret"))

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
TARVOK_RECORD(TrojanSSOption,
              (Enabled, "enabled json:Enabled"),
              (Method, "method json:Method"),
              (Password, "password json:Password,secret"))

struct TrojanServer : ServerText<TrojanServer>, StreamServerTLS {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<TrojanUser>> Users;
  config::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;
};
TARVOK_RECORD(TrojanServer,
              (Enable),
              (Listen),
              (Users),
              (embed, StreamServerTLS),
              (MuxOption),
              (TrojanSSOption))

struct TuicSettings : ServerTLSKeys {
  std::vector<std::string> Token;            // TUIC v4
  std::map<std::string, std::string> Users;  // TUIC v5: UUID -> password
  std::string CongestionController;
  int64_t MaxIdleTime = 0;            // ms
  int64_t AuthenticationTimeout = 0;  // ms
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t CWND = 0;
  config::MuxOption MuxOption;
};

struct TuicServer : ServerText<TuicServer>, TuicSettings {
  bool Enable = false;
  std::string Listen;
  int64_t MaxDatagramFrameSize = 0;  // 0: the server derives it
};
TARVOK_RECORD(TuicServer,
              (Enable, "enable"),
              (Listen, "listen"),
              (Token, "token,omitempty json:token,omitempty,secret"),
              (Users, "users,omitempty json:users,omitempty,secret"),
              TARVOK_SERVER_TLS_KEYS("certificate", "private-key json:private-key,secret",
                                     "client-auth-type,omitempty", "client-auth-cert,omitempty",
                                     "ech-key json:ech-key,secret"),
              (CongestionController, "congestion-controller,omitempty"),
              (MaxIdleTime, "max-idle-time,omitempty"),
              (AuthenticationTimeout, "authentication-timeout,omitempty"),
              (ALPN, "alpn,omitempty"),
              (MaxUdpRelayPacketSize, "max-udp-relay-packet-size,omitempty"),
              (MaxDatagramFrameSize, "max-datagram-frame-size,omitempty"),
              (CWND, "cwnd,omitempty"),
              (MuxOption, "mux-option"))

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};
TARVOK_RECORD(VlessUser,
              (Username, "username json:Username"),
              (UUID, "uuid json:UUID,secret"),
              (Flow, "flow json:Flow"))

struct VlessServer : ServerText<VlessServer>, StreamServerTLS {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<VlessUser>> Users;
  std::string Decryption;
  config::MuxOption MuxOption;
};
TARVOK_RECORD(VlessServer,
              (Enable),
              (Listen),
              (Users),
              (Decryption, "json:,secret"),
              (embed, StreamServerTLS),
              (MuxOption, "mux-option"))

struct VmessUser {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
};
TARVOK_RECORD(VmessUser,
              (Username, "username json:Username"),
              (UUID, "uuid json:UUID,secret"),
              (AlterID, "alterId json:AlterID"))

struct VmessServer : ServerText<VmessServer>, StreamServerTLS {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<VmessUser>> Users;
  config::MuxOption MuxOption;
};
TARVOK_RECORD(VmessServer,
              (Enable),
              (Listen),
              (Users),
              (embed, StreamServerTLS),
              (MuxOption, "mux-option"))

}  // namespace tarvok::listener::config
