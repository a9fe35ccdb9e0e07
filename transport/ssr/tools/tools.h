// Helpers the ShadowsocksR protocol and obfuscation plug-ins share: the
// keyed digests, random filler and the xorshift128+ generator whose
// sequence both ends of a connection derive from the same seed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvok::transport::ssr::tools {

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data);
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data);
// Appends n bytes from the system's cryptographic source.
void AppendRandBytes(std::vector<uint8_t>& buf, size_t n);

// CRC-32 with the IEEE polynomial and Adler-32.
uint32_t Crc32(std::span<const uint8_t> data);
uint32_t Adler32(std::span<const uint8_t> data);

// A uniform value in [0, n) from a fast non-cryptographic generator (one
// per thread); n of 0 gives 0.
uint64_t FastRandom(uint64_t n);

class XorShift128Plus {
 public:
  uint64_t Next();
  // The first 16 bytes of seed (zero-padded) as two little-endian words.
  void InitFromBin(std::span<const uint8_t> seed);
  // As InitFromBin with bytes 0-1 replaced by length (little-endian), then
  // four values discarded.
  void InitFromBinAndLength(std::span<const uint8_t> seed, size_t length);

  std::array<uint64_t, 2> s = {0, 0};
};

}  // namespace tarvok::transport::ssr::tools
