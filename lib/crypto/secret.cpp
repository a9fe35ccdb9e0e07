/*
 * Wraps OpenSSL's wiping, comparison and random calls, and holds the SecretBytes methods that
 * replace, grow or shrink its storage. Those methods share one order: old bytes are wiped first,
 * and only then is the storage released or resized. Wipe and Truncate both do this through
 * Cleanse.
 */
#include "lib/crypto/secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {

void Cleanse(std::span<uint8_t> buf) {
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
}

void Cleanse(void* p, size_t n) {
  if (n) OPENSSL_cleanse(p, n);
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status RandomBytes(std::span<uint8_t> buf) {
  // RAND_bytes takes an int length.
  constexpr size_t kChunk = 1 << 20;
  // A 2.5 MiB buffer takes three calls, the last for half a chunk; an empty one takes none and
  // succeeds.
  for (size_t off = 0; off < buf.size(); off += kChunk) {
    size_t n = std::min(kChunk, buf.size() - off);
    if (RAND_bytes(buf.data() + off, static_cast<int>(n)) != 1) {
      return Fail(detail::OpenSslError("secure random source failed"));
    }
  }
  return {};
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    Wipe();
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    Wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void SecretBytes::Wipe() {
  // Covers the whole capacity, so bytes lying past size() go too.
  Cleanse(std::span<uint8_t>(bytes_.data(), bytes_.capacity()));
  bytes_.clear();
}

void SecretBytes::Append(std::span<const uint8_t> b) {
  if (bytes_.size() + b.size() > bytes_.capacity()) {
    std::vector<uint8_t> grown;
    // Grown by hand because the vector's own reallocation would free the old buffer unwiped. A
    // full 32-byte buffer taking one more byte reserves max(64, 33) = 64.
    grown.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + b.size()));
    grown.assign(bytes_.begin(), bytes_.end());
    Wipe();
    bytes_ = std::move(grown);
  }
  bytes_.insert(bytes_.end(), b.begin(), b.end());
}

void SecretBytes::Truncate(size_t n) {
  if (n >= bytes_.size()) return;
  Cleanse(std::span<uint8_t>(bytes_.data() + n, bytes_.size() - n));
  bytes_.resize(n);
}

}  // namespace tarvok::lib::crypto
