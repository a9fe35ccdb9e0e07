/*
 * Turns a server's TLS settings into one way of doing TLS and runs accepted connections through
 * it. NewLayer loads the certificate and client-authentication settings, then picks REALITY, the
 * engine or an OpenSSL context, or leaves the layer empty. REALITY takes over the listener in
 * WrapListener, so Secure passes its connections through; for the other two Secure does the
 * handshake on each connection. WithProtocols makes a changed copy of a layer, so connections
 * served with the old one are unaffected. QUICServerTLS loads the same settings but returns an
 * engine config directly.
 */
#include "listener/tls/server.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "component/ca/path.h"
#include "component/ech/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/uconn.h"
#include "component/tls/verifier.h"
#include "lib/runtime/context.h"
#include "common/clock/clock.h"

namespace tarvok::listener::tls {

namespace {
namespace asio = boost::asio;
namespace net = common::net;
using component::ca::ClientAuthType;
using lib::runtime::Result;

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
  // The modes that merely ask for a certificate, or accept any, come without a pool; the verifier
  // is then left unset.
  if (cfg.client_cas) out->client_verifier = component::tls::NewPoolVerifier(cfg.client_cas, false);
  out->next_protos = cfg.next_protos;
  out->time = [] { return common::clock::Now(); };
  // The ECH keys are written into the config, so this has to happen before it is returned as const
  // and shared.
  if (auto st = component::ech::LoadECHKey(ech_key, out.get(), component::ca::EnginePath()); !st) {
    return lib::runtime::Fail(st.error());
  }
  return std::shared_ptr<const lib::tls::Config>(std::move(out));
}

// A record header is one byte of type, two of version and two of length; ReadBody uses bytes 0, 3
// and 4 of it.
constexpr size_t kRecordHeader = 5;
constexpr uint8_t kHandshakeRecord = 22;
// The largest record TLS lets a peer send before encryption is on.
constexpr size_t kMaxPlainRecord = 16384;

// Appends the body of the record whose header ends rec, when the header
// names a handshake record of a length TLS allows; any other record is left
// for the handshake to judge as it would without the read.
asio::awaitable<lib::runtime::Status> ReadBody(net::Conn& conn, std::vector<std::byte>& rec) {
  // rec must hold the five header bytes on entry. The length is big-endian: 02 05 gives 2 * 256 +
  // 5 = 517.
  const size_t len = std::to_integer<size_t>(rec[3]) << 8 | std::to_integer<size_t>(rec[4]);
  // Leaving here counts as success with rec still five bytes long, so the handshake gets the odd
  // header and produces the error itself.
  if (std::to_integer<uint8_t>(rec[0]) != kHandshakeRecord || len == 0 || len > kMaxPlainRecord) {
    co_return lib::runtime::Status{};
  }
  // Resize before taking the span, because growing the vector may move its bytes.
  rec.resize(kRecordHeader + len);
  auto reading = net::ReadFull(conn, std::span<std::byte>(rec).subspan(kRecordHeader));
  co_return co_await std::move(reading);
}

}  // namespace

lib::tls::ClientAuth EngineClientAuth(ClientAuthType t) {
  switch (t) {
    case ClientAuthType::kRequestClientCert: return lib::tls::ClientAuth::kRequestClientCert;
    case ClientAuthType::kRequireAnyClientCert: return lib::tls::ClientAuth::kRequireAnyClientCert;
    case ClientAuthType::kVerifyClientCertIfGiven: return lib::tls::ClientAuth::kVerifyClientCertIfGiven;
    case ClientAuthType::kRequireAndVerifyClientCert: return lib::tls::ClientAuth::kRequireAndVerifyClientCert;
    default: return lib::tls::ClientAuth::kNoClientCert;
  }
}

// The match is exact and case-sensitive: "Request" gives kNoClientCert, just like an unknown word.
ClientAuthType ClientAuthTypeFromString(std::string_view s) {
  if (s == "request") return ClientAuthType::kRequestClientCert;
  if (s == "require-any") return ClientAuthType::kRequireAnyClientCert;
  if (s == "verify-if-given") return ClientAuthType::kVerifyClientCertIfGiven;
  if (s == "require-and-verify") return ClientAuthType::kRequireAndVerifyClientCert;
  return ClientAuthType::kNoClientCert;
}

