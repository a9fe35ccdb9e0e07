// BLAKE3 (hash, keyed hash, key derivation, extendable output), written
// here since neither OpenSSL 3.0 nor libsodium has it. Portable code; no
// secret-dependent branches or table look-ups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvok::lib::crypto {

class Blake3 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOutSize = 32;

  // The plain hash.
  Blake3();
  static Blake3 Keyed(std::span<const uint8_t, kKeySize> key);
  // derive_key mode: context is a fixed, application-chosen text; the key
  // material is then fed with Update.
  static Blake3 DeriveKey(std::string_view context);
  ~Blake3();

  void Update(std::span<const uint8_t> data);
  // Writes out.size() bytes of output (any length: the first 32 are the
  // standard digest). The state is not changed, so Update may go on.
  void Finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutSize> Finalize() const;

 private:
  Blake3(const uint32_t key[8], uint32_t flags);
  void PushChunk(const uint32_t cv[8], uint64_t total_chunks);

  uint32_t key_[8];
  uint32_t flags_;
  // The chunk being filled.
  uint32_t chunk_cv_[8];
  uint64_t chunk_counter_ = 0;
  uint8_t block_[64] = {};
  size_t block_len_ = 0;
  size_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, one per set bit of the chunk
  // count (54 levels cover 2^64 bytes).
  uint32_t stack_[54][8];
  size_t stack_len_ = 0;
};

std::array<uint8_t, Blake3::kOutSize> Blake3Hash(std::span<const uint8_t> data);
// BLAKE3 derive_key(context, material) with out.size() bytes of output.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace tarvok::lib::crypto
