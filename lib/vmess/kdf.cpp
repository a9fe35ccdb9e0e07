#include "lib/vmess/kdf.h"

#include <cstring>
#include <vector>

#include "lib/crypto/hash.h"

namespace tarvok::lib::vmess {
namespace {

namespace crypto = lib::crypto;

constexpr size_t kBlock = 64;  // SHA-256's, and so every level's

// Level 0 is HMAC-SHA256 keyed "VMess AEAD KDF"; level i is HMAC keyed by
// path[i-1] over level i-1. The messages here are tens of bytes and the
// path at most three deep, so a recursive one-shot form is enough.
std::vector<uint8_t> Level(std::span<const std::span<const uint8_t>> path, std::span<const uint8_t> message) {
  if (path.empty()) {
    return crypto::HmacDigest(crypto::HashAlgorithm::kSha256, Label("VMess AEAD KDF"), message);
  }
  auto inner_hash = path.first(path.size() - 1);
  std::span<const uint8_t> key = path.back();
  std::vector<uint8_t> hashed_key;
  if (key.size() > kBlock) {
    hashed_key = Level(inner_hash, key);
    key = hashed_key;
  }
  std::vector<uint8_t> pad(kBlock + message.size(), 0);
  std::memcpy(pad.data(), key.data(), key.size());
  for (size_t i = 0; i < kBlock; ++i) pad[i] ^= 0x36;
  std::memcpy(pad.data() + kBlock, message.data(), message.size());
  std::vector<uint8_t> inner = Level(inner_hash, pad);
  std::vector<uint8_t> outer(kBlock + inner.size(), 0);
  std::memcpy(outer.data(), key.data(), key.size());
  for (size_t i = 0; i < kBlock; ++i) outer[i] ^= 0x5c;
  std::memcpy(outer.data() + kBlock, inner.data(), inner.size());
  return Level(inner_hash, outer);
}

}  // namespace

std::array<uint8_t, 32> Kdf(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  std::span<const std::span<const uint8_t>> elements(path.begin(), path.size());
  std::vector<uint8_t> d = Level(elements, key);
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

std::array<uint8_t, 16> Kdf16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  auto full = Kdf(key, path);
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

}  // namespace tarvok::lib::vmess