// The order of the steps decides which error a config with several mistakes reports: the
// certificate loader's first, then the client CA's, then the conflicts with REALITY.
lib::runtime::Result<Layer> NewLayer(const Settings& server, std::shared_ptr<constant::Tunnel> tunnel) {
  auto cfg = std::make_shared<component::ca::Config>();
  cfg->time = [] { return common::clock::Now(); };
  // One text without the other counts as no certificate, and the pair is not loaded.
  bool has_cert = !server.Certificate.empty() && !server.PrivateKey.empty();
  if (has_cert) {
    auto kp = component::ca::LoadTLSKeyPair(server.Certificate, server.PrivateKey,
                                            component::ca::EnginePath());
    if (!kp) return lib::runtime::Fail(kp.error());
    cfg->certificates.push_back(std::move(*kp));
  }
  auto mode = ClientAuthTypeFromString(server.ClientAuthType);
  // Naming a client CA without a usable mode selects the strictest one. A mode that was recognised
  // stays as it is, so "request" with a CA still only requests.
  if (!server.ClientAuthCert.empty() && mode == ClientAuthType::kNoClientCert) {
    mode = ClientAuthType::kRequireAndVerifyClientCert;
  }
  cfg->client_auth = mode;
  // The pool is loaded just for the two modes that verify against it; under the others the CA text
  // is not read.
  if (mode == ClientAuthType::kVerifyClientCertIfGiven ||
      mode == ClientAuthType::kRequireAndVerifyClientCert) {
    auto pool = component::ca::LoadCertificates(server.ClientAuthCert, component::ca::EnginePath());
    if (!pool) return lib::runtime::Fail(pool.error());
    cfg->client_cas = *pool;
  }
  Layer out;
  if (!server.RealityConfig.PrivateKey.empty()) {
    // REALITY is set up without the certificate and client-authentication settings loaded above,
    // so the combination is refused rather than having those settings silently ignored.
    if (has_cert) return lib::runtime::Fail("certificate is unavailable in reality");
    if (mode != ClientAuthType::kNoClientCert) return lib::runtime::Fail("client-auth is unavailable in reality");
    auto built = reality::Build(server.RealityConfig, std::move(tunnel));
    if (!built) return lib::runtime::Fail(built.error());
    out.reality = std::move(*built);
    return out;
  }
  // Without a certificate there is nothing to serve TLS with, so the result is a plain layer even
  // when an ECH key is set.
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

lib::runtime::Result<std::shared_ptr<lib::tls::Config>> QUICServerTLS(const Settings& server) {
  auto cfg = std::make_shared<component::ca::Config>();
  auto kp = component::ca::LoadTLSKeyPair(server.Certificate, server.PrivateKey, component::ca::EnginePath());
  if (!kp) return lib::runtime::Fail(kp.error());
  cfg->certificates.push_back(std::move(*kp));
  auto mode = ClientAuthTypeFromString(server.ClientAuthType);
  if (!server.ClientAuthCert.empty() && mode == ClientAuthType::kNoClientCert) {
    mode = ClientAuthType::kRequireAndVerifyClientCert;
  }
  cfg->client_auth = mode;
  if (mode == ClientAuthType::kVerifyClientCertIfGiven || mode == ClientAuthType::kRequireAndVerifyClientCert) {
    auto pool = component::ca::LoadCertificates(server.ClientAuthCert, component::ca::EnginePath());
    if (!pool) return lib::runtime::Fail(pool.error());
    cfg->client_cas = *pool;
  }
  auto engine = EngineServer(*cfg, server.EchKey);
  if (!engine) return lib::runtime::Fail(engine.error());
  // Copies the shared const config so that the caller owns one it can still change, for instance
  // to set its ALPN list.
  return std::make_shared<lib::tls::Config>(**engine);
}

std::shared_ptr<net::Listener> WrapListener(const Layer& layer, std::shared_ptr<net::Listener> socket) {
  if (layer.reality) return layer.reality->NewListener(std::move(socket));
  return socket;
}

// Takes the layer by value: the coroutine keeps its own references to the context or config while
// suspended, even if the caller's layer goes away.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> Secure(Layer layer, std::shared_ptr<net::Conn> raw,
                                                          std::chrono::nanoseconds timeout) {
  // This covers REALITY as well as a plain layer, since a REALITY listener has finished its
  // handshake by the time it hands over a connection.
  if (!layer.openssl && !layer.engine) co_return raw;
  // OpenSSL's stream costs tens of KiB of buffers the moment it is made, so
  // it waits for the client's first record header: a client that connects
  // and sends a byte or nothing holds no more than its socket. A layer the
  // engine may serve reads that record whole, within the same time, to see
  // whether its hello is one the engine answers.
  std::vector<std::byte> first(kRecordHeader);
  // When the deadline can't be set, the early read is skipped altogether, since it could then wait
  // without a bound on a silent client.
  const bool pre_read =
      !layer.engine && raw->SetReadDeadline(net::DeadlineClock::now() + timeout).has_value();
  // The context is there to dereference: pre_read rules out the engine, and the check at the top
  // returned if both were null.
  const bool whole = pre_read && component::tls::ServerMayRunOnEngine(*layer.openssl);
  if (pre_read) {
    // These bytes are now gone from raw, so first has to be handed to the server constructor
    // below, or the handshake would start in the middle of the hello.
    auto reading = net::ReadFull(*raw, first);
    auto got = co_await std::move(reading);
    if (got && whole) {
      auto body = ReadBody(*raw, first);
      // Reuses got, so a body cut short or late leaves by the same exit as a bad header.
      got = co_await std::move(body);
    }
    (void)raw->SetReadDeadline(net::kNoDeadline);
    if (!got) {
      (void)raw->Close();
      co_return lib::runtime::Fail(got.error());
    }
  }
  // The order matters: engine first, because it has no OpenSSL context; then a whole record, which
  // lets the hello decide who answers; then a bare header, and last a connection from which
  // nothing has been read.
  auto secured = layer.engine ? Result<std::shared_ptr<component::tls::TLSConn>>(
                                    component::tls::NewUServer(raw, layer.engine))
                 : whole      ? component::tls::ServerForRecord(raw, layer.openssl, first)
                 : pre_read   ? component::tls::Server(raw, layer.openssl, first)
                              : component::tls::Server(raw, layer.openssl);
  if (!secured) {
    (void)raw->Close();
    co_return lib::runtime::Fail(secured.error());
  }
  std::shared_ptr<component::tls::TLSConn> conn = std::move(*secured);
  // The handshake gets a timeout of its own, counted from here and not from the start of the early
  // read.
  auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context::Background(), timeout);
  auto handshake = conn->Handshake(ctx);
  auto shaken = co_await std::move(handshake);
  // Cancelled before the result is looked at, so the timer is released on success and failure
  // alike.
  cancel();
  if (!shaken) {
    (void)conn->Close();
    co_return lib::runtime::Fail(shaken.error());
  }
  co_return std::shared_ptr<net::Conn>(std::move(conn));
}

Result<Layer> WithProtocols(const Layer& layer, const std::vector<std::string>& protos) {
  // Puts protos first and then the old names not yet in the list: protos {h2} with {http/1.1, h2}
  // gives {h2, http/1.1}.
  auto merged = [&protos](std::vector<std::string> have) {
    std::vector<std::string> out = protos;
    for (auto& p : have) {
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
    return out;
  };
  Layer out = layer;
  if (layer.engine) {
    auto engine = std::make_shared<lib::tls::Config>(*layer.engine);
    engine->next_protos = merged(engine->next_protos);
    out.engine = std::move(engine);
  } else if (layer.openssl) {
    // The ALPN list belongs to the config a context is built from, so a changed copy needs a new
    // context. That can fail, which is why this function returns a Result.
    auto cfg = std::make_shared<component::ca::Config>(*layer.openssl->Config());
    cfg->next_protos = merged(cfg->next_protos);
    auto ctx = component::tls::NewServerContext(std::move(cfg));
    if (!ctx) return lib::runtime::Fail(ctx.error());
    out.openssl = std::move(*ctx);
  }
  return out;
}

}  // namespace tarvok::listener::tls
