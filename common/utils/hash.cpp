/*
 * Turns text into keyed 64-bit hashes and ids, and holds MD5 digests in binary and hexadecimal
 * form. MapHash feeds the process seed, drawn on first use and then kept, into SipHash24, and
 * GlobalID splits that result into bytes. The digest side uses no seed, so equal data gives equal
 * digests in different processes, and its parsers check their input before they touch the stored
 * digest.
 */
#include "common/utils/hash.h"

#include <cstring>

#include "lib/crypto/hash.h"

#include "common/utils/random.h"

namespace tarvok::common::utils {
namespace {

// b must stay within 1 to 63, since a shift by 64 is undefined; the rounds use 13, 16, 17, 21 and
// 32.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t Load64LE(const uint8_t* p) {
  uint64_t v = 0;
  // The highest byte goes in first, so p[0] ends up lowest whatever the host's byte order: 01 02
  // and six zero bytes give 0x0201. Needs eight readable bytes.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t HashSeed() {
  // Drawn from the cryptographic source: a guessable seed would let a peer
  // choose flow keys that all land in one worker queue.
  static const uint64_t kSeed = [] {
    uint64_t seed = 0;
    while (seed == 0) {
      std::array<uint8_t, 8> b{};
      detail::SeedBytes(b);
      seed = Load64LE(b.data());
    }
    return seed;
  }();
  return kSeed;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace detail {

uint64_t SipHash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  };
  const size_t n = data.size();
  const uint8_t* p = data.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = Load64LE(p + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The final word carries the length modulo 256 in its top byte and the zero to seven left-over
  // bytes below it. With 15 bytes the loop above stops at i = 8, seven bytes fill bits 0 to 55 and
  // 0x0f goes on top. Empty data gives a zero word, which is still mixed in.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(p[i + j]) << (8 * j);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace detail

uint64_t MapHash(std::string_view text) {
  uint64_t seed = HashSeed();
  // The second key word only needs to differ from the first.
  return detail::SipHash24(seed, seed * 0x9e3779b97f4a7c15ULL + 1,
                           {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::array<uint8_t, 8> GlobalID(std::string_view material) {
  uint64_t h = MapHash(material);
  std::array<uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

std::string HashType::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < md5_.size(); ++i) {
    out[2 * i] = kDigits[md5_[i] >> 4];
    out[2 * i + 1] = kDigits[md5_[i] & 0xf];
  }
  return out;
}

Status HashType::UnmarshalText(std::string_view text) {
  // Integer division lets 33 characters through (33 / 2 = 16), to be turned down by the parity
  // check below; 31 gives 15 and 34 gives 17.
  if (text.size() / 2 != md5_.size()) return Fail("invalid hash length");
  std::array<uint8_t, 16> decoded{};
  for (size_t i = 0; i < text.size(); ++i) {
    // Digits are checked before parity, so a bad digit is the error reported when both are wrong,
    // and the decoding loop never meets a -1. The cast keeps bytes above 0x7f from printing as
    // negative numbers.
    if (HexValue(text[i]) < 0) {
      return Fail(fmt::format("invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(text[i]),
                              text[i]));
    }
  }
  if (text.size() % 2) return Fail("odd length hex string");
  for (size_t i = 0; i < decoded.size(); ++i) {
    decoded[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  md5_ = decoded;
  return {};
}

Status HashType::UnmarshalBinary(std::span<const uint8_t> bytes) {
  if (bytes.size() != md5_.size()) return Fail("invalid hash length");
  std::memcpy(md5_.data(), bytes.data(), md5_.size());
  return {};
}

bool HashType::IsValid() const {
  for (auto b : md5_) {
    if (b) return true;
  }
  return false;
}

HashType MakeHash(std::span<const uint8_t> data) {
  HashType h;
  h.md5_ = lib::crypto::Md5(data);
  return h;
}

// A literal such as "abc" comes here, so its terminating zero is not hashed.
HashType MakeHash(std::string_view data) {
  return MakeHash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                           data.size()));
}

}  // namespace tarvok::common::utils
