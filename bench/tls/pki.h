// The TLS benchmarks' certificate: a self-signed ECDSA P-256 certificate for
// "bench.test", valid from an hour ago for a day, made once per process and
// never freed, in the forms OpenSSL and the engine take; and OpenSSL
// contexts over it for TLS 1.3 with AES-128-GCM, X25519 and no tickets.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvok::bench {

struct BenchPki {
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  std::string cert_pem, key_pem;
  std::vector<uint8_t> cert_der, key_der;

  BenchPki() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, pkey);
    X509_sign(cert, pkey, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    cert_pem = Drain(b);
    PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    key_pem = Drain(b);
    BIO_free(b);
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    cert_der.assign(der, der + n);
    OPENSSL_free(der);
    der = nullptr;
    n = i2d_PrivateKey(pkey, &der);
    key_der.assign(der, der + n);
    OPENSSL_free(der);
  }

 private:
  static std::string Drain(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    (void)BIO_reset(b);
    return out;
  }
};

inline const BenchPki& ThePki() {
  static const BenchPki* p = new BenchPki();
  return *p;
}

// A fresh context; a server one holds ThePki()'s certificate, a client one
// checks nothing.
inline SSL_CTX* OpenSSLCtx(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (server) {
    SSL_CTX_use_certificate(ctx, ThePki().cert);
    SSL_CTX_use_PrivateKey(ctx, ThePki().pkey);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

}  // namespace tarvok::bench
