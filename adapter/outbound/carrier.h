// The carriers the VMess, VLESS and Trojan outbounds put under their
// protocol: the "ws-opts", "http-opts", "h2-opts" and "grpc-opts" records,
// the TLS keys the three records share, and the chain their "network" key
// selects, decided once at construction:
//
//   "network"   VMess                     VLESS                     Trojan
//   "ws"        WebSocket, TLS in it      as VMess; without TLS a   WebSocket with TLS
//               with "tls"                random Host and UA
//   "http"      TLS with "tls" (no pin,   TLS with "tls", then      as the last row
//               no client cert), disguise the disguise
//   "h2"        TLS always, ALPN h2, no   TLS with "tls", ALPN h2,  as the last row
//               ECH; one HTTP/2 stream    with ECH; HTTP/2 stream
//   "grpc"      gun; TLS with "tls"       as VMess                  gun with TLS
//   other       TLS with "tls"            as VMess                  TLS always
//
// A grpc chain keeps one shared HTTP/2 transport for the adapter's life.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "component/dialer/options.h"
#include "transport/gun/gun.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/http.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace tarvok::adapter::outbound {

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int64_t MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
TARVOK_RECORD(WSOptions,
              (Path, "path,omitempty"),
              (Headers, "headers,omitempty"),
              (MaxEarlyData, "max-early-data,omitempty"),
              (EarlyDataHeaderName, "early-data-header-name,omitempty"),
              (V2rayHttpUpgrade, "v2ray-http-upgrade,omitempty"),
              (V2rayHttpUpgradeFastOpen, "v2ray-http-upgrade-fast-open,omitempty"))

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
};
TARVOK_RECORD(HTTPOptions,
              (Method, "method,omitempty"),
              (Path, "path,omitempty"),
              (Headers, "headers,omitempty"))

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
};
TARVOK_RECORD(HTTP2Options,
              (Host, "host,omitempty"),
              (Path, "path,omitempty"))

struct GrpcOptions {
  std::string GrpcServiceName;
};
TARVOK_RECORD(GrpcOptions,
              (GrpcServiceName, "grpc-service-name,omitempty"))

enum class CarrierProtocol : uint8_t { kVmess, kVless, kTrojan };

// The carrier keys of one adapter record.
struct CarrierOptions {
  CarrierProtocol protocol = CarrierProtocol::kVmess;
  std::string server;  // "server"
  int port = 0;        // "port"
  std::string network;
  bool tls = false;          // VMess and VLESS; Trojan always does TLS
  std::string server_name;   // VMess/VLESS "servername", Trojan "sni" (never empty)
  bool skip_cert_verify = false;
  std::string fingerprint;   // certificate pin
  std::string certificate;
  std::string private_key;
  std::optional<std::vector<std::string>> alpn;  // absent and empty differ for Trojan
  std::string client_fingerprint;
  ECHOptions ech;
  RealityOptions reality;
  WSOptions ws;
  HTTPOptions http;
  HTTP2Options h2;
  GrpcOptions grpc;
};

// The host name put into an empty "h2-opts" host list.
inline constexpr std::string_view kDefaultH2Host = "www.example.com";

// "host:port", the host in brackets when it holds a colon.
std::string ServerAddress(const std::string& host, int port);

// What the chain does, fixed at construction.
struct CarrierPlan {
  enum class Kind : uint8_t { kBare, kTLS, kWebsocket, kHTTP, kH2, kGrpc };
  Kind kind = Kind::kBare;
  // kTLS, and kHTTP/kH2 when tls: the settings of the TLS layer.
  bool tls = false;
  transport::vmess::TLSConfig tls_config;
  // kWebsocket: the settings, its TLS configuration made per connection
  // from ws_tls (with the pin and client certificate keys).
  transport::vmess::WebsocketConfig ws;
  bool ws_tls = false;
  component::ca::Config ws_tls_base;
  bool ws_random_host = false;  // VLESS without TLS and without a Host header
  transport::vmess::HTTPConfig http;
  transport::vmess::H2Config h2;
  // kGrpc: tunnel settings; its TLS configuration (null: HTTP/2 in the clear).
  transport::gun::Config gun;
  std::shared_ptr<const component::ca::Config> gun_tls;
};

// The plan of o. Fails with a header field that holds CR, LF or NUL, with
// the ECH and REALITY settings' errors, and (grpc with TLS) with the TLS
// configuration's error.
Result<CarrierPlan> BuildCarrierPlan(const CarrierOptions& o);

class CarrierChain {
 public:
  // grpc_dial serves the shared transport of a grpc chain; the others
  // ignore it.
  static Result<std::shared_ptr<CarrierChain>> New(const CarrierOptions& o,
                                                   transport::gun::DialFunc grpc_dial);
  ~CarrierChain();

  const CarrierPlan& Plan() const { return plan_; }
  // The carriers on a connection to the server. Trojan wraps carrier
  // failures as "<server address> connect error: <cause>".
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn) const;
  // A grpc chain's shared transport (DialContext uses it); null otherwise.
  bool HasTransport() const { return transport_ != nullptr; }
  // A new tunnel stream on the shared transport.
  std::shared_ptr<common::net::Conn> StreamGun() const;
  // Closes the shared transport (once).
  Status Close();

 private:
  CarrierChain(CarrierProtocol protocol, std::string addr, CarrierPlan plan)
      : protocol_(protocol), addr_(std::move(addr)), plan_(std::move(plan)) {}

  CarrierProtocol protocol_;
  std::string addr_;
  CarrierPlan plan_;
  std::shared_ptr<transport::gun::TransportWrap> transport_;
};

// The dial function of a grpc chain's transport: a TCP connection to addr
// with options, through the proxy named dialer_proxy when not empty (its
// lookup error returned as it is); a dial failure is "<addr> connect error:
// <text>".
transport::gun::DialFunc GrpcDialFunc(std::vector<component::dialer::Option> options,
                                      std::string dialer_proxy, std::string addr);

// The adapter-side ECH and REALITY settings in the carriers' form.
std::shared_ptr<const transport::vmess::ECHClient> ToECHClient(const std::optional<ECHConfig>& c);
std::shared_ptr<const transport::vmess::RealityClient> ToRealityClient(
    const std::optional<RealityConfig>& c);

}  // namespace tarvok::adapter::outbound
