#include "listener/tls/server.h"

#include <cstring>

#include "common/net/context_listener.h"
#include "common/net/wrappers.h"
#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "component/ca/path.h"
#include "component/ech/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/https.h"
#include "component/tls/uconn.h"
#include "component/tls/verifier.h"
#include "lib/runtime/context.h"
#include "ntp/time.h"

namespace tarvok::listener::http {

namespace {
namespace asio = boost::asio;
namespace net = common::net;
using component::ca::ClientAuthType;
using lib::runtime::Result;

lib::tls::ClientAuth EngineClientAuth(ClientAuthType t) {
  switch (t) {
    case ClientAuthType::kRequestClientCert: return lib::tls::ClientAuth::kRequestClientCert;
    case ClientAuthType::kRequireAnyClientCert: return lib::tls::ClientAuth::kRequireAnyClientCert;
    case ClientAuthType::kVerifyClientCertIfGiven: return lib::tls::ClientAuth::kVerifyClientCertIfGiven;
    case ClientAuthType::kRequireAndVerifyClientCert: return lib::tls::ClientAuth::kRequireAndVerifyClientCert;
    default: return lib::tls::ClientAuth::kNoClientCert;
  }
}

// The engine's own TLS server for a certificate with ECH keys.
lib::runtime::Result<std::shared_ptr<const lib::tls::Config>> EngineServer(const component::ca::Config& cfg,
                                                                           std::string_view ech_key) {
  auto out = std::make_shared<lib::tls::Config>();
  for (const auto& kp : cfg.certificates) {
    auto cert = component::tls::UCertificate(kp);
    if (!cert) return lib::runtime::Fail(cert.error());
    out->certificates.push_back(std::move(*cert));
  }
  out->client_auth = EngineClientAuth(cfg.client_auth);
  if (cfg.client_cas) out->client_verifier = component::tls::NewPoolVerifier(cfg.client_cas, false);
  out->next_protos = cfg.next_protos;
  out->time = [] { return ntp::Now(); };
  if (auto st = component::ech::LoadECHKey(ech_key, out.get(), component::ca::EnginePath()); !st) {
    return lib::runtime::Fail(st.error());
  }
  return std::shared_ptr<const lib::tls::Config>(std::move(out));
}

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A REALITY connection negotiated no protocol, so the client's first bytes
// tell: the HTTP/2 preface is served here, anything else is handed on with
// those bytes put back. Reading stops at the first byte that differs, so a
// short HTTP/1.1 request never waits for more.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> SniffHTTP2(std::shared_ptr<const component::tls::HttpServer> server,
                                                              std::shared_ptr<net::Conn> conn) {
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + std::chrono::duration_cast<net::DeadlineClock::duration>(
                                                               component::tls::detail::HandshakeTimeout(*server)));
  std::vector<std::byte> got;
  std::array<std::byte, kHTTP2Preface.size()> buf;
  while (got.size() < kHTTP2Preface.size()) {
    auto reading = conn->Read(std::span(buf).first(kHTTP2Preface.size() - got.size()));
    auto n = co_await std::move(reading);
    if (!n) {
      (void)conn->Close();
      co_return lib::runtime::Fail(n.error());
    }
    size_t from = got.size();
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
    if (std::memcmp(got.data() + from, kHTTP2Preface.data() + from, *n) != 0) break;
  }
  (void)conn->SetReadDeadline(net::kNoDeadline);
  bool h2 = got.size() == kHTTP2Preface.size() && std::memcmp(got.data(), kHTTP2Preface.data(), got.size()) == 0;
  std::shared_ptr<net::Conn> replayed = net::NewCachedConn(std::move(conn), std::move(got));
  if (h2) {
    auto serving = component::tls::ServeHTTP2(replayed, std::move(server));
    co_await std::move(serving);
    co_return lib::runtime::Fail(lib::runtime::ErrClosed());
  }
  co_return replayed;
}

}  // namespace

ClientAuthType ClientAuthTypeFromString(std::string_view s) {
  if (s == "request") return ClientAuthType::kRequestClientCert;
  if (s == "require-any") return ClientAuthType::kRequireAnyClientCert;
  if (s == "verify-if-given") return ClientAuthType::kVerifyClientCertIfGiven;
  if (s == "require-and-verify") return ClientAuthType::kRequireAndVerifyClientCert;
  return ClientAuthType::kNoClientCert;
}

