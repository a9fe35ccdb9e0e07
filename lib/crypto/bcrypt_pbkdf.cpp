#include "lib/crypto/bcrypt_pbkdf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "lib/crypto/blowfish_pi.h"
#include "lib/crypto/hash.h"

namespace tarvok::lib::crypto {
namespace {

constexpr size_t kHashSize = 32;
constexpr size_t kMaxOutput = 1024;

// Blowfish with the key schedule bcrypt needs: the state is expanded with a
// salt and a key instead of set from a key alone.
struct Blowfish {
  std::array<uint32_t, 18> p;
  std::array<std::array<uint32_t, 256>, 4> s;

  Blowfish() {
    std::copy_n(detail::kBlowfishPi, 18, p.begin());
    for (size_t i = 0; i < 4; ++i) std::copy_n(detail::kBlowfishPi + 18 + 256 * i, 256, s[i].begin());
  }

  uint32_t F(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void Encipher(uint32_t& l, uint32_t& r) const {
    uint32_t xl = l, xr = r;
    for (size_t i = 0; i < 16; i += 2) {
      xl ^= p[i];
      xr ^= F(xl);
      xr ^= p[i + 1];
      xl ^= F(xr);
    }
    xl ^= p[16];
    xr ^= p[17];
    l = xr;
    r = xl;
  }

  // The next four bytes of data as a big-endian word, cycling through data.
  static uint32_t StreamWord(std::span<const uint8_t> data, size_t& j) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (j >= data.size()) j = 0;
      w = (w << 8) | data[j++];
    }
    return w;
  }

  // The expansion with data mixed into every block (salt) or without it.
  void Expand(std::span<const uint8_t> data, std::span<const uint8_t> key) {
    size_t j = 0;
    for (auto& word : p) word ^= StreamWord(key, j);
    j = 0;
    uint32_t l = 0, r = 0;
    auto next = [&](uint32_t& a, uint32_t& b) {
      if (!data.empty()) {
        l ^= StreamWord(data, j);
        r ^= StreamWord(data, j);
      }
      Encipher(l, r);
      a = l;
      b = r;
    };
    for (size_t i = 0; i < 18; i += 2) next(p[i], p[i + 1]);
    for (auto& box : s) {
      for (size_t k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
    }
  }
};

// The Blowfish-based hash of one block: 64 rounds of expansion with the
// hashed password and salt, then 64 encryptions of a fixed text.
std::array<uint8_t, kHashSize> BcryptHash(std::span<const uint8_t, 64> sha_pass,
                                          std::span<const uint8_t, 64> sha_salt) {
  static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
  Blowfish bf;
  bf.Expand(sha_salt, sha_pass);
  for (int i = 0; i < 64; ++i) {
    bf.Expand({}, sha_salt);
    bf.Expand({}, sha_pass);
  }
  std::array<uint32_t, 8> cdata;
  size_t j = 0;
  auto text = std::span(reinterpret_cast<const uint8_t*>(kText), kHashSize);
  for (auto& w : cdata) w = Blowfish::StreamWord(text, j);
  for (int i = 0; i < 64; ++i) {
    for (size_t k = 0; k < cdata.size(); k += 2) bf.Encipher(cdata[k], cdata[k + 1]);
  }
  std::array<uint8_t, kHashSize> out;
  for (size_t i = 0; i < cdata.size(); ++i) {
    // Little-endian: the byte order the original code writes.
    out[4 * i + 0] = static_cast<uint8_t>(cdata[i]);
    out[4 * i + 1] = static_cast<uint8_t>(cdata[i] >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(cdata[i] >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(cdata[i] >> 24);
  }
  return out;
}

}  // namespace

Status BcryptPbkdf(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t rounds,
                   std::span<uint8_t> out) {
  if (rounds < 1) return Fail("bcrypt_pbkdf: number of rounds is too small");
  if (salt.empty()) return Fail("bcrypt_pbkdf: empty salt");
  if (out.empty() || out.size() > kMaxOutput) return Fail("bcrypt_pbkdf: output length out of range");

  size_t stride = (out.size() + kHashSize - 1) / kHashSize;
  size_t amount = (out.size() + stride - 1) / stride;
  auto sha_pass = Sha512(password);
  std::vector<uint8_t> count_salt(salt.begin(), salt.end());
  count_salt.resize(salt.size() + 4);
  size_t left = out.size();
  for (uint32_t count = 1; left > 0; ++count) {
    count_salt[salt.size() + 0] = static_cast<uint8_t>(count >> 24);
    count_salt[salt.size() + 1] = static_cast<uint8_t>(count >> 16);
    count_salt[salt.size() + 2] = static_cast<uint8_t>(count >> 8);
    count_salt[salt.size() + 3] = static_cast<uint8_t>(count);
    auto sha_salt = Sha512(count_salt);
    auto block = BcryptHash(sha_pass, sha_salt);
    auto acc = block;
    for (uint32_t r = 1; r < rounds; ++r) {
      sha_salt = Sha512(block);
      block = BcryptHash(sha_pass, sha_salt);
      for (size_t i = 0; i < acc.size(); ++i) acc[i] ^= block[i];
    }
    // The block's bytes go to every stride-th position of the output.
    amount = std::min(amount, left);
    size_t i = 0;
    for (; i < amount; ++i) {
      size_t dest = i * stride + (count - 1);
      if (dest >= out.size()) break;
      out[dest] = acc[i];
    }
    left -= i;
    std::memset(acc.data(), 0, acc.size());
  }
  return {};
}

}  // namespace tarvok::lib::crypto
