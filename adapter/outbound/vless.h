// The "vless" outbound: VLESS over the carriers of carrier.h (TLS,
// WebSocket, HTTP disguise, HTTP/2, gun), optionally inside the VLESS
// encryption, with the Vision flow when configured. A stream's request goes
// out with its first write. UDP travels in one of three forms: XUDP (the
// default: one mux stream whose frames each name their destination), the
// packet-address encoding (one UDP stream to the marker destination, each
// datagram carrying its address), or plain VLESS UDP (one stream per
// destination; every datagram goes to the request's destination).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/carrier.h"
#include "adapter/outbound/carrier_adapter.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "transport/vless/conn.h"
#include "transport/vless/hooks.h"

namespace tarvok::adapter::outbound {

struct VlessOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::optional<std::vector<std::string>> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // Accepted and not used: WebSocket headers come from "ws-opts".
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
};
TARVOK_RECORD(VlessOption,
              (embed, BasicOption),
              (Name, "name"),
              (Server, "server"),
              (Port, "port"),
              (UUID, "uuid"),
              (Flow, "flow,omitempty"),
              (TLS, "tls,omitempty"),
              (ALPN, "alpn,omitempty"),
              (UDP, "udp,omitempty"),
              (PacketAddr, "packet-addr,omitempty"),
              (XUDP, "xudp,omitempty"),
              (PacketEncoding, "packet-encoding,omitempty"),
              (Encryption, "encryption,omitempty"),
              (Network, "network,omitempty"),
              (ECHOpts, "ech-opts,omitempty"),
              (RealityOpts, "reality-opts,omitempty"),
              (HTTPOpts, "http-opts,omitempty"),
              (HTTP2Opts, "h2-opts,omitempty"),
              (GrpcOpts, "grpc-opts,omitempty"),
              (WSOpts, "ws-opts,omitempty"),
              (WSHeaders, "ws-headers,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Fingerprint, "fingerprint,omitempty"),
              (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"),
              (ServerName, "servername,omitempty"),
              (ClientFingerprint, "client-fingerprint,omitempty"))

class Vless final : public CarrierAdapter {
 public:
  // Error texts: a TCP dial, carrier, encryption or VLESS failure is
  // "<addr> connect error: <cause>"; a failure after the dial for UDP is
  // "new vless client error: <cause>".
  Vless(BaseOption base, VlessOption option, std::shared_ptr<const transport::vless::Client> client,
        std::shared_ptr<const transport::vless::ClientEncryption> encryption);
  // Builds the carrier chain; NewVless calls it once.
  Status Init();

  // UDP in the adapter's form over c, a stream on which the VLESS layer
  // for m's UDP request was put.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketOnStreamConn(
      Context ctx, std::shared_ptr<common::net::Conn> c,
      std::shared_ptr<constant::Metadata> m) override;

  const VlessOption& Option() const { return option_; }
  const transport::vless::Client& VlessClient() const { return *client_; }

 protected:
  // The encryption handshake when configured, then the VLESS layer (its
  // request goes out with the first write). Ending ctx before it returns
  // closes conn and fails with ctx's error.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Layer(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;

 private:
  VlessOption option_;
  std::shared_ptr<const transport::vless::Client> client_;
  std::shared_ptr<const transport::vless::ClientEncryption> encryption_;
};

// The VLESS destination of m: a domain (one length byte, the name) when m
// has a host name or no IP, else the IP; Mux for UDP with xudp. Fails with
// "vless: domain name too long" for a host over 255 bytes.
Result<transport::vless::DstAddr> ParseVlessAddr(const constant::Metadata& m, bool xudp);

// No network work. Errors: "unsupported xtls flow type: <flow>" (a flow of
// 16 or more characters that is not the Vision flow), the encryption
// setting's, those of "reality-opts", "ech-opts" and the carriers'
// settings.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace tarvok::adapter::outbound
