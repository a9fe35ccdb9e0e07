/*
 * Turns one adapter's carrier options into a fixed plan and applies that plan to connections to
 * the server. BuildCarrierPlan checks the options and picks one kind with its settings;
 * CarrierChain::New stores the result, so errors found there surface at construction.
 * StreamConnContext hands a copy of the plan to Layers, which puts TLS, a disguise, WebSocket,
 * HTTP/2 or gun on the given connection. A grpc chain can also hold one shared transport, which
 * opens its own connections through the dial function and serves StreamGun. Close empties that
 * pointer, so StreamGun must come before it.
 */
#include "adapter/outbound/carrier.h"

#include <fmt/format.h>

#include "adapter/outbound/client.h"
#include "common/convert/useragent.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace vmess = transport::vmess;
namespace gun = transport::gun;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using Kind = CarrierPlan::Kind;

// The brackets keep the colons of an IPv6 literal apart from the one before the port: "::1" with
// 443 gives "[::1]:443".
std::string ServerAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Null stands for "not configured" and is passed on as such to the TLS layers.
std::shared_ptr<const vmess::ECHClient> ToECHClient(const std::optional<ECHConfig>& c) {
  if (!c) return nullptr;
  auto out = std::make_shared<vmess::ECHClient>();
  out->GetEncryptedClientHelloConfigList = c->GetEncryptedClientHelloConfigList;
  return out;
}

std::shared_ptr<const vmess::RealityClient> ToRealityClient(const std::optional<RealityConfig>& c) {
  if (!c) return nullptr;
  auto out = std::make_shared<vmess::RealityClient>();
  out->PublicKey = c->PublicKey;
  out->ShortID = c->ShortID;
  out->SupportX25519MLKEM768 = c->SupportX25519MLKEM768;
  return out;
}

