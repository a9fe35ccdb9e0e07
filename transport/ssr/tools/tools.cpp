#include "transport/ssr/tools/tools.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tarvok::transport::ssr::tools {

namespace crypto = lib::crypto;

namespace {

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
  full[0] = uint8_t(length);
  full[1] = uint8_t(length >> 8);
  InitFromBin(full);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace tarvok::transport::ssr::tools
