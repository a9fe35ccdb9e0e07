#include "component/tls/verifier.h"

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "component/ca/ossl.h"

namespace tarvok::component::tls {
namespace {

namespace ossl = ca::ossl;

X509_STORE* SystemStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

// Parsing a certificate decodes its public key through OpenSSL 3's decoder
// framework, which costs more than the rest of a handshake's checks and
// takes process-wide locks; a client meets the same few chains again and
// again. Parsed certificates are kept by their exact bytes, a bounded
// number of them; the parsed objects are only read by the checks, so
// concurrent handshakes share them.
constexpr size_t kParsedCacheSize = 64;

ossl::X509Ptr ParseCached(const lib::tls::Bytes& der) {
  static std::mutex mu;
  static auto* cache = new std::unordered_map<std::string, ossl::X509Ptr>();
  std::string key(der.begin(), der.end());
  {
    std::lock_guard lock(mu);
    if (auto it = cache->find(key); it != cache->end()) {
      X509_up_ref(it->second.get());
      return ossl::X509Ptr(it->second.get());
    }
  }
  ossl::X509Ptr parsed = ossl::ParseDER(der);
  if (!parsed) return nullptr;
  // Extensions are cached inside the object on first use; doing it here,
  // before it is shared, keeps that write out of concurrent checks.
  (void)X509_check_purpose(parsed.get(), -1, 0);
  std::lock_guard lock(mu);
  if (cache->size() >= kParsedCacheSize) cache->clear();
  auto [it, fresh] = cache->try_emplace(std::move(key), nullptr);
  if (fresh) {
    X509_up_ref(parsed.get());
    it->second.reset(parsed.get());
  }
  return parsed;
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class PoolVerifier final : public lib::tls::CertificateVerifier {
 public:
  PoolVerifier(std::shared_ptr<ca::CertPool> pool, bool server)
      : pool_(std::move(pool)), server_(server) {}

  Status Verify(const std::vector<lib::tls::Bytes>& chain, std::string_view server_name,
                lib::tls::TimePoint now) const override {
    if (chain.empty()) return Fail("x509: no certificate");
    ossl::X509Ptr leaf = ParseCached(chain.front());
    if (!leaf) return Fail("x509: malformed certificate");
    ossl::StackPtr untrusted(sk_X509_new_null());
    for (size_t i = 1; i < chain.size(); ++i) {
      ossl::X509Ptr c = ParseCached(chain[i]);
      if (!c) return Fail("x509: malformed certificate");
      sk_X509_push(untrusted.get(), c.release());
    }
    ossl::StoreCtxPtr sctx(X509_STORE_CTX_new());
    X509_STORE* store = pool_ ? pool_->Store() : SystemStore();
    if (!sctx || X509_STORE_CTX_init(sctx.get(), store, leaf.get(), untrusted.get()) != 1) {
      return Fail(Error::New(ossl::TakeError("x509: cannot set up verification")));
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx.get());
    X509_VERIFY_PARAM_set_purpose(param, server_ ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    X509_STORE_CTX_set_time(sctx.get(), 0, std::chrono::system_clock::to_time_t(now));
    if (server_) {
      std::string name(server_name);
      if (!name.empty() && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
      if (name.empty()) return Fail("x509: no server name to check the certificate against");
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int ok = IsIP(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      if (ok != 1) return Fail("x509: invalid server name");
    }
    if (X509_verify_cert(sctx.get()) != 1) {
      int err = X509_STORE_CTX_get_error(sctx.get());
      ERR_clear_error();
      return Fail(Error::New(fmt::format("x509: {}", X509_verify_cert_error_string(err))));
    }
    return {};
  }

 private:
  std::shared_ptr<ca::CertPool> pool_;
  bool server_;
};

}  // namespace

std::shared_ptr<const lib::tls::CertificateVerifier> NewPoolVerifier(
    std::shared_ptr<ca::CertPool> pool, bool server) {
  return std::make_shared<PoolVerifier>(std::move(pool), server);
}

}  // namespace tarvok::component::tls
