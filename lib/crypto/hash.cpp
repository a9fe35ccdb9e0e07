#include "lib/crypto/hash.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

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

// A digest's running state by value. OpenSSL's one-algorithm functions keep
// it in a plain struct and hash with the same assembly as its providers, so a
// snapshot or a keyed HMAC start is a copy of a few hundred bytes, where an
// EVP context goes through the provider and duplicates its state on the heap
// (a key schedule is dozens of short HMACs, each of which copied three).
// Those functions are marked deprecated in OpenSSL 3 in favour of EVP; they
// stay in its library, and nothing else here uses them.
union RawState {
  MD5_CTX md5;
  SHA_CTX sha1;
  SHA256_CTX sha256;
  SHA512_CTX sha512;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void RawInit(HashAlgorithm alg, RawState& s) {
  switch (alg) {
    case HashAlgorithm::kMd5: MD5_Init(&s.md5); return;
    case HashAlgorithm::kSha1: SHA1_Init(&s.sha1); return;
    case HashAlgorithm::kSha224: SHA224_Init(&s.sha256); return;
    case HashAlgorithm::kSha256: SHA256_Init(&s.sha256); return;
    case HashAlgorithm::kSha384: SHA384_Init(&s.sha512); return;
    case HashAlgorithm::kSha512: SHA512_Init(&s.sha512); return;
  }
}

void RawUpdate(HashAlgorithm alg, RawState& s, const void* data, size_t n) {
  if (n == 0) return;
  switch (alg) {
    case HashAlgorithm::kMd5: MD5_Update(&s.md5, data, n); return;
    case HashAlgorithm::kSha1: SHA1_Update(&s.sha1, data, n); return;
    case HashAlgorithm::kSha224: SHA224_Update(&s.sha256, data, n); return;
    case HashAlgorithm::kSha256: SHA256_Update(&s.sha256, data, n); return;
    case HashAlgorithm::kSha384: SHA384_Update(&s.sha512, data, n); return;
    case HashAlgorithm::kSha512: SHA512_Update(&s.sha512, data, n); return;
  }
}

// Writes HashSize(alg) bytes; the state is spent afterwards.
void RawFinal(HashAlgorithm alg, RawState& s, uint8_t* out) {
  switch (alg) {
    case HashAlgorithm::kMd5: MD5_Final(out, &s.md5); return;
    case HashAlgorithm::kSha1: SHA1_Final(out, &s.sha1); return;
    case HashAlgorithm::kSha224: SHA224_Final(out, &s.sha256); return;
    case HashAlgorithm::kSha256: SHA256_Final(out, &s.sha256); return;
    case HashAlgorithm::kSha384: SHA384_Final(out, &s.sha512); return;
    case HashAlgorithm::kSha512: SHA512_Final(out, &s.sha512); return;
  }
}

#pragma GCC diagnostic pop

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
  RawState s;
  RawInit(alg, s);
  RawUpdate(alg, s, data.data(), data.size());
  RawFinal(alg, s, out.data());
  // A long HMAC key is digested here.
  OPENSSL_cleanse(&s, sizeof s);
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
  RawState state;
  Impl() = default;
  Impl(const Impl&) = default;
  ~Impl() { OPENSSL_cleanse(&state, sizeof state); }
};

Hash::Hash(HashAlgorithm alg) : alg_(alg), impl_(std::make_unique<Impl>()) { Reset(); }

Hash::Hash(const Hash& o) : alg_(o.alg_), impl_(std::make_unique<Impl>(*o.impl_)) {}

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

void Hash::Update(std::span<const uint8_t> data) { RawUpdate(alg_, impl_->state, data.data(), data.size()); }

void Hash::Final(std::span<uint8_t> out) {
  if (out.size() < Size()) throw std::length_error("digest output too short");
  RawFinal(alg_, impl_->state, out.data());
  Reset();
}

std::vector<uint8_t> Hash::Final() {
  std::vector<uint8_t> out(Size());
  Final(out);
  return out;
}

std::vector<uint8_t> Hash::Peek() const {
  RawState copy = impl_->state;
  std::vector<uint8_t> out(Size());
  RawFinal(alg_, copy, out.data());
  return out;
}

void Hash::Reset() { RawInit(alg_, impl_->state); }

// ---- Hmac
//
// HMAC over two digest states keyed once: the inner and outer pads are
// absorbed at construction and each message starts from a copy of the keyed
// inner state. OpenSSL's MAC interface would look the digest up by name and
// hash the pads again on every init and every reset, which dominated key
// schedules (a HKDF-Expand-Label is one short HMAC).

struct Hmac::Impl {
  RawState inner_keyed;
  RawState outer_keyed;
  // The running message.
  RawState inner;
  Impl() = default;
  Impl(const Impl&) = default;
  // The keyed states stand for the key.
  ~Impl() { OPENSSL_cleanse(this, sizeof *this); }
};

Hmac::Hmac(HashAlgorithm alg, std::span<const uint8_t> key) : alg_(alg), impl_(std::make_unique<Impl>()) {
  const size_t block = HashBlockSize(alg);
  uint8_t pad[128] = {};
  if (key.size() > block) {
    Digest(alg, key, std::span<uint8_t>(pad, HashSize(alg)));
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  RawInit(alg, impl_->inner_keyed);
  RawUpdate(alg, impl_->inner_keyed, pad, block);
  for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  RawInit(alg, impl_->outer_keyed);
  RawUpdate(alg, impl_->outer_keyed, pad, block);
  OPENSSL_cleanse(pad, sizeof pad);
  Reset();
}

Hmac::Hmac(const Hmac& o) : alg_(o.alg_), impl_(std::make_unique<Impl>(*o.impl_)) {}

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

void Hmac::Update(std::span<const uint8_t> data) { RawUpdate(alg_, impl_->inner, data.data(), data.size()); }

void Hmac::Final(std::span<uint8_t> out) {
  if (out.size() < Size()) throw std::length_error("HMAC output too short");
  uint8_t inner[kMaxHashSize];
  RawFinal(alg_, impl_->inner, inner);
  impl_->inner = impl_->outer_keyed;
  RawUpdate(alg_, impl_->inner, inner, Size());
  RawFinal(alg_, impl_->inner, out.data());
  OPENSSL_cleanse(inner, sizeof inner);
  Reset();
}

std::vector<uint8_t> Hmac::Final() {
  std::vector<uint8_t> out(Size());
  Final(out);
  return out;
}

void Hmac::Reset() { impl_->inner = impl_->inner_keyed; }

std::vector<uint8_t> HmacDigest(HashAlgorithm alg, std::span<const uint8_t> key,
                                std::span<const uint8_t> data) {
  Hmac h(alg, key);
  h.Update(data);
  return h.Final();
}

}  // namespace tarvok::lib::crypto
