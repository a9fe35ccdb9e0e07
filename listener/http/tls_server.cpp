#include "listener/http/tls_server.h"

#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "component/ca/path.h"
#include "lib/runtime/context.h"

namespace tarvok::listener::http {

namespace {
using component::ca::ClientAuthType;
}  // namespace

ClientAuthType ClientAuthTypeFromString(std::string_view s) {
  if (s == "request") return ClientAuthType::kRequestClientCert;
  if (s == "require-any") return ClientAuthType::kRequireAnyClientCert;
  if (s == "verify-if-given") return ClientAuthType::kVerifyClientCertIfGiven;
  if (s == "require-and-verify") return ClientAuthType::kRequireAndVerifyClientCert;
  return ClientAuthType::kNoClientCert;
}

lib::runtime::Result<std::shared_ptr<const component::tls::TLSContext>> ServerTLS(
    const AuthServer& server) {
  auto cfg = std::make_shared<component::ca::Config>();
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
  const bool reality = !(server.RealityConfig == config::RealityConfig{});
  if (reality && !server.RealityConfig.PrivateKey.empty()) {
    if (has_cert) return lib::runtime::Fail("certificate is unavailable in reality");
    if (mode != ClientAuthType::kNoClientCert) return lib::runtime::Fail("client-auth is unavailable in reality");
  }
  // Until these layers exist, an inbound that asks for them must not come
  // up as a clear-text proxy that looks configured.
  if (reality) {
    return lib::runtime::Fail("reality-config: REALITY is not supported on this inbound yet");
  }
  if (!server.EchKey.empty()) {
    return lib::runtime::Fail("ech-key: ECH is not supported on this inbound yet");
  }
  if (!has_cert) return std::shared_ptr<const component::tls::TLSContext>();
  return component::tls::NewServerContext(cfg);
}

}  // namespace tarvok::listener::http