namespace {

// Checks both header sets whatever the network is, so a bad field in an unused section also fails
// the plan.
Status ValidateOptions(const CarrierOptions& o) {
  for (const auto& [name, value] : o.ws.Headers) {
    if (auto st = vmess::ValidateHeaderField(name, value); !st) return st;
  }
  return vmess::ValidateHeader(o.http.Headers);
}

bool IsVmessOrVless(const CarrierOptions& o) { return o.protocol != CarrierProtocol::kTrojan; }

// The TLS layer of the rows that use StreamTLSConn.
vmess::TLSConfig StreamTLS(const CarrierOptions& o, std::shared_ptr<const vmess::ECHClient> ech,
                           std::shared_ptr<const vmess::RealityClient> reality) {
  vmess::TLSConfig t;
  // VMess and VLESS fall back to the server when no name is set: server "a" with an empty
  // server_name gives Host "a". Trojan's name is taken as it is.
  t.Host = IsVmessOrVless(o) && o.server_name.empty() ? o.server : o.server_name;
  t.SkipCertVerify = o.skip_cert_verify;
  if (!(o.protocol == CarrierProtocol::kVmess && o.network == "http")) {
    t.FingerPrint = o.fingerprint;
    t.Certificate = o.certificate;
    t.PrivateKey = o.private_key;
  }
  t.ClientFingerprint = o.client_fingerprint;
  // Tested before the configured ALPN, so on this network "h2" replaces the list the user gave.
  if (o.network == "h2" && IsVmessOrVless(o)) {
    t.NextProtos = {"h2"};
  } else if (o.protocol == CarrierProtocol::kTrojan) {
    // An absent list gets the two defaults, while a list that is present but empty stays empty.
    t.NextProtos = o.alpn ? *o.alpn : std::vector<std::string>{"h2", "http/1.1"};
  } else if (o.alpn) {
    t.NextProtos = *o.alpn;
  }
  if (!(o.protocol == CarrierProtocol::kVmess && o.network == "h2")) t.ECH = std::move(ech);
  t.Reality = std::move(reality);
  // Made once per plan. Copies of the plan copy the pointer, so all connections of a chain share
  // this cache.
  t.Cache = std::make_shared<vmess::ClientContextCache>();
  return t;
}

void PlanWebsocket(const CarrierOptions& o, std::shared_ptr<const vmess::ECHClient> ech,
                   CarrierPlan& p) {
  p.kind = Kind::kWebsocket;
  auto& ws = p.ws;
  bool trojan = o.protocol == CarrierProtocol::kTrojan;
  ws.Host = trojan ? o.server_name : o.server;
  ws.Port = std::to_string(o.port);
  ws.Path = o.ws.Path;
  ws.MaxEarlyData = o.ws.MaxEarlyData;
  ws.EarlyDataHeaderName = o.ws.EarlyDataHeaderName;
  ws.V2rayHttpUpgrade = o.ws.V2rayHttpUpgrade;
  ws.V2rayHttpUpgradeFastOpen = o.ws.V2rayHttpUpgradeFastOpen;
  ws.ClientFingerprint = o.client_fingerprint;
  ws.ECHConfig = std::move(ech);
  // Keys that differ only in case land under one name, as several values.
  for (const auto& [name, value] : o.ws.Headers) {
    ws.Headers[vmess::CanonicalHeaderKey(name)].push_back(value);
  }
  ws.TLS = trojan || o.tls;
  p.ws_tls = ws.TLS;
  auto& base = p.ws_tls_base;
  base.server_name = trojan ? o.server_name : o.server;
  base.insecure_skip_verify = o.skip_cert_verify;
  // Only Trojan takes the configured ALPN here. Otherwise the offer is http/1.1, the version whose
  // Upgrade mechanism the WebSocket handshake uses.
  base.next_protos = trojan && o.alpn ? *o.alpn : std::vector<std::string>{"http/1.1"};
  // The exact spelling is enough, because the loop above stored the names in canonical form.
  auto host = ws.Headers.find("Host");
  bool has_host = host != ws.Headers.end() && !host->second.empty();
  // The TLS name for VMess and VLESS is the configured server_name, else the first Host header,
  // else the server. With server "a", Host "b" and no server_name it is "b".
  if (!trojan) {
    if (!o.server_name.empty()) {
      base.server_name = o.server_name;
    } else if (has_host) {
      base.server_name = host->second.front();
    }
  }
  // Only the decision is stored; Layers draws the host itself, anew for each connection.
  p.ws_random_host = o.protocol == CarrierProtocol::kVless && !o.tls && !has_host;
}

// A null pointer in a successful result means no TLS, which differs from a failure. The
// configuration is built here once, so a rejected certificate setting already fails
// BuildCarrierPlan.
Result<std::shared_ptr<const component::ca::Config>> GrpcTLS(const CarrierOptions& o) {
  bool trojan = o.protocol == CarrierProtocol::kTrojan;
  if (!trojan && !o.tls) return std::shared_ptr<const component::ca::Config>();
  auto base = std::make_shared<component::ca::Config>();
  base->insecure_skip_verify = o.skip_cert_verify;
  if (trojan) {
    base->server_name = o.server_name;
    if (o.alpn) base->next_protos = *o.alpn;
  } else {
    base->server_name = o.server_name.empty() ? o.server : o.server_name;
  }
  component::ca::Option opt;
  opt.TLSConfig = base;
  opt.Fingerprint = o.fingerprint;
  opt.Certificate = o.certificate;
  opt.PrivateKey = o.private_key;
  auto done = component::ca::GetTLSConfig(std::move(opt));
  if (!done) return Fail(done.error());
  return std::shared_ptr<const component::ca::Config>(*done);
}

}  // namespace

