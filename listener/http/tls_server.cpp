/*
 * Decides how a front end's socket is wrapped, from the certificate, client-auth, ECH and REALITY
 * settings of an AuthServer. ServerTLS first gathers the key pair and client CAs in one
 * ca::Config, then goes through a fixed order of choices: REALITY, plain listener, ECH engine,
 * OpenSSL. The ca::Config feeds the last two: EngineServer translates it for the ECH case, while
 * the OpenSSL context is built from it directly. A failed loading step ends the call with its
 * error.
 */
#include "listener/http/tls_server.h"

#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "component/ca/path.h"
#include "component/ech/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/verifier.h"
#include "lib/runtime/context.h"
#include "ntp/time.h"

namespace tarvok::listener::http {

namespace {
using component::ca::ClientAuthType;

// A mode without a case of its own ends up as no client certificate, so a new ClientAuthType needs
// its line here too.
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
  // client_cas is set just for the two verifying modes, so the other modes run without a verifier.
  if (cfg.client_cas) out->client_verifier = component::tls::NewPoolVerifier(cfg.client_cas, false);
  out->next_protos = cfg.next_protos;
  out->time = [] { return ntp::Now(); };
  // Writes into the config, so it has to happen before the config is returned as const.
  if (auto st = component::ech::LoadECHKey(ech_key, out.get(), component::ca::EnginePath()); !st) {
    return lib::runtime::Fail(st.error());
  }
  return std::shared_ptr<const lib::tls::Config>(std::move(out));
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
  // Both halves are needed; a certificate without its key, or the reverse, counts as none.
  bool has_cert = !server.Certificate.empty() && !server.PrivateKey.empty();
  if (has_cert) {
    auto kp = component::ca::LoadTLSKeyPair(server.Certificate, server.PrivateKey,
                                            component::ca::EnginePath());
    if (!kp) return lib::runtime::Fail(kp.error());
    cfg->certificates.push_back(std::move(*kp));
  }
  auto mode = ClientAuthTypeFromString(server.ClientAuthType);
  // Naming client CAs is enough to demand a certificate: with ClientAuthCert set, an absent or
  // unknown ClientAuthType becomes require-and-verify, while an explicit "request" stays as it is.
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
    // mode may have been raised above, so ClientAuthCert alone is enough to be refused here.
    if (mode != ClientAuthType::kNoClientCert) return lib::runtime::Fail("client-auth is unavailable in reality");
    auto built = reality::Build(server.RealityConfig, std::move(tunnel));
    if (!built) return lib::runtime::Fail(built.error());
    out.reality = std::move(*built);
    return out;
  }
  // Without a certificate the ECH key is not looked at, and the layer goes back with all pointers
  // null.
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

}  // namespace tarvok::listener::http
