// The "hysteria" (version 1) outbound: TCP destinations become Hysteria
// TCP requests, UDP flows Hysteria UDP sessions, over one reconnecting
// QUIC connection with the Brutal controller at the server's rate.
#pragma once

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "transport/hysteria/core/client.h"

namespace tarvok::adapter::outbound {

// Holds the entry as configured, before defaults: a zero or empty field mostly means "not set",
// and NewHysteria picks the effective value while the stored copy keeps the original.
struct HysteriaOption : BasicOption {
  std::string Name;
  std::string Server;
  // Needs to be 1 to 65535 unless Ports is set; it is part of the server address either way.
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  // Rate text read by Speed(); required to be positive even if UpSpeed replaces its value.
  std::string Up;
  // Multiplied by 125000 to get bytes per second; 0 leaves the rate to Up.
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  // Base64 text; decoding failure rejects the entry instead of falling back to AuthString.
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  // Server is used as the TLS name when this is empty.
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Replaces the default list, which holds just "hysteria", rather than adding to it.
  std::vector<std::string> ALPN;
  // Applies to each stream, whereas ReceiveWindow limits the connection as a whole.
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  // Passed both to the client options and to the base options.
  bool FastOpen = false;
  // In seconds; 0 becomes 10 and a negative value is an error.
  int HopInterval = 0;

  // Upload and download in bytes per second: "invaild upload speed: <up>"
  // and "invaild download speed: <down>" when a text is no positive rate.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};
// Pairs members with their configuration keys by hand, so a new member needs its own entry here.
TARVOK_RECORD(HysteriaOption,
              (embed, BasicOption),
              (Name, "name"),
              (Server, "server"),
              (Port, "port,omitempty"),
              (Ports, "ports,omitempty"),
              (Protocol, "protocol,omitempty"),
              (ObfsProtocol, "obfs-protocol,omitempty"),
              (Up, "up"),
              (UpSpeed, "up-speed,omitempty"),
              (Down, "down"),
              (DownSpeed, "down-speed,omitempty"),
              (Auth, "auth,omitempty"),
              (AuthString, "auth-str,omitempty"),
              (Obfs, "obfs,omitempty"),
              (SNI, "sni,omitempty"),
              (ECHOpts, "ech-opts,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Fingerprint, "fingerprint,omitempty"),
              (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"),
              (ALPN, "alpn,omitempty"),
              (ReceiveWindowConn, "recv-window-conn,omitempty"),
              (ReceiveWindow, "recv-window,omitempty"),
              (DisableMTUDiscovery, "disable-mtu-discovery,omitempty"),
              (FastOpen, "fast-open,omitempty"),
              (HopInterval, "hop-interval,omitempty"))

class Hysteria final : public Base {
 public:
  // Expects options already checked and completed by NewHysteria; it reports no errors itself.
  Hysteria(BaseOption base, HysteriaOption option, transport::hysteria::core::ClientOptions client,
           std::optional<ECHConfig> ech);

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Status Close() override;

  // The reference is valid only as long as this proxy lives.
  const transport::hysteria::core::ClientOptions& ClientSettings() const { return settings_; }

 private:
  HysteriaOption option_;
  transport::hysteria::core::ClientOptions settings_;
  // Handed to the client on each dial rather than stored in settings_, unlike in Hysteria2.
  std::shared_ptr<transport::hysteria::utils::PacketDialer> dialer_;
  std::shared_ptr<transport::hysteria::core::Client> client_;
};

// Stops at the first problem: TLS, ECH, negative numbers, port, auth, then the rates.
Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace tarvok::adapter::outbound
