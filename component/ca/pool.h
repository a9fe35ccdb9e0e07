// A pool of trusted certificates. It is shared by reference: configurations
// made from a pool see certificates added to it later, which is how custom
// certificates reach configurations already handed out.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/types.h>

#include "lib/runtime/error.h"

namespace tarvok::component::ca {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every certificate of a PEM text (other blocks and text between them
  // are skipped); true when at least one was added. Thread-safe.
  bool AppendCertsFromPEM(std::string_view pem);
  // Adds one DER certificate; fails when the bytes are not one certificate.
  Status AddDER(std::span<const unsigned char> der);
  // Adds an already parsed certificate (the pool takes its own reference).
  void Add(X509* cert);

  // The number of distinct certificates held.
  size_t Size() const;
  // The store that verification uses; valid while the pool lives. Shared:
  // OpenSSL locks it internally, and contexts take their own reference.
  X509_STORE* Store() const { return store_; }

 private:
  X509_STORE* store_;
};

}  // namespace tarvok::component::ca
