// Message digests (MD5, SHA-1, SHA-2) and HMAC over OpenSSL, one-shot and
// incremental.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

enum class HashAlgorithm { kMd5, kSha1, kSha224, kSha256, kSha384, kSha512 };

inline constexpr size_t kMaxHashSize = 64;

// Digest length and internal block length in bytes.
size_t HashSize(HashAlgorithm alg);
size_t HashBlockSize(HashAlgorithm alg);

// One-shot digests.
std::vector<uint8_t> Digest(HashAlgorithm alg, std::span<const uint8_t> data);
// Writes HashSize(alg) bytes to the front of out (out must be at least that long).
void Digest(HashAlgorithm alg, std::span<const uint8_t> data, std::span<uint8_t> out);
std::array<uint8_t, 16> Md5(std::span<const uint8_t> data);
std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data);
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);
std::array<uint8_t, 48> Sha384(std::span<const uint8_t> data);
std::array<uint8_t, 64> Sha512(std::span<const uint8_t> data);
// Unkeyed BLAKE2b with a digest of out.size() bytes (16 to 64), over
// libsodium.
void Blake2b(std::span<const uint8_t> data, std::span<uint8_t> out);

// An incremental digest. Copying takes a snapshot of the running state (a
// TLS transcript hashed up to one message while it goes on growing).
class Hash {
 public:
  explicit Hash(HashAlgorithm alg);
  Hash(const Hash& o);
  Hash& operator=(const Hash& o);
  Hash(Hash&&) noexcept;
  Hash& operator=(Hash&&) noexcept;
  ~Hash();

  HashAlgorithm Algorithm() const { return alg_; }
  size_t Size() const { return HashSize(alg_); }

  void Update(std::span<const uint8_t> data);
  // Writes the digest to the front of out (at least Size() bytes) and starts
  // over empty.
  void Final(std::span<uint8_t> out);
  std::vector<uint8_t> Final();
  // The digest of what was fed so far; the running state goes on unchanged.
  std::vector<uint8_t> Peek() const;
  void Reset();

 private:
  struct Impl;
  HashAlgorithm alg_;
  std::unique_ptr<Impl> impl_;
};

// HMAC under one key. Final() resets to the keyed start, so one object serves
// many messages.
class Hmac {
 public:
  Hmac(HashAlgorithm alg, std::span<const uint8_t> key);
  Hmac(const Hmac& o);
  Hmac& operator=(const Hmac& o);
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;
  ~Hmac();

  HashAlgorithm Algorithm() const { return alg_; }
  size_t Size() const { return HashSize(alg_); }

  void Update(std::span<const uint8_t> data);
  // Writes the tag to the front of out (at least Size() bytes) and resets.
  void Final(std::span<uint8_t> out);
  std::vector<uint8_t> Final();
  // Drops what was fed since the last Final.
  void Reset();

 private:
  struct Impl;
  HashAlgorithm alg_;
  std::unique_ptr<Impl> impl_;
};

std::vector<uint8_t> HmacDigest(HashAlgorithm alg, std::span<const uint8_t> key,
                                std::span<const uint8_t> data);

}  // namespace tarvok::lib::crypto
