// The "hysteria2" outbound: TCP destinations become Hysteria2 streams, UDP
// flows Hysteria2 UDP sessions, over one QUIC connection that the client
// opens on first use (through the engine's dialer or "dialer-proxy").
#pragma once

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "transport/hysteria2/client.h"

namespace tarvok::adapter::outbound {

// Keeps the entry as written; the values in force after defaults are found in ClientSettings(),
// not here.
struct Hysteria2Option : BasicOption {
  std::string Name;
  std::string Server;
  // May be 0 only when Ports yields at least one port.
  int Port = 0;
  // Parsed as ranges of 16-bit port numbers; a parse error rejects the whole entry.
  std::string Ports;
  // In seconds, and without effect unless there are ports to hop between.
  int HopInterval = 0;
  // Rate text turned into the client's send rate; Down gives the receive rate.
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // When empty, "h3" is offered; a given list replaces it.
  std::vector<std::string> ALPN;
  // Goes to the client unchanged, 0 included; negative values are refused.
  int CWND = 0;
  int UdpMTU = 0;
  // The four window fields are unsigned and so are missing from the negative check; 0 in any of
  // them selects that field's default.
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
};
// The key texts here are what users write, so changing one breaks existing configurations even
// though the code still compiles.
TARVOK_RECORD(Hysteria2Option,
              (embed, BasicOption),
              (Name, "name"),
              (Server, "server"),
              (Port, "port,omitempty"),
              (Ports, "ports,omitempty"),
              (HopInterval, "hop-interval,omitempty"),
              (Up, "up,omitempty"),
              (Down, "down,omitempty"),
              (Password, "password,omitempty"),
              (Obfs, "obfs,omitempty"),
              (ObfsPassword, "obfs-password,omitempty"),
              (SNI, "sni,omitempty"),
              (ECHOpts, "ech-opts,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Fingerprint, "fingerprint,omitempty"),
              (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"),
              (ALPN, "alpn,omitempty"),
              (CWND, "cwnd,omitempty"),
              (UdpMTU, "udp-mtu,omitempty"),
              (InitialStreamReceiveWindow, "initial-stream-receive-window,omitempty"),
              (MaxStreamReceiveWindow, "max-stream-receive-window,omitempty"),
              (InitialConnectionReceiveWindow, "initial-connection-receive-window,omitempty"),
              (MaxConnectionReceiveWindow, "max-connection-receive-window,omitempty"))

class Hysteria2 final : public Base {
 public:
  // The client argument arrives without a dialer; the constructor makes one from the base options,
  // DialerProxy and ech, replacing whatever the field held.
  Hysteria2(BaseOption base, Hysteria2Option option, transport::hysteria2::ClientOptions client,
            std::optional<ECHConfig> ech);

  // The Context argument is not used by the implementation, so cancelling it does not stop a TCP
  // dial.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // Fails without opening a session if ResolveUDP fails, and also if the client returns an empty
  // session.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  constant::ProxyInfo ProxyInfo() const override;
  // Every later dial fails with "proxy removed".
  Status Close() override;

  const Hysteria2Option& Option() const { return option_; }
  // Includes the dialer set by the constructor. Like Option(), it returns a reference that must
  // not outlive the proxy.
  const transport::hysteria2::ClientOptions& ClientSettings() const { return settings_; }

 private:
  Hysteria2Option option_;
  transport::hysteria2::ClientOptions settings_;
  // Created once in the constructor and never replaced, so TCP and UDP dials share it for the life
  // of the proxy.
  std::shared_ptr<transport::hysteria2::Client> client_;
};

// Option errors name their key: "missing obfs password", "unknown obfs
// type: <obfs>", "invalid up: <cause>", "invalid port", the range errors.
Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace tarvok::adapter::outbound