lib::runtime::Result<ServerLayer> ServerTLS(const AuthServer& server, std::shared_ptr<constant::Tunnel> tunnel) {
  auto cfg = std::make_shared<component::ca::Config>();
  cfg->time = [] { return ntp::Now(); };
  bool has_cert = !server.Certificate.empty() && !server.PrivateKey.empty();
  if (has_cert) {
    auto kp = component::ca::LoadTLSKeyPair(server.Certificate, server.PrivateKey,
                                            component::ca::EnginePath());
    if (!kp) return lib::runtime::Fail(kp.error());
    cfg->certificates.push_back(std::move(*kp));
  }
  auto mode = ClientAuthTypeFromString(server.ClientAuthType);
  if (!server.ClientAuthCert.empty() && mode == ClientAuthType::kNoClientCert) {
    mode = ClientAuthType::kRequireAndVerifyClientCert;
  }
  cfg->client_auth = mode;
  if (mode == ClientAuthType::kVerifyClientCertIfGiven ||
      mode == ClientAuthType::kRequireAndVerifyClientCert) {
    auto pool = component::ca::LoadCertificates(server.ClientAuthCert, component::ca::EnginePath());
    if (!pool) return lib::runtime::Fail(pool.error());
    cfg->client_cas = *pool;
  }
  ServerLayer out;
  if (!server.RealityConfig.PrivateKey.empty()) {
    if (has_cert) return lib::runtime::Fail("certificate is unavailable in reality");
    if (mode != ClientAuthType::kNoClientCert) return lib::runtime::Fail("client-auth is unavailable in reality");
    auto built = reality::Build(server.RealityConfig, std::move(tunnel));
    if (!built) return lib::runtime::Fail(built.error());
    out.reality = std::move(*built);
    return out;
  }
  if (!has_cert) return out;
  if (!server.EchKey.empty()) {
    auto engine = EngineServer(*cfg, server.EchKey);
    if (!engine) return lib::runtime::Fail(engine.error());
    out.engine = std::move(*engine);
    return out;
  }
  auto ctx = component::tls::NewServerContext(cfg);
  if (!ctx) return lib::runtime::Fail(ctx.error());
  out.openssl = std::move(*ctx);
  return out;
}

std::shared_ptr<net::Listener> WrapListener(const ServerLayer& layer, std::shared_ptr<net::Listener> socket) {
  if (layer.reality) return layer.reality->NewListener(std::move(socket));
  return socket;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Secure(ServerLayer layer, std::shared_ptr<net::Conn> raw,
                                                          std::chrono::nanoseconds timeout) {
  if (!layer.openssl && !layer.engine) co_return raw;
  auto secured = layer.engine ? Result<std::shared_ptr<component::tls::TLSConn>>(
                                    component::tls::NewUServer(raw, layer.engine))
                              : component::tls::Server(raw, layer.openssl);
  if (!secured) {
    (void)raw->Close();
    co_return lib::runtime::Fail(secured.error());
  }
  std::shared_ptr<component::tls::TLSConn> conn = std::move(*secured);
  auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context::Background(), timeout);
  auto handshake = conn->Handshake(ctx);
  auto shaken = co_await std::move(handshake);
  cancel();
  if (!shaken) {
    (void)conn->Close();
    co_return lib::runtime::Fail(shaken.error());
  }
  co_return std::shared_ptr<net::Conn>(std::move(conn));
}

namespace {
asio::awaitable<Result<std::shared_ptr<net::Conn>>> SecureAndSniff(ServerLayer layer,
                                                                  std::shared_ptr<const component::tls::HttpServer> server,
                                                                  std::shared_ptr<net::Conn> raw) {
  auto securing = Secure(std::move(layer), std::move(raw), component::tls::detail::HandshakeTimeout(*server));
  auto secured = co_await std::move(securing);
  if (!secured) co_return lib::runtime::Fail(secured.error());
  auto sniffing = SniffHTTP2(std::move(server), std::move(*secured));
  co_return co_await std::move(sniffing);
}
}  // namespace

std::shared_ptr<net::Listener> WrapHTTPSListener(const ServerLayer& layer, std::shared_ptr<net::Listener> socket,
                                                 std::shared_ptr<const component::tls::HttpServer> server) {
  if (layer.openssl) return component::tls::NewListenerForHttps(std::move(socket), server, layer.openssl->Config());
  if (layer.reality) {
    return net::NewHandleContextListener(
        lib::runtime::Context(), layer.reality->NewListener(std::move(socket)),
        [server](lib::runtime::Context, std::shared_ptr<net::Conn> conn) { return SniffHTTP2(server, std::move(conn)); });
  }
  if (layer.engine) {
    // HTTP/2 clients insist on hearing "h2" back.
    auto engine = std::make_shared<lib::tls::Config>(*layer.engine);
    engine->next_protos = {"h2", "http/1.1"};
    ServerLayer with_alpn;
    with_alpn.engine = std::move(engine);
    return net::NewHandleContextListener(lib::runtime::Context(), std::move(socket),
                                         [with_alpn, server](lib::runtime::Context, std::shared_ptr<net::Conn> conn) {
                                           return SecureAndSniff(with_alpn, server, std::move(conn));
                                         });
  }
  // Cleartext: HTTP/2 with prior knowledge by its preface, else HTTP/1.1.
  return net::NewHandleContextListener(
      lib::runtime::Context(), std::move(socket),
      [server](lib::runtime::Context, std::shared_ptr<net::Conn> conn) { return SniffHTTP2(server, std::move(conn)); });
}

}  // namespace tarvok::listener::http
