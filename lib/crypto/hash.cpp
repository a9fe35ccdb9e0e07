#include "lib/crypto/hash.h"

#include <cstring>
#include <stdexcept>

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
//
// HMAC over two digest contexts keyed once: the inner and outer pads are
// absorbed at construction and each message starts from a copy of the keyed
// inner state. OpenSSL's MAC interface would look the digest up by name and
// hash the pads again on every init and every reset, which dominated key
// schedules (a HKDF-Expand-Label is one short HMAC).

struct Hmac::Impl {
  detail::MdCtxPtr inner_keyed{EVP_MD_CTX_new()};
  detail::MdCtxPtr outer_keyed{EVP_MD_CTX_new()};
  // The running message; finishing reuses it for the outer hash.
  detail::MdCtxPtr inner{EVP_MD_CTX_new()};
  bool ok() const { return inner_keyed && outer_keyed && inner; }
};

Hmac::Hmac(HashAlgorithm alg, std::span<const uint8_t> key) : alg_(alg), impl_(std::make_unique<Impl>()) {
  if (!impl_->ok()) throw std::bad_alloc();
  const size_t block = HashBlockSize(alg);
  uint8_t pad[128] = {};
  if (key.size() > block) {
    Digest(alg, key, std::span<uint8_t>(pad, HashSize(alg)));
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  Check(EVP_DigestInit_ex(impl_->inner_keyed.get(), MdOf(alg), nullptr), "HMAC init");
  Check(EVP_DigestUpdate(impl_->inner_keyed.get(), pad, block), "HMAC init");
  for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  Check(EVP_DigestInit_ex(impl_->outer_keyed.get(), MdOf(alg), nullptr), "HMAC init");
  Check(EVP_DigestUpdate(impl_->outer_keyed.get(), pad, block), "HMAC init");
  OPENSSL_cleanse(pad, sizeof pad);
  Reset();
}

Hmac::Hmac(const Hmac& o) : alg_(o.alg_), impl_(std::make_unique<Impl>()) {
  if (!impl_->ok()) throw std::bad_alloc();
  Check(EVP_MD_CTX_copy_ex(impl_->inner_keyed.get(), o.impl_->inner_keyed.get()), "HMAC copy");
  Check(EVP_MD_CTX_copy_ex(impl_->outer_keyed.get(), o.impl_->outer_keyed.get()), "HMAC copy");
  Check(EVP_MD_CTX_copy_ex(impl_->inner.get(), o.impl_->inner.get()), "HMAC copy");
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
  Check(EVP_DigestUpdate(impl_->inner.get(), data.data(), data.size()), "HMAC update");
}

void Hmac::Final(std::span<uint8_t> out) {
  if (out.size() < Size()) throw std::length_error("HMAC output too short");
  uint8_t inner[kMaxHashSize];
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(impl_->inner.get(), inner, &n), "HMAC final");
  Check(EVP_MD_CTX_copy_ex(impl_->inner.get(), impl_->outer_keyed.get()), "HMAC final");
  Check(EVP_DigestUpdate(impl_->inner.get(), inner, n), "HMAC final");
  Check(EVP_DigestFinal_ex(impl_->inner.get(), out.data(), &n), "HMAC final");
  OPENSSL_cleanse(inner, sizeof inner);
  Reset();
}

std::vector<uint8_t> Hmac::Final() {
  std::vector<uint8_t> out(Size());
  Final(out);
  return out;
}

void Hmac::Reset() {
  Check(EVP_MD_CTX_copy_ex(impl_->inner.get(), impl_->inner_keyed.get()), "HMAC reset");
}

std::vector<uint8_t> HmacDigest(HashAlgorithm alg, std::span<const uint8_t> key,
                                std::span<const uint8_t> data) {
  Hmac h(alg, key);
  h.Update(data);
  return h.Final();
}

}  // namespace tarvok::lib::crypto
