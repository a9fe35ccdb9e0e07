/*
 * Builds the pools of root certificates and fills in a TLS config from an Option. One process-wide
 * pool, guarded by a mutex, is made on first use from the system store and the embedded bundle, as
 * the recorded sources allow; GetCertPool, AddCertificate and GetTLSConfig share it. A second pool
 * holds the embedded bundle alone and serves ZeroTrust. SetPoolSources only records new sources,
 * so a pool already built stays in use until ResetCertificate replaces it.
 */
#include "component/ca/ca.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/once/once.h"
#include "constant/path.h"
#include "common/clock/clock.h"

namespace tarvok::component::ca {

namespace detail {
extern const unsigned char kEmbeddedBundle[];
extern const size_t kEmbeddedBundleSize;
}  // namespace detail

namespace {

// Holds no state and asks constant::EnginePath() again on each call, so one static instance is
// enough.
class EnginePathAdapter final : public Path {
 public:
  Error ErrNotSafePath(std::string_view path) const override {
    return constant::EnginePath().ErrNotSafePath(path);
  }
  bool IsSafePath(std::string_view path) const override {
    return constant::EnginePath().IsSafePath(path);
  }
  std::string Resolve(std::string_view path) const override {
    return constant::EnginePath().Resolve(path);
  }
};

// Keeps unset apart from empty: a variable set to "" yields an empty string, so a caller's
// value_or default does not apply. With SSL_CERT_FILE="" BuildPool therefore skips the file and
// turns to the directory.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file of dir; the system's directory holds one certificate
// per file.
bool AppendDirectory(CertPool& pool, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool added = false;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The |= keeps an earlier success when a later file adds nothing.
    if (auto text = ReadWhole(dir + "/" + name)) added |= pool.AppendCertsFromPEM(*text);
  }
  closedir(d);
  return added;
}

struct Global {
  std::mutex mu;
  std::shared_ptr<CertPool> pool;  // absent until first use
  std::optional<detail::PoolSources> sources;
};

// Allocated once and never deleted, so the mutex and pool outlive static destruction at exit.
Global& G() {
  static Global* g = new Global();
  return *g;
}

// The caller must hold g.mu. Sources are settled at the first build, so later changes to
// SSL_CERT_FILE or SSL_CERT_DIR do not affect a rebuild.
std::shared_ptr<CertPool> BuildLocked(Global& g) {
  if (!g.sources) g.sources = detail::DefaultPoolSources();
  return detail::BuildPool(*g.sources);
}

// Made on first use and kept; it ignores both switches.
std::shared_ptr<CertPool> EmbeddedOnlyPool() {
  static const auto pool = common::once::OnceValue([]() -> std::shared_ptr<CertPool> {
    auto bundle = detail::EmbeddedBundle();
    if (bundle.empty()) return nullptr;
    auto p = std::make_shared<CertPool>();
    if (!p->AppendCertsFromPEM(bundle)) return nullptr;
    return p;
  });
  return pool();
}

}  // namespace

const Path* EnginePath() {
  static const EnginePathAdapter adapter;
  return &adapter;
}

namespace detail {

std::string_view EmbeddedBundle() {
  return {reinterpret_cast<const char*>(kEmbeddedBundle), kEmbeddedBundleSize};
}

// Other spellings, such as "yes" or "tRUE", count as false, as does the empty string that stands
// in for an unset variable.
bool ParseBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

PoolSources DefaultPoolSources() {
  // The switches are read once, at first use, and kept for the process.
  static const bool disable_embed = ParseBool(Env("DISABLE_EMBED_CA").value_or(""));
  static const bool disable_system = ParseBool(Env("DISABLE_SYSTEM_CA").value_or(""));
  PoolSources s;
  s.disable_system = disable_system;
  s.disable_embed = disable_embed;
  s.system_file = Env("SSL_CERT_FILE").value_or("/etc/ssl/certs/ca-certificates.crt");
  s.system_dir = Env("SSL_CERT_DIR").value_or("/etc/ssl/certs");
  s.embedded = EmbeddedBundle();
  return s;
}

std::shared_ptr<CertPool> BuildPool(const PoolSources& sources) {
  auto pool = std::make_shared<CertPool>();
  if (!sources.disable_system) {
    // A missing or unreadable store leaves the pool empty, silently.
    bool loaded = false;
    if (!sources.system_file.empty()) {
      if (auto text = ReadWhole(sources.system_file)) loaded = pool->AppendCertsFromPEM(*text);
    }
    // The directory is a fallback, read only when the file is unnamed, cannot be opened or gives
    // no certificate.
    if (!loaded && !sources.system_dir.empty()) AppendDirectory(*pool, sources.system_dir);
  }
  if (!sources.disable_embed) pool->AppendCertsFromPEM(sources.embedded);
  return pool;
}

void SetPoolSources(PoolSources sources) {
  auto& g = G();
  std::lock_guard lock(g.mu);
  g.sources = std::move(sources);
}

}  // namespace detail

Status AddCertificate(std::string_view certificate) {
  auto& g = G();
  std::lock_guard lock(g.mu);
  if (certificate.empty()) return Fail("certificate is empty");
  if (!g.pool) g.pool = BuildLocked(g);
  // Appends in place, so holders of a pointer from GetCertPool share the addition. The same bytes
  // are tried as DER only after the PEM attempt reports false.
  if (g.pool->AppendCertsFromPEM(certificate)) return {};
  auto st = g.pool->AddDER(
      {reinterpret_cast<const unsigned char*>(certificate.data()), certificate.size()});
  if (!st) return Fail("add certificate failed");
  return {};
}

void ResetCertificate() {
  auto& g = G();
  std::lock_guard lock(g.mu);
  // Swaps in a fresh pool without the certificates given to AddCertificate; whoever still holds
  // the old pointer keeps the old pool.
  g.pool = BuildLocked(g);
}

std::shared_ptr<CertPool> GetCertPool() {
  auto& g = G();
  std::lock_guard lock(g.mu);
  if (!g.pool) g.pool = BuildLocked(g);
  return g.pool;
}

Result<std::shared_ptr<Config>> GetTLSConfig(Option opt) {
  // A config passed in is modified, not copied, and its time and root_cas are overwritten.
  auto cfg = opt.TLSConfig ? std::move(opt.TLSConfig) : std::make_shared<Config>();
  cfg->time = [] { return common::clock::Now(); };
  if (opt.ZeroTrust) {
    // Without an embedded bundle no pool is set and the system store applies.
    cfg->root_cas = EmbeddedOnlyPool();
  } else {
    cfg->root_cas = GetCertPool();
  }
  if (!opt.Fingerprint.empty()) {
    // The verifier is handed cfg->time, so the clock must be assigned before this point.
    auto verifier = NewFingerprintVerifier(opt.Fingerprint, cfg->time);
    if (!verifier) return Fail(verifier.error());
    cfg->verify_peer_certificate = std::move(*verifier);
    // The pin replaces chain and host-name verification.
    cfg->insecure_skip_verify = true;
  }
  // Either field alone enters the branch, so a certificate without a key still reaches
  // LoadTLSKeyPair instead of being ignored here.
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto pair = LoadTLSKeyPair(opt.Certificate, opt.PrivateKey, EnginePath());
    if (!pair) return Fail(pair.error());
    cfg->certificates = {std::move(*pair)};
  }
  return cfg;
}

}  // namespace tarvok::component::ca
