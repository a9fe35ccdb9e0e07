// The process's seeded string hash, the ids derived from it, and the MD5
// digest type that lets fetchers notice unchanged content.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::common::utils {

// A 64-bit hash of text under a seed drawn once per process (never 0). Equal
// texts hash equally within one process; values differ between processes, so
// they must not be stored or sent anywhere except as opaque ids.
uint64_t MapHash(std::string_view text);

// The 8 bytes of MapHash(material), least significant first.
std::array<uint8_t, 8> GlobalID(std::string_view material);

// An MD5 digest; all zeros means "no digest".
class HashType {
 public:
  HashType() = default;

  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  std::array<uint8_t, 16> Bytes() const { return md5_; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // 32 hexadecimal digits of either case. A text whose length is not 32 or 33
  // fails with "invalid hash length"; bad digits or an odd length fail with
  // the decoder's message. On error the digest is unchanged.
  Status UnmarshalText(std::string_view text);
  std::array<uint8_t, 16> MarshalBinary() const { return md5_; }
  // Exactly 16 bytes, else "invalid hash length" and the digest is unchanged.
  Status UnmarshalBinary(std::span<const uint8_t> bytes);
  static constexpr size_t Len() { return 16; }
  bool IsValid() const;

  friend bool operator==(const HashType&, const HashType&) = default;

 private:
  friend HashType MakeHash(std::span<const uint8_t> data);
  std::array<uint8_t, 16> md5_{};
};

HashType MakeHash(std::span<const uint8_t> data);
HashType MakeHash(std::string_view data);

namespace detail {
// SipHash-2-4 of data under the 128-bit key (k0, k1): MapHash's function,
// exposed for its reference vectors.
uint64_t SipHash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> data);
}  // namespace detail

}  // namespace tarvok::common::utils
