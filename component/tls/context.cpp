#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "component/ca/ossl.h"
#include "component/tls/context_internal.h"

namespace tarvok::component::tls::detail {
namespace {

namespace ossl = ca::ossl;
using ca::ClientAuthType;
using ca::Config;

int CtxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int SslIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const NativeContext* ContextOf(SSL* ssl) {
  return static_cast<const NativeContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxIndex()));
}

SslState* StateOf(SSL* ssl) { return static_cast<SslState*>(SSL_get_ex_data(ssl, SslIndex())); }

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The system trust store, loaded once for configurations that name no root
// pool.
X509_STORE* SystemStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

std::string WireProtocols(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  return out;
}

// Server-side ALPN: the server's order decides; a client that offers only
// http/1.1 to an h2 server goes on without ALPN; no overlap otherwise ends
// the handshake.
int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void*) {
  const auto* ctx = ContextOf(ssl);
  if (ctx == nullptr || ctx->cfg->next_protos.empty() || inlen == 0) return SSL_TLSEXT_ERR_NOACK;
  bool http11_fallback = false;
  for (const auto& s : ctx->cfg->next_protos) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      std::string_view c(reinterpret_cast<const char*>(in + i + 1), n);
      if (c == s) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      if (s == "h2" && c == "http/1.1") http11_fallback = true;
      i += 1 + n;
    }
  }
  if (http11_fallback) return SSL_TLSEXT_ERR_NOACK;
  if (auto* st = StateOf(ssl)) {
    st->verify_error = Error::New("tls: client requested unsupported application protocols");
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

ca::RawCerts PeerChain(X509_STORE_CTX* sctx) {
  ca::RawCerts out;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
  auto push = [&out](X509* c) {
    auto der = ossl::ToDER(c);
    out.emplace_back(der.begin(), der.end());
  };
  bool leaf_in_chain = sent != nullptr && sk_X509_num(sent) > 0 &&
                       X509_cmp(sk_X509_value(sent, 0), leaf) == 0;
  if (!leaf_in_chain && leaf != nullptr) push(leaf);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) push(sk_X509_value(sent, i));
  return out;
}

// Replaces OpenSSL's verification so that the configuration decides: the
// chain (and host name) check unless switched off, judged at the
// configuration's clock, then the configuration's own verifier.
int VerifyPeer(X509_STORE_CTX* sctx, void*) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* ctx = ssl ? ContextOf(ssl) : nullptr;
  auto* state = ssl ? StateOf(ssl) : nullptr;
  if (ctx == nullptr || state == nullptr) return 0;
  const Config& cfg = *ctx->cfg;
  bool verify_chain = ctx->server ? (cfg.client_auth == ClientAuthType::kVerifyClientCertIfGiven ||
                                     cfg.client_auth == ClientAuthType::kRequireAndVerifyClientCert)
                                  : !cfg.insecure_skip_verify;
  if (verify_chain) {
    if (cfg.time) {
      X509_STORE_CTX_set_time(sctx, 0, std::chrono::system_clock::to_time_t(cfg.time()));
    }
    if (X509_verify_cert(sctx) != 1) {
      int err = X509_STORE_CTX_get_error(sctx);
      state->verify_error = Error::New(fmt::format("tls: failed to verify certificate: x509: {}",
                                                   X509_verify_cert_error_string(err)));
      return 0;
    }
  }
  if (cfg.verify_peer_certificate) {
    if (auto st = cfg.verify_peer_certificate(PeerChain(sctx)); !st) {
      state->verify_error = st.error();
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

// The configuration's bounds, suites, groups and ticket switch. OpenSSL
// keeps its own random source; Config::rand is for the engine's TLS.
Status ApplyProtocolSettings(SSL_CTX* ctx, const Config& cfg, bool server) {
  // Nothing older than TLS 1.2 is spoken, whatever the minimum says.
  int min_version = std::max<int>(cfg.min_version, TLS1_2_VERSION);
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
      (cfg.max_version != 0 && SSL_CTX_set_max_proto_version(ctx, cfg.max_version) != 1)) {
    return Fail("tls: " + ossl::TakeError("unusable version bounds"));
  }
  if (cfg.max_version != 0 && cfg.max_version < min_version) {
    return Fail("tls: no TLS version between the minimum and the maximum");
  }
  if (!cfg.cipher_suites.empty()) {
    // TLS 1.2 suites by their numbers; TLS 1.3 suites are not the
    // configuration's to choose, and numbers OpenSSL lacks are skipped.
    std::string list;
    STACK_OF(SSL_CIPHER)* known = SSL_CTX_get_ciphers(ctx);
    for (uint16_t id : cfg.cipher_suites) {
      if (id >> 8 == 0x13) continue;  // TLS_AES_128_GCM_SHA256 and its kin
      for (int i = 0; known != nullptr && i < sk_SSL_CIPHER_num(known); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(known, i);
        if (SSL_CIPHER_get_protocol_id(c) != id) continue;
        if (!list.empty()) list += ':';
        list += SSL_CIPHER_get_name(c);
        break;
      }
    }
    if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      ERR_clear_error();
      return Fail("tls: none of the configured cipher suites is supported");
    }
  }
  if (!cfg.curve_preferences.empty()) {
    std::string list;
    for (uint16_t id : cfg.curve_preferences) {
      const char* name = nullptr;
      switch (id) {
        case 23: name = "P-256"; break;
        case 24: name = "P-384"; break;
        case 25: name = "P-521"; break;
        case 29: name = "X25519"; break;
        case 30: name = "X448"; break;
        case 256: name = "ffdhe2048"; break;
        case 257: name = "ffdhe3072"; break;
        case 258: name = "ffdhe4096"; break;
        default: break;  // not offered by this implementation
      }
      if (name == nullptr) continue;
      if (!list.empty()) list += ':';
      list += name;
    }
    if (list.empty() || SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
      ERR_clear_error();
      return Fail("tls: none of the configured curves is supported");
    }
  }
  if (cfg.session_tickets_disabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // TLS 1.3 servers would otherwise hand out stateful tickets instead.
    if (server) SSL_CTX_set_num_tickets(ctx, 0);
  } else if (server) {
    // One ticket, as the engine's server issues: enough for a client that
    // comes back, where OpenSSL's two cost a second seal and record on
    // every full handshake, for clients (ours among them) that never
    // resume.
    SSL_CTX_set_num_tickets(ctx, 1);
  }
  // Servers' requests to renegotiate are refused unless the configuration
  // lets the client follow them.
  if (!server && cfg.renegotiation == ca::RenegotiationSupport::kRenegotiateNever) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  }
  return {};
}

