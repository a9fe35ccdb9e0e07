#include "component/ca/pool.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "component/ca/ossl.h"

namespace tarvok::component::ca {

CertPool::CertPool() : store_(X509_STORE_new()) {
  if (store_ == nullptr) throw std::bad_alloc();
}

CertPool::~CertPool() { X509_STORE_free(store_); }

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto bio = ossl::MemBio(pem);
  bool added = false;
  // Block by block, so that keys and other blocks between certificates are
  // passed over the way the platform's own pool does.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
      if (auto cert = ossl::ParseDER({data, static_cast<size_t>(len)})) {
        Add(cert.get());
        added = true;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return added;
}

Status CertPool::AddDER(std::span<const unsigned char> der) {
  auto cert = ossl::ParseDER(der);
  if (!cert) return Fail("x509: malformed certificate");
  Add(cert.get());
  return {};
}

void CertPool::Add(X509* cert) {
  // A certificate already held is not an error (the store keeps one copy).
  X509_STORE_add_cert(store_, cert);
  ERR_clear_error();
}

size_t CertPool::Size() const {
  X509_STORE_lock(store_);
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_);
  size_t n = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  X509_STORE_unlock(store_);
  return n;
}

}  // namespace tarvok::component::ca