Result<CarrierPlan> BuildCarrierPlan(const CarrierOptions& o) {
  if (auto st = ValidateOptions(o); !st) return Fail(st.error());
  // Both settings are parsed before the network is looked at, so a malformed one fails the plan
  // even for a carrier without TLS.
  auto ech = o.ech.Parse();
  if (!ech) return Fail(ech.error());
  auto reality = o.reality.Parse();
  if (!reality) return Fail(reality.error());
  auto ech_client = ToECHClient(*ech);
  auto reality_client = ToRealityClient(*reality);
  bool trojan = o.protocol == CarrierProtocol::kTrojan;

  CarrierPlan p;
  if (o.network == "ws") {
    PlanWebsocket(o, ech_client, p);
    return p;
  }
  if (o.network == "grpc") {
    p.kind = Kind::kGrpc;
    p.gun.ServiceName = o.grpc.GrpcServiceName;
    p.gun.ClientFingerprint = o.client_fingerprint;
    // The fallback Host includes the port, unlike the TLS name in GrpcTLS: server "a" and port 443
    // give "a:443" here and "a" there.
    p.gun.Host = trojan ? o.server_name
                        : (o.server_name.empty() ? ServerAddress(o.server, o.port) : o.server_name);
    auto tls = GrpcTLS(o);
    if (!tls) return Fail(tls.error());
    p.gun_tls = *tls;
    p.tls = p.gun_tls != nullptr;
    // For grpc, tls_config only transports these two settings to New and Layers; the rest of the
    // TLS setup is in gun_tls.
    p.tls_config.ECH = ech_client;
    p.tls_config.Reality = reality_client;
    return p;
  }
  // Filled in even when TLS is off; p.tls decides whether Layers uses it.
  p.tls_config = StreamTLS(o, ech_client, reality_client);
  // Trojan skips this branch and the h2 one, so both network names end in its plain TLS case
  // below.
  if (!trojan && o.network == "http") {
    p.kind = Kind::kHTTP;
    p.tls = o.tls;
    p.http.Host = o.server;
    p.http.Method = o.http.Method;
    p.http.Path = o.http.Path;
    p.http.Headers = o.http.Headers;
    return p;
  }
  if (!trojan && o.network == "h2") {
    p.kind = Kind::kH2;
    p.tls = o.protocol == CarrierProtocol::kVmess || o.tls;
    p.h2.Hosts = o.h2.Host;
    if (p.h2.Hosts.empty()) p.h2.Hosts.emplace_back(kDefaultH2Host);
    p.h2.Path = o.h2.Path;
    return p;
  }
  // Any other network name, an unknown one included, arrives here without an error.
  p.tls = trojan || o.tls;
  p.kind = p.tls ? Kind::kTLS : Kind::kBare;
  return p;
}

Result<std::shared_ptr<CarrierChain>> CarrierChain::New(const CarrierOptions& o,
                                                        gun::DialFunc grpc_dial) {
  auto plan = BuildCarrierPlan(o);
  if (!plan) return Fail(plan.error());
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<CarrierChain> chain(
      new CarrierChain(o.protocol, ServerAddress(o.server, o.port), std::move(*plan)));
  // Without a dial function a grpc chain has no transport, and HasTransport returns false.
  // StreamConnContext still works then, since it runs the tunnel on the connection it is given.
  if (chain->plan_.kind == Kind::kGrpc && grpc_dial) {
    chain->transport_ = gun::NewHTTP2Client(std::move(grpc_dial), chain->plan_.gun_tls,
                                            o.client_fingerprint, chain->plan_.tls_config.ECH,
                                            chain->plan_.tls_config.Reality);
  }
  return chain;
}

CarrierChain::~CarrierChain() { (void)Close(); }

Status CarrierChain::Close() {
  // Moving out leaves transport_ null, so a second call, or the destructor after an explicit
  // Close, does nothing and returns success.
  if (auto t = std::move(transport_)) return gun::CloseTransport(t);
  return {};
}

// Requires HasTransport to be true, as transport_ is passed on unchecked.
std::shared_ptr<net::Conn> CarrierChain::StreamGun() const {
  return gun::StreamGunWithTransport(transport_, plan_.gun);
}

