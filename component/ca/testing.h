// Certificates for tests, made on the spot: CAs, leaves signed by them, with
// chosen names and validity windows.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "component/ca/ossl.h"

namespace tarvok::component::ca::testing {

struct TestCert {
  ossl::X509Ptr cert;
  ossl::PkeyPtr key;
  std::string pem;
  std::string key_pem;
  std::string der;

  std::vector<unsigned char> DER() const { return {der.begin(), der.end()}; }
};

// client_auth counts only for leaves, since the CA branch of MakeCert adds no extended key usage.
struct CertOptions {
  std::string common_name = "test";
  std::vector<std::string> dns_names{};
  std::vector<std::string> ip_addresses{};
  bool is_ca = false;
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  bool client_auth = false;
};

// value is written in OpenSSL's extension configuration syntax. The context carries issuer and
// subject because values such as "hash" and "keyid:always" are computed from those certificates.
inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline std::string PemOf(X509* cert) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied into the string before bio is
  // freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

inline std::string KeyPemOf(EVP_PKEY* key) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Signed by issuer, or self-signed when issuer is null.
inline TestCert MakeCert(const CertOptions& opts, const TestCert* issuer = nullptr) {
  // Shared by all calls and incremented before use: the first certificate gets serial 101, the
  // next 102, so certificates of one issuer stay distinguishable.
  static long serial = 100;
  TestCert out;
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  // X509_gmtime_adj takes an offset in seconds from the current time; the default of minus one
  // hour becomes -3600.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(opts.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(opts.not_after.count()));
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(opts.common_name.c_str()), -1,
                             -1, 0);
  // When self-signed, c is its own issuer, so its subject name has to be filled in before it is
  // copied as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(c, out.key.get());
  if (opts.is_ca) {
    AddExt(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(c, issuer_cert, NID_ext_key_usage, opts.client_auth ? "clientAuth" : "serverAuth");
  }
  std::string san;
  for (const auto& d : opts.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : opts.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) AddExt(c, issuer_cert, NID_subject_alt_name, san);
  // "hash" digests the certificate's public key, so X509_set_pubkey must have run by now.
  AddExt(c, issuer_cert, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which an issuer built by MakeCert carries from the
  // step above.
  if (issuer) AddExt(c, issuer_cert, NID_authority_key_identifier, "keyid:always");
  // The signature covers the names, key, validity and extensions, so it comes after the last of
  // them is set, and the PEM and DER forms are taken only afterwards.
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  out.pem = PemOf(c);
  out.key_pem = KeyPemOf(out.key.get());
  out.der = ossl::ToDER(c);
  return out;
}

inline TestCert MakeCA(std::string cn) {
  CertOptions s;
  s.common_name = std::move(cn);
  s.is_ca = true;
  s.not_after = std::chrono::hours(24 * 3650);
  return MakeCert(s);
}

inline TestCert MakeLeaf(const TestCert& ca, std::vector<std::string> dns_names,
                         std::vector<std::string> ips = {}) {
  CertOptions s;
  // Reads the first name before dns_names is moved from on the next line.
  s.common_name = dns_names.empty() ? "leaf" : dns_names.front();
  s.dns_names = std::move(dns_names);
  s.ip_addresses = std::move(ips);
  return MakeCert(s, &ca);
}

}  // namespace tarvok::component::ca::testing
