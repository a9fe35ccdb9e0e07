/*
 * Wraps OpenSSL's BLAKE2s digest and MAC, and builds HMAC on top of the digest. The one-part
 * digest and both HMAC passes go through the two-part overload, which hashes its inputs back to
 * back without joining them in memory. Failures throw, so a returned digest is complete. The
 * fetched algorithm handles are shared by all calls, while each call has its own context.
 */
#include "lib/crypto/blake2s.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "lib/crypto/openssl_util.h"
#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {
namespace {

// Fetched once: fetching per call is slow and the handles are immutable.
const EVP_MD* Blake2sMd() {
  // Initialised on the first call, once even with several threads. A failed fetch leaves null in
  // the static, so later calls throw as well.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) throw std::runtime_error("OpenSSL digest unavailable: BLAKE2S-256");
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (!mac) throw std::runtime_error("OpenSSL MAC unavailable: BLAKE2SMAC");
  return mac;
}

// These calls fail only on memory exhaustion or a broken provider; going
// on would hand out wrong digests.
void Check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(detail::OpenSslError(what).Message());
}

}  // namespace

std::array<uint8_t, kBlake2sSize> Blake2s(std::span<const uint8_t> data) { return Blake2s(data, {}); }

std::array<uint8_t, kBlake2sSize> Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Check(EVP_DigestInit_ex(ctx.get(), Blake2sMd(), nullptr), "blake2s init");
  Check(EVP_DigestUpdate(ctx.get(), a.data(), a.size()), "blake2s update");
  Check(EVP_DigestUpdate(ctx.get(), b.data(), b.size()), "blake2s update");
  std::array<uint8_t, kBlake2sSize> out{};
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx.get(), out.data(), &n), "blake2s final");
  return out;
}

void Blake2sKeyed(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (key.empty() || key.size() > 32) throw std::length_error("blake2s key must be 1 to 32 bytes");
  if (out.empty() || out.size() > 32) throw std::length_error("blake2s output must be 1 to 32 bytes");
  detail::MacCtxPtr ctx(EVP_MAC_CTX_new(Blake2sMac()));
  if (!ctx) throw std::bad_alloc();
  size_t size = out.size();
  // The parameter holds the address of size, so size must live until EVP_MAC_init has read it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "blake2s mac init");
  Check(EVP_MAC_update(ctx.get(), data.data(), data.size()), "blake2s mac update");
  size_t n = 0;
  Check(EVP_MAC_final(ctx.get(), out.data(), &n, out.size()), "blake2s mac final");
  if (n != out.size()) throw std::runtime_error("blake2s mac: unexpected output length");
}

std::array<uint8_t, kBlake2sSize> HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // Zeros pad a key shorter than 64 bytes; one of exactly 64 is used as it stands, and only a
  // longer one is replaced by its digest.
  uint8_t block[kBlake2sBlockSize] = {};
  if (key.size() > kBlake2sBlockSize) {
    auto k = Blake2s(key);
    std::copy(k.begin(), k.end(), block);
  } else {
    std::copy(key.begin(), key.end(), block);
  }
  uint8_t pad[kBlake2sBlockSize];
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  auto inner = Blake2s(pad, data);
  // Built from block again, not from the inner pad, which already carries the 0x36 xor.
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
  auto outer = Blake2s(pad, inner);
  // block and both pads reveal the key, so they are wiped before returning; the outer digest is
  // the result.
  Cleanse(block, sizeof block);
  Cleanse(pad, sizeof pad);
  Cleanse(inner.data(), inner.size());
  return outer;
}

}  // namespace tarvok::lib::crypto