namespace {

// Takes the plan by value, so the coroutine frame owns the settings it reads across suspensions.
// config_error must point to something that outlives the await.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> Layers(Context ctx,
                                                           std::shared_ptr<net::Conn> conn,
                                                           CarrierPlan p, bool* config_error) {
  switch (p.kind) {
    case Kind::kBare:
      co_return conn;
    case Kind::kTLS: {
      auto tls = vmess::StreamTLSConn(ctx, conn, p.tls_config);
      co_return co_await std::move(tls);
    }
    case Kind::kHTTP:
    case Kind::kH2: {
      if (p.tls) {
        auto tls = vmess::StreamTLSConn(ctx, conn, p.tls_config);
        auto tc = co_await std::move(tls);
        if (!tc) co_return Fail(tc.error());
        // From here on conn is the TLS connection, so the disguise or the HTTP/2 stream runs
        // inside it.
        conn = *tc;
      }
      if (p.kind == Kind::kHTTP) co_return vmess::StreamHTTPConn(conn, p.http);
      auto h2 = vmess::StreamH2Conn(ctx, conn, p.h2);
      co_return co_await std::move(h2);
    }
    case Kind::kWebsocket: {
      // A copy to edit, so the TLS configuration and random Host set below belong to this
      // connection alone.
      auto cfg = p.ws;
      if (p.ws_tls) {
        component::ca::Option opt;
        opt.TLSConfig = std::make_shared<component::ca::Config>(p.ws_tls_base);
        opt.Fingerprint = p.tls_config.FingerPrint;
        opt.Certificate = p.tls_config.Certificate;
        opt.PrivateKey = p.tls_config.PrivateKey;
        auto done = component::ca::GetTLSConfig(std::move(opt));
        // This failure comes from local settings, not from the server, and the flag keeps
        // StreamConnContext from labelling it a connect error.
        if (!done) {
          *config_error = true;
          co_return Fail(done.error());
        }
        cfg.TLSConfig = *done;
      }
      if (p.ws_random_host) {
        cfg.Headers["Host"] = {common::convert::RandHost()};
        common::convert::SetUserAgent(cfg.Headers);
      }
      auto ws = vmess::StreamWebsocketConn(ctx, conn, std::move(cfg));
      co_return co_await std::move(ws);
    }
    case Kind::kGrpc:
      co_return gun::StreamGunWithConn(conn, p.gun_tls, p.gun, p.tls_config.ECH,
                                       p.tls_config.Reality);
  }
  // Each case above returns, so this is reached only by a value outside the enum.
  co_return conn;
}

}  // namespace

// Reads protocol_ and addr_ after the await, so the chain must stay alive until it finishes.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> CarrierChain::StreamConnContext(
    Context ctx, std::shared_ptr<net::Conn> conn) const {
  bool config_error = false;
  auto layers = Layers(std::move(ctx), std::move(conn), plan_, &config_error);
  auto out = co_await std::move(layers);
  // VMess and VLESS errors pass through unchanged.
  if (!out && protocol_ == CarrierProtocol::kTrojan && !config_error) {
    co_return Fail(Errorf("{} connect error: {}", addr_, out.error()));
  }
  co_return out;
}

namespace {

// By-value parameters live in the coroutine frame, so a dial in progress does not depend on the
// function object that started it.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialServer(
    std::vector<component::dialer::Option> options, std::string dialer_proxy, std::string addr,
    Context ctx) {
  auto given = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(options));
  auto d = detail::ServerDialer(given, dialer_proxy);
  if (!d) co_return Fail(d.error());
  auto dial = (*d)->DialContext(std::move(ctx), "tcp", addr);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(Errorf("{} connect error: {}", addr, c.error().Message()));
  co_return std::move(*c);
}

}  // namespace

gun::DialFunc GrpcDialFunc(std::vector<component::dialer::Option> options,
                           std::string dialer_proxy, std::string addr) {
  // The two strings the transport supplies are ignored: each connection goes to the addr captured
  // here, over TCP.
  return [options, dialer_proxy, addr](Context ctx, std::string, std::string) {
    return DialServer(options, dialer_proxy, addr, std::move(ctx));
  };
}

}  // namespace tarvok::adapter::outbound
