#include "component/ca/keypair.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "component/ca/fingerprint.h"
#include "component/ca/ossl.h"

namespace tarvok::component::ca {

struct KeyPair::Impl {
  std::vector<ossl::X509Ptr> chain;
  ossl::PkeyPtr key;
};

KeyPair::KeyPair(std::vector<X509*> chain, EVP_PKEY* key) {
  auto impl = std::make_shared<Impl>();
  for (X509* c : chain) impl->chain.emplace_back(c);
  impl->key.reset(key);
  impl_ = std::move(impl);
}

X509* KeyPair::Leaf() const {
  return impl_ && !impl_->chain.empty() ? impl_->chain.front().get() : nullptr;
}

std::vector<X509*> KeyPair::Intermediates() const {
  std::vector<X509*> out;
  if (!impl_) return out;
  for (size_t i = 1; i < impl_->chain.size(); ++i) out.push_back(impl_->chain[i].get());
  return out;
}

EVP_PKEY* KeyPair::Key() const { return impl_ ? impl_->key.get() : nullptr; }

std::vector<std::string> KeyPair::ChainDER() const {
  std::vector<std::string> out;
  if (!impl_) return out;
  for (const auto& c : impl_->chain) out.push_back(ossl::ToDER(c.get()));
  return out;
}

bool LooksLikePEM(std::string_view text) { return text.find("-----BEGIN") != std::string_view::npos; }

namespace {

// Never prompts: an encrypted key without a password simply fails to load.
int NoPassword(char*, int, int, void*) { return -1; }

std::vector<ossl::X509Ptr> CertificatesOf(std::string_view pem) {
  std::vector<ossl::X509Ptr> out;
  auto bio = ossl::MemBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      if (auto cert = ossl::ParseDER({data, static_cast<size_t>(len)})) out.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {} file: {}", what, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {} file: {}", what, std::strerror(errno)));
  return ss.str();
}

// A path that IsSafePath refused, without the path's text: a setting that
// was meant as key material must not reach an error through it.
Error NotSafe(const Path* path, std::string_view what, std::string_view resolved) {
  return Error::Wrap(fmt::format("{} path is not subpath of home directory or SAFE_PATHS", what),
                     path->ErrNotSafePath(resolved));
}

const Error& ErrInlineNotPath() {
  static const Error& kErr = *new Error(Error::Sentinel("inline PEM text is not read as a path"));
  return kErr;
}

// When the setting was a path, the path's failure is the one that matters,
// so it leads; "failed to find any PEM data" only says that a path is not
// PEM text.
Error BothFailed(const Error& text_err, const Error& path_err) {
  if (Is(path_err, ErrInlineNotPath())) {
    return Errorf("parse certificate failed, maybe format error:{}, or path error: {}", text_err, path_err);
  }
  return Errorf("{}: parse certificate failed, maybe format error:{}, or path error: {}", path_err.Message(),
                text_err, path_err);
}

}  // namespace

Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = CertificatesOf(cert_pem);
  if (chain.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  auto bio = ossl::MemBio(key_pem);
  ossl::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  ERR_clear_error();
  if (!key) return Fail("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  std::vector<X509*> raw;
  for (auto& c : chain) raw.push_back(c.release());
  return KeyPair(std::move(raw), key.release());
}

Result<KeyPair> LoadTLSKeyPair(std::string_view certificate, std::string_view private_key,
                               const Path* path) {
  if (certificate.empty() && private_key.empty()) {
    auto random = NewRandomTLSKeyPair("rsa");
    if (!random) return Fail(random.error());
    return X509KeyPair(random->cert_pem, random->key_pem);
  }
  auto inline_pair = X509KeyPair(certificate, private_key);
  if (inline_pair) return inline_pair;
  if (path == nullptr) return inline_pair;

  Error path_err;
  if (LooksLikePEM(certificate) || LooksLikePEM(private_key)) {
    path_err = ErrInlineNotPath();
  } else {
    auto cert_path = path->Resolve(certificate);
    auto key_path = path->Resolve(private_key);
    if (!path->IsSafePath(cert_path)) {
      path_err = NotSafe(path, "certificate", cert_path);
    } else if (!path->IsSafePath(key_path)) {
      path_err = NotSafe(path, "private key", key_path);
    } else {
      auto cert_text = ReadFile(cert_path, "certificate");
      auto key_text = cert_text ? ReadFile(key_path, "private key") : Result<std::string>();
      if (!cert_text) {
        path_err = cert_text.error();
      } else if (!key_text) {
        path_err = key_text.error();
      } else {
        auto pair = X509KeyPair(*cert_text, *key_text);
        if (pair) return pair;
        path_err = pair.error();
      }
    }
  }
  return Fail(BothFailed(inline_pair.error(), path_err));
}

Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view certificate,
                                                   const Path* path) {
  auto pool = std::make_shared<CertPool>();
  if (pool->AppendCertsFromPEM(certificate)) return pool;
  Error text_err = Error::New("invalid certificate: no PEM certificate found in the text");
  if (path == nullptr) return Fail(text_err);

  Error path_err;
  if (LooksLikePEM(certificate)) {
    path_err = ErrInlineNotPath();
  } else {
    auto resolved = path->Resolve(certificate);
    if (!path->IsSafePath(resolved)) {
      path_err = NotSafe(path, "certificate", resolved);
    } else {
      auto content = ReadFile(resolved, "certificate");
      if (!content) {
        path_err = content.error();
      } else if (pool->AppendCertsFromPEM(*content)) {
        return pool;
      } else {
        // An empty client-CA pool would make every client certificate fail
        // (or, with optional verification, pass unverified) without a word.
        path_err = Error::New("no PEM certificate found in the file");
      }
    }
  }
  return Fail(BothFailed(text_err, path_err));
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type) {
  ossl::PkeyPtr key;
  const EVP_MD* md = EVP_sha256();
  if (key_type == "ed25519") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    md = nullptr;
  } else if (key_type == "p256") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  } else if (key_type == "p384") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    md = EVP_sha384();
  } else {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  }
  if (!key) return Fail(ossl::TakeError("key generation failed"));

  ossl::X509Ptr cert(X509_new());
  constexpr long kYear = 8760L * 3600L;
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kYear) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kYear) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), md) <= 0) {
    return Fail(ossl::TakeError("certificate creation failed"));
  }

  ossl::BioPtr cert_bio(BIO_new(BIO_s_mem()));
  ossl::BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Fail(ossl::TakeError("PEM encoding failed"));
  }
  auto text_of = [](BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  auto der = ossl::ToDER(cert.get());
  RandomKeyPair out;
  out.cert_pem = text_of(cert_bio.get());
  out.key_pem = text_of(key_bio.get());
  out.fingerprint = CalculateFingerprint(
      {reinterpret_cast<const unsigned char*>(der.data()), der.size()});
  return out;
}

}  // namespace tarvok::component::ca
