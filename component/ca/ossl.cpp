/*
 * Wraps three OpenSSL calling conventions, the error queue, d2i parsing and i2d encoding, so that
 * callers get plain strings and owned handles.
 */
#include "component/ca/ossl.h"

#include <openssl/err.h>

namespace tarvok::component::ca::ossl {

std::string TakeError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason == nullptr) return std::string(fallback);
  return reason;
}

X509Ptr ParseDER(std::span<const unsigned char> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it consumed, so trailing data leaves p short of the end.
  if (!cert || p != der.data() + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return cert;
}

std::string ToDER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // i2d_X509 advances p as it writes; out still starts at the first byte.
  i2d_X509(cert, &p);
  return out;
}

}  // namespace tarvok::component::ca::ossl
