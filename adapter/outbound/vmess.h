// The "vmess" outbound: the VMess protocol (lib/vmess, driven over a stream
// by transport/vmess/client.h) on the carrier chain of carrier.h. A TCP
// flow is one VMess stream. UDP travels on a VMess stream in one of three
// ways: one stream per flow to the flow's first destination (the default),
// XUDP (each datagram names its own address on a multiplexed stream), or
// the packet-address encoding (each datagram carries its own IP address on
// a stream to a marker destination).
//
// The user id is a secret: it is never logged, and errors never carry it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/carrier.h"
#include "adapter/outbound/carrier_adapter.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "lib/vmess/vmess.h"

namespace tarvok::adapter::outbound {

struct VmessOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
};
TARVOK_RECORD(VmessOption,
              (embed, BasicOption),
              (Name, "name"),
              (Server, "server"),
              (Port, "port"),
              (UUID, "uuid"),
              (AlterID, "alterId"),
              (Cipher, "cipher"),
              (UDP, "udp,omitempty"),
              (Network, "network,omitempty"),
              (TLS, "tls,omitempty"),
              (ALPN, "alpn,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Fingerprint, "fingerprint,omitempty"),
              (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"),
              (ServerName, "servername,omitempty"),
              (ECHOpts, "ech-opts,omitempty"),
              (RealityOpts, "reality-opts,omitempty"),
              (HTTPOpts, "http-opts,omitempty"),
              (HTTP2Opts, "h2-opts,omitempty"),
              (GrpcOpts, "grpc-opts,omitempty"),
              (WSOpts, "ws-opts,omitempty"),
              (PacketAddr, "packet-addr,omitempty"),
              (XUDP, "xudp,omitempty"),
              (PacketEncoding, "packet-encoding,omitempty"),
              (GlobalPadding, "global-padding,omitempty"),
              (AuthenticatedLength, "authenticated-length,omitempty"),
              (ClientFingerprint, "client-fingerprint,omitempty"))

class Vmess final : public CarrierAdapter {
 public:
  // Error texts: a TCP dial failure is "<addr> connect error: <cause>"; the
  // carriers' and the VMess layer's stay as they are on a stream, and are
  // "new vmess client error: <cause>" for UDP.
  Vmess(BaseOption base, VmessOption option, std::shared_ptr<const lib::vmess::Client> client);
  // Builds the carrier chain; NewVmess calls it once.
  Status Init();

  // The packet connection over a stream the VMess layer opened for m; any
  // other stream becomes a packet connection to m's destination only
  // (writes to other addresses are dropped with "udp packet dropped due to
  // mismatched remote address").
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketOnStreamConn(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;

  const VmessOption& Option() const { return option_; }

 protected:
  // The VMess layer for m (UDP records open a packet stream in the
  // adapter's encoding).
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Layer(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;

 private:
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> OpenLayer(
      std::shared_ptr<common::net::Conn> conn, std::shared_ptr<constant::Metadata> m, bool early);

  VmessOption option_;
  std::shared_ptr<const lib::vmess::Client> client_;
};

// No network work. Errors: "vmess: unsupported security type: <cipher>",
// those of "reality-opts", "ech-opts" and the carriers' settings.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

// A packet connection over a stream that reaches one remote address only:
// a write to any other address sends nothing and fails with "udp packet
// dropped due to mismatched remote address"; reads report remote as the
// source. Writes are serialised.
std::shared_ptr<common::net::PacketConn> NewVmessPacketConn(std::shared_ptr<common::net::Conn> conn,
                                                            common::net::Address remote);

}  // namespace tarvok::adapter::outbound
