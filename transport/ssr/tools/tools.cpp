/*
 * Wraps the library's digests in fixed-size arrays and computes checksums, filler and two kinds of
 * pseudo-random numbers. XorShift128Plus must be seeded before Next, and its sequence depends on
 * its two state words alone; FastRandom seeds itself per thread and cannot be replayed.
 */
#include "transport/ssr/tools/tools.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tarvok::transport::ssr::tools {

namespace crypto = lib::crypto;

namespace {

// N must not exceed the digest's length, because copy_n reads N bytes without a check; 16 for MD5
// and 20 for SHA-1 are the full lengths.
template <size_t N>
std::array<uint8_t, N> Hmac(crypto::HashAlgorithm alg, std::span<const uint8_t> key,
                            std::span<const uint8_t> data) {
  auto tag = crypto::HmacDigest(alg, key, data);
  std::array<uint8_t, N> out{};
  std::copy_n(tag.begin(), N, out.begin());
  return out;
}

uint64_t LoadLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac<16>(crypto::HashAlgorithm::kMd5, key, data);
}
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac<20>(crypto::HashAlgorithm::kSha1, key, data);
}
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) { return crypto::Md5(data); }
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data) { return crypto::Sha1(data); }

void AppendRandBytes(std::vector<uint8_t>& buf, size_t n) {
  const size_t at = buf.size();
  buf.resize(at + n);
  // The system source does not fail on the platforms built for; filler
  // that is not random only weakens the disguise.
  (void)crypto::RandomBytes(std::span(buf).subspan(at));
}

uint32_t Crc32(std::span<const uint8_t> data) {
  // Built once, on the first call; initialisation of a local static is thread-safe.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint32_t Adler32(std::span<const uint8_t> data) {
  uint32_t a = 1, b = 0;
  for (uint8_t x : data) {
    // Reducing at every byte keeps both sums below 65521, so b fits the upper 16 bits of the
    // result.
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

uint64_t FastRandom(uint64_t n) {
  if (n == 0) return 0;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The distribution's upper bound is inclusive; the early return for 0 keeps n - 1 from wrapping.
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

// The sum uses the new s[1] and the old one, modulo 2^64. From {1, 2}: t becomes 0x800001, s[1]
// becomes 0x800001 ^ 2 ^ 0x40 = 0x800043, and the result is 0x800045.
uint64_t XorShift128Plus::Next() {
  uint64_t t = s[0];
  const uint64_t u = s[1];
  s[0] = u;
  t ^= t << 23;
  s[1] = t ^ u ^ (t >> 17) ^ (u >> 26);
  return s[1] + u;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> seed) {
  uint8_t full[16] = {};
  std::memcpy(full, seed.data(), std::min<size_t>(seed.size(), 16));
  s[0] = LoadLE(full);
  s[1] = LoadLE(full + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> seed, size_t length) {
  uint8_t full[16] = {};
  std::memcpy(full, seed.data(), std::min<size_t>(seed.size(), 16));
  // Only the low 16 bits of length count, so 65536 seeds like 0.
  full[0] = uint8_t(length);
  full[1] = uint8_t(length >> 8);
  InitFromBin(full);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace tarvok::transport::ssr::tools
