// Owning handles for the OpenSSL objects this directory and component/tls
// pass around, and the one way OpenSSL's error queue becomes an Error text.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tarvok::component::ca::ossl {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// A read-only memory BIO over text; the text must outlive the BIO.
inline BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The oldest queued OpenSSL error as "<reason>", or fallback when the queue
// is empty; the queue is cleared either way. OpenSSL's reason texts name
// what went wrong, never the bytes it was parsing.
std::string TakeError(std::string_view fallback);

// One DER certificate; null when the bytes are not exactly one certificate.
X509Ptr ParseDER(std::span<const unsigned char> der);
std::string ToDER(X509* cert);

}  // namespace tarvok::component::ca::ossl