Status UseCertificate(SSL_CTX* ctx, const ca::KeyPair& pair) {
  if (!pair.Valid()) return Fail("tls: empty certificate");
  if (SSL_CTX_use_certificate(ctx, pair.Leaf()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, pair.Key()) != 1) {
    return Fail("tls: " + ossl::TakeError("unusable certificate"));
  }
  for (X509* c : pair.Intermediates()) {
    if (SSL_CTX_add1_chain_cert(ctx, c) != 1) {
      return Fail("tls: " + ossl::TakeError("unusable certificate chain"));
    }
  }
  return {};
}

}  // namespace

NativeContext::NativeContext(SSL_CTX* c, std::shared_ptr<const Config> config, bool is_server)
    : ctx(c), cfg(std::move(config)), server(is_server) {
  SSL_CTX_set_ex_data(ctx, CtxIndex(), this);
}

NativeContext::~NativeContext() { SSL_CTX_free(ctx); }

Result<std::unique_ptr<NativeContext>> NewNativeContext(std::shared_ptr<const Config> cfg,
                                                        bool server) {
  if (!cfg) cfg = std::make_shared<Config>();
  SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (raw == nullptr) return Fail("tls: " + ossl::TakeError("cannot make a TLS context"));
  auto nc = std::make_unique<NativeContext>(raw, cfg, server);
  SSL_CTX* ctx = nc->ctx;
  if (auto st = ApplyProtocolSettings(ctx, *cfg, server); !st) return Fail(st.error());
  // A peer that ends the stream without close_notify is read as a clean
  // end; the application protocols over it frame their own data.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The chain sent is the configuration's: the leaf and the intermediates
  // that came with it. Without this, libssl searches the context's own
  // certificate store for a leaf given without intermediates on every
  // handshake; nothing is ever put in that store, so each search only cost
  // a chain build that found the leaf alone.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPeer, nullptr);

  if (server) {
    if (cfg->certificates.empty()) return Fail("tls: no certificates configured");
    if (auto st = UseCertificate(ctx, cfg->certificates.front()); !st) return Fail(st.error());
    if (!cfg->next_protos.empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);
    int mode = SSL_VERIFY_NONE;
    switch (cfg->client_auth) {
      case ClientAuthType::kNoClientCert:
        break;
      case ClientAuthType::kRequestClientCert:
      case ClientAuthType::kVerifyClientCertIfGiven:
        mode = SSL_VERIFY_PEER;
        break;
      case ClientAuthType::kRequireAnyClientCert:
      case ClientAuthType::kRequireAndVerifyClientCert:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    SSL_CTX_set1_verify_cert_store(ctx, cfg->client_cas ? cfg->client_cas->Store() : SystemStore());
  } else {
    if (cfg->server_name.empty() && !cfg->insecure_skip_verify) {
      return Fail("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set1_verify_cert_store(ctx, cfg->root_cas ? cfg->root_cas->Store() : SystemStore());
    if (!cfg->certificates.empty()) {
      if (auto st = UseCertificate(ctx, cfg->certificates.front()); !st) return Fail(st.error());
    }
    if (auto wire = WireProtocols(cfg->next_protos); !wire.empty()) {
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size()));
    }
  }
  return nc;
}

Status PrepareSsl(SSL* ssl, const NativeContext& ctx, SslState* state) {
  SSL_set_ex_data(ssl, SslIndex(), state);
  if (ctx.server) return {};
  const std::string& name = ctx.cfg->server_name;
  if (name.empty()) return {};
  if (IsIP(name)) {
    if (!ctx.cfg->insecure_skip_verify &&
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return Fail("tls: bad server address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Fail("tls: " + ossl::TakeError("bad server name"));
  }
  if (!ctx.cfg->insecure_skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
      return Fail("tls: bad server name");
    }
  }
  return {};
}

Error SslFailure(SSL* ssl, unsigned long code) {
  ERR_clear_error();
  if (auto* st = StateOf(ssl); st != nullptr && st->verify_error) return st->verify_error;
  // Worded as the engine's server words it, so that a client refused for
  // want of a certificate reads the same on either server.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    return Error::New("tls: client didn't provide a certificate");
  }
  const char* reason = ERR_reason_error_string(code);
  return Error::New(fmt::format("tls: {}", reason ? reason : "handshake failure"));
}

}  // namespace tarvok::component::tls::detail
