// Certificate/key pairs and certificate pools from configuration texts. A
// setting holds either inline PEM text or a file path; a path is honoured
// only where the path helper allows it.
//
// Errors never carry the given texts: they may hold a private key, and an
// error travels to logs and to the control channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "component/ca/path.h"
#include "component/ca/pool.h"

namespace tarvok::component::ca {

// A certificate chain (leaf first) with the leaf's private key. A cheap
// shared handle; the objects are never changed after loading.
class KeyPair {
 public:
  KeyPair() = default;
  // Takes ownership of every object given.
  KeyPair(std::vector<X509*> chain, EVP_PKEY* key);

  bool Valid() const { return impl_ != nullptr; }
  X509* Leaf() const;
  // The certificates after the leaf.
  std::vector<X509*> Intermediates() const;
  EVP_PKEY* Key() const;
  // The chain as DER, leaf first.
  std::vector<std::string> ChainDER() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Builds a pair from a PEM certificate chain and a PEM private key.
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// With both texts empty, a fresh self-signed RSA pair. Otherwise the texts
// as PEM; when that fails and path is given, the texts as file paths (each
// checked with IsSafePath). A text that looks like PEM is never taken for a
// path. Failure: "parse certificate failed, maybe format error:%s, or path
// error: %s".
Result<KeyPair> LoadTLSKeyPair(std::string_view certificate, std::string_view private_key,
                               const Path* path);

// A pool of the certificates in a PEM text, or, when path is given and the
// text holds none, in the safe file it names. A file without certificates
// is an error, like a text without any.
Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view certificate,
                                                   const Path* path);

struct RandomKeyPair {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;  // CalculateFingerprint of the certificate's DER
};
// A self-signed certificate (serial 1, valid from 365 days before to 365
// days after now, no names) with a new key: "rsa" (2048 bits), "ed25519",
// "p256", "p384"; any other text gives rsa.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type);

// True when text holds a PEM boundary line, so it is inline material and not
// a path.
bool LooksLikePEM(std::string_view text);

}  // namespace tarvok::component::ca
