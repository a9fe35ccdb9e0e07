// The named inbounds that run a protocol server: Shadowsocks, VMess, VLESS,
// Trojan, TUIC, Hysteria2 and AnyTLS (each copies its option record into the
// server record of listener/config and hands that to its server, which
// listens on every address itself), and mieru (mieru.h). The TUN kind is in
// tun.h.
//
// A kind whose server this build does not carry still parses and builds in
// full; its Listen fails with "inbound type %s is not supported in this
// build" and the listener manager runs the rest of the configuration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constant/dispatch.h"
#include "listener/inbound/base.h"
#include "listener/inbound/records.h"

namespace tarvok::listener::inbound {

struct ShadowSocksOption : BaseOption {
  std::string Password;
  std::string Cipher;
  bool UDP = true;
  inbound::MuxOption MuxOption;
  inbound::ShadowTLS ShadowTLS;
  inbound::KcpTun KcpTun;
};
TARVOK_RECORD(ShadowSocksOption,
              (embed, BaseOption),
              (Password, "password json:password,secret"),
              (Cipher, "cipher"),
              (UDP, "udp,omitempty"),
              (MuxOption, "mux-option,omitempty"),
              (ShadowTLS, "shadow-tls,omitempty"),
              (KcpTun, "kcp-tun,omitempty"))

// What the VMess, VLESS and Trojan kinds share after their users: the
// carriers served on the same port and the TLS or REALITY settings.
struct StreamServerOption : config::ServerTLSKeys {
  std::string WsPath;
  std::string GrpcServiceName;
  std::optional<inbound::RealityConfig> RealityConfig;
  inbound::MuxOption MuxOption;
};
TARVOK_RECORD(StreamServerOption,
              (WsPath, "ws-path,omitempty"),
              (GrpcServiceName, "grpc-service-name,omitempty"),
              TARVOK_SERVER_TLS_KEYS("certificate,omitempty", "private-key,omitempty json:private-key,secret",
                                     "client-auth-type,omitempty", "client-auth-cert,omitempty",
                                     "ech-key,omitempty json:ech-key,secret"),
              (RealityConfig, "reality-config,omitempty"),
              (MuxOption, "mux-option,omitempty"))

struct VmessOption : BaseOption, StreamServerOption {
  std::vector<VmessUser> Users;
};
TARVOK_RECORD(VmessOption, (embed, BaseOption), (Users, "users"), (embed, StreamServerOption))

struct VlessOption : BaseOption, StreamServerOption {
  std::vector<VlessUser> Users;
  std::string Decryption;  // the VLESS encryption setting
};
TARVOK_RECORD(VlessOption,
              (embed, BaseOption),
              (Users, "users"),
              (Decryption, "decryption,omitempty json:decryption,secret"),
              (embed, StreamServerOption))

struct TrojanOption : BaseOption, StreamServerOption {
  std::vector<TrojanUser> Users;
  TrojanSSOption SSOption;
};
TARVOK_RECORD(TrojanOption,
              (embed, BaseOption),
              (Users, "users"),
              (embed, StreamServerOption),
              (SSOption, "ss-option,omitempty"))

struct TuicOption : BaseOption, config::TuicSettings {};
TARVOK_RECORD(TuicOption,
              (embed, BaseOption),
              (Token, "token,omitempty json:token,secret"),
              (Users, "users,omitempty json:users,secret"),
              TARVOK_SERVER_TLS_KEYS("certificate", "private-key json:private-key,secret",
                                     "client-auth-type,omitempty", "client-auth-cert,omitempty",
                                     "ech-key,omitempty json:ech-key,secret"),
              (CongestionController, "congestion-controller,omitempty"),
              (MaxIdleTime, "max-idle-time,omitempty"),
              (AuthenticationTimeout, "authentication-timeout,omitempty"),
              (ALPN, "alpn,omitempty"),
              (MaxUdpRelayPacketSize, "max-udp-relay-packet-size,omitempty"),
              (CWND, "cwnd,omitempty"),
              (MuxOption, "mux-option,omitempty"))

struct Hysteria2Option : BaseOption, config::Hysteria2Settings {};
TARVOK_RECORD(Hysteria2Option,
              (embed, BaseOption),
              (Users, "users,omitempty json:users,secret"),
              (Obfs, "obfs,omitempty"),
              (ObfsPassword, "obfs-password,omitempty json:obfs-password,secret"),
              TARVOK_SERVER_TLS_KEYS("certificate", "private-key json:private-key,secret",
                                     "client-auth-type,omitempty", "client-auth-cert,omitempty",
                                     "ech-key,omitempty json:ech-key,secret"),
              (MaxIdleTime, "max-idle-time,omitempty"),
              (ALPN, "alpn,omitempty"),
              (Up, "up,omitempty"),
              (Down, "down,omitempty"),
              (IgnoreClientBandwidth, "ignore-client-bandwidth,omitempty"),
              (Masquerade, "masquerade,omitempty"),
              (CWND, "cwnd,omitempty"),
              (UdpMTU, "udp-mtu,omitempty"),
              (MuxOption, "mux-option,omitempty"),
              (InitialStreamReceiveWindow, "initial-stream-receive-window,omitempty"),
              (MaxStreamReceiveWindow, "max-stream-receive-window,omitempty"),
              (InitialConnectionReceiveWindow, "initial-connection-receive-window,omitempty"),
              (MaxConnectionReceiveWindow, "max-connection-receive-window,omitempty"))

struct AnyTLSOption : BaseOption, config::AnyTLSSettings {};
TARVOK_RECORD(AnyTLSOption,
              (embed, BaseOption),
              (Users, "users,omitempty json:users,secret"),
              TARVOK_SERVER_TLS_KEYS("certificate", "private-key json:private-key,secret",
                                     "client-auth-type,omitempty", "client-auth-cert,omitempty",
                                     "ech-key,omitempty json:ech-key,secret"),
              (PaddingScheme, "padding-scheme,omitempty"))

// The server records the constructors fill, for tests and for the servers.
config::ShadowsocksServer ToServer(const ShadowSocksOption& option, const std::string& listen);
config::VmessServer ToServer(const VmessOption& option, const std::string& listen);
config::VlessServer ToServer(const VlessOption& option, const std::string& listen);
config::TrojanServer ToServer(const TrojanOption& option, const std::string& listen);
config::TuicServer ToServer(const TuicOption& option, const std::string& listen);
config::Hysteria2Server ToServer(const Hysteria2Option& option, const std::string& listen);
config::AnyTLSServer ToServer(const AnyTLSOption& option, const std::string& listen);

// Built stopped. Each fails with Base::New's error. Listen hands the
// server record (listen text = every address of the base, joined by ",")
// to the kind's server; Address lists what that server bound.
Result<std::shared_ptr<constant::InboundListener>> NewShadowSocks(ShadowSocksOption option);
Result<std::shared_ptr<constant::InboundListener>> NewVmess(VmessOption option);
Result<std::shared_ptr<constant::InboundListener>> NewVless(VlessOption option);
Result<std::shared_ptr<constant::InboundListener>> NewTrojan(TrojanOption option);
Result<std::shared_ptr<constant::InboundListener>> NewTuic(TuicOption option);
Result<std::shared_ptr<constant::InboundListener>> NewHysteria2(Hysteria2Option option);
Result<std::shared_ptr<constant::InboundListener>> NewAnyTLS(AnyTLSOption option);

// The error of a kind whose server this build does not carry:
// "inbound type <kind> is not supported in this build".
Error ErrNotSupported(std::string_view kind);

}  // namespace tarvok::listener::inbound
