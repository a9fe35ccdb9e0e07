#include "lib/crypto/hash.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {
namespace detail {

const EVP_MD* Md(int hash_algorithm) {
  static const EVP_MD* const* table = [] {
    static const char* const names[] = {"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
    auto* t = new const EVP_MD*[6];
    for (int i = 0; i < 6; ++i) t[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
    return t;
  }();
  const EVP_MD* md = table[hash_algorithm];
  // The default provider always has these; without them nothing can work.
  if (!md) throw std::runtime_error("OpenSSL digest unavailable");
  return md;
}

}  // namespace detail

namespace {

const EVP_MD* MdOf(HashAlgorithm alg) { return detail::Md(static_cast<int>(alg)); }

EVP_MAC* HmacMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw std::runtime_error("OpenSSL HMAC unavailable");
  return mac;
}

const char* MdName(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::kMd5: return "MD5";
    case HashAlgorithm::kSha1: return "SHA1";
    case HashAlgorithm::kSha224: return "SHA224";
    case HashAlgorithm::kSha256: return "SHA256";
    case HashAlgorithm::kSha384: return "SHA384";
    case HashAlgorithm::kSha512: return "SHA512";
  }
  return "SHA256";
}

// OpenSSL fails these calls only on memory exhaustion or a broken provider;
// carrying on would hand out wrong digests.
void Check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(detail::OpenSslError(what).Message());
}

template <size_t N>
std::array<uint8_t, N> DigestArray(HashAlgorithm alg, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  Digest(alg, data, out);
  return out;
}

}  // namespace

size_t HashSize(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::kMd5: return 16;
    case HashAlgorithm::kSha1: return 20;
    case HashAlgorithm::kSha224: return 28;
    case HashAlgorithm::kSha256: return 32;
    case HashAlgorithm::kSha384: return 48;
    case HashAlgorithm::kSha512: return 64;
  }
  return 0;
}

size_t HashBlockSize(HashAlgorithm alg) {
  switch (alg) {
    case HashAlgorithm::kSha384:
    case HashAlgorithm::kSha512: return 128;
    default: return 64;
  }
}

void Digest(HashAlgorithm alg, std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (out.size() < HashSize(alg)) throw std::length_error("digest output too short");
  unsigned int n = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &n, MdOf(alg), nullptr), "digest");
}

std::vector<uint8_t> Digest(HashAlgorithm alg, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(HashSize(alg));
  Digest(alg, data, out);
  return out;
}

std::array<uint8_t, 16> Md5(std::span<const uint8_t> d) { return DigestArray<16>(HashAlgorithm::kMd5, d); }
std::array<uint8_t, 20> Sha1(std::span<const uint8_t> d) { return DigestArray<20>(HashAlgorithm::kSha1, d); }
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> d) {
  return DigestArray<32>(HashAlgorithm::kSha256, d);
}
std::array<uint8_t, 48> Sha384(std::span<const uint8_t> d) {
  return DigestArray<48>(HashAlgorithm::kSha384, d);
}
std::array<uint8_t, 64> Sha512(std::span<const uint8_t> d) {
  return DigestArray<64>(HashAlgorithm::kSha512, d);
}

// ---- Hash

struct Hash::Impl {
  detail::MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Hash::Hash(HashAlgorithm alg) : alg_(alg), impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx) throw std::bad_alloc();
  Reset();
}

Hash::Hash(const Hash& o) : alg_(o.alg_), impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx) throw std::bad_alloc();
  Check(EVP_MD_CTX_copy_ex(impl_->ctx.get(), o.impl_->ctx.get()), "digest copy");
}

Hash& Hash::operator=(const Hash& o) {
  if (this != &o) {
    Hash copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;
Hash::~Hash() = default;

void Hash::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  Check(EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()), "digest update");
}

void Hash::Final(std::span<uint8_t> out) {
  if (out.size() < Size()) throw std::length_error("digest output too short");
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &n), "digest final");
  Reset();
}

std::vector<uint8_t> Hash::Final() {
  std::vector<uint8_t> out(Size());
  Final(out);
  return out;
}

std::vector<uint8_t> Hash::Peek() const {
  Hash copy(*this);
  return copy.Final();
}

void Hash::Reset() { Check(EVP_DigestInit_ex(impl_->ctx.get(), MdOf(alg_), nullptr), "digest init"); }

// ---- Hmac

struct Hmac::Impl {
  detail::MacCtxPtr ctx;
};

Hmac::Hmac(HashAlgorithm alg, std::span<const uint8_t> key) : alg_(alg), impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MAC_CTX_new(HmacMac()));
  if (!impl_->ctx) throw std::bad_alloc();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(MdName(alg)), 0),
      OSSL_PARAM_construct_end()};
  // An empty key is legal HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t kEmpty[1] = {0};
  const uint8_t* k = key.empty() ? kEmpty : key.data();
  Check(EVP_MAC_init(impl_->ctx.get(), k, key.size(), params), "HMAC init");
}

Hmac::Hmac(const Hmac& o) : alg_(o.alg_), impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MAC_CTX_dup(o.impl_->ctx.get()));
  if (!impl_->ctx) throw std::bad_alloc();
}

Hmac& Hmac::operator=(const Hmac& o) {
  if (this != &o) {
    Hmac copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;
Hmac::~Hmac() = default;

void Hmac::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  Check(EVP_MAC_update(impl_->ctx.get(), data.data(), data.size()), "HMAC update");
}

void Hmac::Final(std::span<uint8_t> out) {
  if (out.size() < Size()) throw std::length_error("HMAC output too short");
  size_t n = 0;
  Check(EVP_MAC_final(impl_->ctx.get(), out.data(), &n, out.size()), "HMAC final");
  Reset();
}

std::vector<uint8_t> Hmac::Final() {
  std::vector<uint8_t> out(Size());
  Final(out);
  return out;
}

// A null key restarts with the key already set.
void Hmac::Reset() { Check(EVP_MAC_init(impl_->ctx.get(), nullptr, 0, nullptr), "HMAC reset"); }

std::vector<uint8_t> HmacDigest(HashAlgorithm alg, std::span<const uint8_t> key,
                                std::span<const uint8_t> data) {
  Hmac h(alg, key);
  h.Update(data);
  return h.Final();
}

}  // namespace tarvok::lib::crypto
