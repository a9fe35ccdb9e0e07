// The dial and listen paths the VMess, VLESS and Trojan outbounds share:
// the carrier chain of carrier.h (or the shared transport of a grpc chain)
// under a protocol layer that each adapter supplies.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/carrier.h"

namespace tarvok::adapter::outbound {

// The protocols word their failures differently, and tests pin each text.
struct CarrierErrorStyle {
  // A TCP dial failure is "<addr> connect error: <cause>"; false keeps only
  // the cause's text, not the cause.
  bool dial_keeps_cause = true;
  // A failure of the carriers or the layer on a stream dial is wrapped as
  // "<addr> connect error: <cause>" too; false returns it as it is.
  bool dial_wraps_layer = false;
  // A failure of the carriers or the layer on a packet dial is
  // "<packet_prefix>: <cause>".
  std::string packet_prefix;
};

class CarrierAdapter : public Base {
 public:
  CarrierAdapter(BaseOption base, std::string dialer_proxy, CarrierErrorStyle errors);

  // Through the shared transport of a grpc chain (the layer's errors
  // unchanged), else as DialContextWithDialer with the adapter's own dialer.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) final;
  // Errors: the "dialer-proxy" lookup's, then as CarrierErrorStyle says.
  // Every failure closes the connection dialled.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) final;
  // The carriers, then the protocol layer.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) final;
  // "can't resolve ip: <cause>" before anything is dialled; then the shared
  // transport or ListenPacketWithDialer.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) final;
  // The "dialer-proxy" lookup, the resolution, the dial, the carriers and
  // the layer, then ListenPacketOnStreamConn.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  // UDP in the adapter's form over c, a stream on which the protocol layer
  // for m's UDP request was put.
  virtual boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>>
  ListenPacketOnStreamConn(Context ctx, std::shared_ptr<common::net::Conn> c,
                           std::shared_ptr<constant::Metadata> m) = 0;

  constant::NetWork SupportWithDialer() const final { return constant::NetWork::kAllNet; }
  bool SupportUOT() const final { return true; }
  constant::ProxyInfo ProxyInfo() const final;
  // Closes a grpc chain's shared transport.
  Status Close() final;

  const CarrierChain& Chain() const { return *chain_; }

 protected:
  // Builds the carrier chain; the adapter's Init calls it once.
  Status InitChain(const CarrierOptions& o);
  // The protocol on a connection through the carriers.
  virtual boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Layer(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) = 0;
  // The TCP dial through given (or the "dialer-proxy"), the carriers and the
  // layer.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Dial(
      Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m);

 private:
  Error ConnectError(const Error& cause) const;

  std::string dialer_proxy_;
  CarrierErrorStyle errors_;
  std::shared_ptr<CarrierChain> chain_;
};

// The carrier keys every one of the three records has, under their common
// names; the adapter fills in the rest.
template <typename Option>
CarrierOptions CommonCarrierOptions(CarrierProtocol protocol, const Option& option) {
  CarrierOptions o;
  o.protocol = protocol;
  o.server = option.Server;
  o.port = option.Port;
  o.network = option.Network;
  o.skip_cert_verify = option.SkipCertVerify;
  o.fingerprint = option.Fingerprint;
  o.certificate = option.Certificate;
  o.private_key = option.PrivateKey;
  o.client_fingerprint = option.ClientFingerprint;
  o.ech = option.ECHOpts;
  o.reality = option.RealityOpts;
  o.ws = option.WSOpts;
  o.grpc = option.GrpcOpts;
  return o;
}

// The base settings of one of the three records.
template <typename Option>
BaseOption CarrierBaseOption(const Option& option, constant::AdapterType type, bool xudp) {
  auto base = StreamBaseOption(option, option.Name, ServerAddress(option.Server, option.Port), type,
                               option.UDP);
  base.XUDP = xudp;
  return base;
}

}  // namespace tarvok::adapter::outbound
