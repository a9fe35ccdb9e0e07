// The "trojan" outbound: Trojan always inside TLS to the server, directly,
// inside a WebSocket or inside the gRPC-shaped tunnel (carrier.h), with an
// optional Shadowsocks layer between the carriers and the request. A stream
// sends the request for its destination first; UDP travels as Trojan frames
// over one stream, each frame naming its own destination, so one stream
// serves every destination of a flow.
//
// The key is an unsalted SHA-224 of the password: whoever can read the TLS
// stream can replay it, which with "skip-cert-verify" is anyone on the path
// (NewTrojan warns then).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/carrier.h"
#include "adapter/outbound/carrier_adapter.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "transport/shadowsocks/core/cipher.h"

namespace tarvok::adapter::outbound {

// Key "ss-opts": a Shadowsocks layer between the carriers and the request.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;  // empty: "AES-128-GCM"
  std::string Password;
};
TARVOK_RECORD(TrojanSSOption,
              (Enabled, "enabled,omitempty"),
              (Method, "method,omitempty"),
              (Password, "password,omitempty"))

struct TrojanOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;  // absent: per carrier
  std::string SNI;                               // empty: Server
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;  // "ws", "grpc", anything else plain TLS
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
};
TARVOK_RECORD(TrojanOption,
              (embed, BasicOption),
              (Name, "name"),
              (Server, "server"),
              (Port, "port"),
              (Password, "password"),
              (ALPN, "alpn,omitempty"),
              (SNI, "sni,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Fingerprint, "fingerprint,omitempty"),
              (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"),
              (UDP, "udp,omitempty"),
              (Network, "network,omitempty"),
              (ECHOpts, "ech-opts,omitempty"),
              (RealityOpts, "reality-opts,omitempty"),
              (GrpcOpts, "grpc-opts,omitempty"),
              (WSOpts, "ws-opts,omitempty"),
              (SSOpts, "ss-opts,omitempty"),
              (ClientFingerprint, "client-fingerprint,omitempty"))

class Trojan final : public CarrierAdapter {
 public:
  // Error texts: "<addr> connect error: <cause>" for the TCP dial and the
  // carriers (TLS, WebSocket, tunnel); the request write's as it is.
  Trojan(BaseOption base, TrojanOption option,
         std::shared_ptr<const transport::shadowsocks::core::Cipher> ss_cipher);
  // Builds the carrier chain; NewTrojan calls it once.
  Status Init();

  // "can't resolve ip: <cause>" first; then as a stream dial.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  // Trojan frames over c, each naming its own destination.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketOnStreamConn(
      Context ctx, std::shared_ptr<common::net::Conn> c,
      std::shared_ptr<constant::Metadata> m) override;

  const TrojanOption& Option() const { return option_; }

 protected:
  // The Shadowsocks layer when on, then the request (command 3 for a UDP
  // record, else 1). Ending ctx while the request goes out closes conn and
  // fails with ctx's error.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Layer(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;

 private:
  TrojanOption option_;
  std::string key_;
  std::shared_ptr<const transport::shadowsocks::core::Cipher> ss_cipher_;
};

// No network work. Errors: "empty password" (ss-opts enabled without one),
// the Shadowsocks method's, those of "reality-opts", "ech-opts" and the
// carriers' settings.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace tarvok::adapter::outbound
