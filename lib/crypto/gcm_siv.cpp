// AES-GCM-SIV (RFC 8452): OpenSSL 3.0 lacks it, so it is built here on
// AES-ECB from OpenSSL and a constant-time POLYVAL of our own.
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

#include "lib/crypto/aead_impl.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/gcm_siv.h"

namespace tarvok::lib::crypto {
namespace detail {
namespace {

// Low 64 bits of the carry-less product, by integer multiplication of
// operands thinned to every fourth bit so that carries land in bits that
// are masked away (no table, no branch on data).
inline uint64_t Bmul64(uint64_t x, uint64_t y) {
  constexpr uint64_t m0 = 0x1111111111111111, m1 = 0x2222222222222222, m2 = 0x4444444444444444,
                     m3 = 0x8888888888888888;
  uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

inline uint64_t Rev64(uint64_t x) {
  x = ((x & 0x5555555555555555) << 1) | ((x >> 1) & 0x5555555555555555);
  x = ((x & 0x3333333333333333) << 2) | ((x >> 2) & 0x3333333333333333);
  x = ((x & 0x0f0f0f0f0f0f0f0f) << 4) | ((x >> 4) & 0x0f0f0f0f0f0f0f0f);
  return __builtin_bswap64(x);
}

// Full 128-bit carry-less product of x and y: (lo, hi).
inline void Clmul(uint64_t x, uint64_t y, uint64_t& lo, uint64_t& hi) {
  lo = Bmul64(x, y);
  hi = Rev64(Bmul64(Rev64(x), Rev64(y))) >> 1;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host (x86-64, the only target built)
}
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

void Polyval::Init(std::span<const uint8_t, 16> h) {
  h_[0] = Load64(h.data());
  h_[1] = Load64(h.data() + 8);
  s_[0] = s_[1] = 0;
}

// s = (s ^ x) * h * x^-128 mod x^128 + x^127 + x^126 + x^121 + 1.
void Polyval::Block(const uint8_t x[16]) {
  uint64_t a0 = s_[0] ^ Load64(x), a1 = s_[1] ^ Load64(x + 8);
  uint64_t p00l, p00h, p11l, p11h, p01l, p01h, p10l, p10h;
  Clmul(a0, h_[0], p00l, p00h);
  Clmul(a1, h_[1], p11l, p11h);
  Clmul(a0, h_[1], p01l, p01h);
  Clmul(a1, h_[0], p10l, p10h);
  uint64_t r0 = p00l, r1 = p00h ^ p01l ^ p10l, r2 = p11l ^ p01h ^ p10h, r3 = p11h;
  // Montgomery reduction, 64 bits at a time: the polynomial is 1 below
  // x^121, so adding r0 * P clears r0, then r1 * x^64 * P clears r1.
  r1 ^= (r0 << 63) ^ (r0 << 62) ^ (r0 << 57);
  r2 ^= r0 ^ (r0 >> 1) ^ (r0 >> 2) ^ (r0 >> 7);
  r2 ^= (r1 << 63) ^ (r1 << 62) ^ (r1 << 57);
  r3 ^= r1 ^ (r1 >> 1) ^ (r1 >> 2) ^ (r1 >> 7);
  s_[0] = r2;
  s_[1] = r3;
}

void Polyval::Update(std::span<const uint8_t> data) {
  size_t off = 0;
  for (; off + 16 <= data.size(); off += 16) Block(data.data() + off);
  if (off < data.size()) {
    uint8_t last[16] = {};
    std::memcpy(last, data.data() + off, data.size() - off);
    Block(last);
  }
}

void Polyval::Final(std::span<uint8_t, 16> out) const {
  Store64(out.data(), s_[0]);
  Store64(out.data() + 8, s_[1]);
}

Polyval::~Polyval() {
  Cleanse(h_, sizeof h_);
  Cleanse(s_, sizeof s_);
}

namespace {

class AesGcmSiv final : public Aead::Impl {
 public:
  AesGcmSiv(BlockCipher key_gen, size_t key_size) : key_gen_(std::move(key_gen)), key_size_(key_size) {}

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    auto keys = Derive(nonce);
    if (!keys) return Fail(keys.error());
    uint8_t tag[16];
    Tag(*keys, nonce, aad, pt, tag);
    Ctr(*keys, tag, out, pt.data(), pt.size());
    std::memcpy(out + pt.size(), tag, 16);
    return {};
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct, std::span<const uint8_t> tag,
            std::span<const uint8_t> aad) override {
    auto keys = Derive(nonce);
    if (!keys) return false;
    uint8_t received[16];
    std::memcpy(received, tag.data(), 16);
    Ctr(*keys, received, out, ct.data(), ct.size());
    uint8_t want[16];
    Tag(*keys, nonce, aad, {out, ct.size()}, want);
    return ConstantTimeEqual(want, received);
  }

 private:
  struct Keys {
    uint8_t auth[16];
    BlockCipher enc;
  };

  // Per-nonce keys: the first half of AES(K, LE32(i) || nonce) for each i.
  Result<Keys> Derive(std::span<const uint8_t> nonce) {
    const int n = key_size_ == 16 ? 4 : 6;
    uint8_t blocks[6 * 16];
    for (int i = 0; i < n; ++i) {
      uint8_t* b = blocks + 16 * i;
      b[0] = static_cast<uint8_t>(i);
      b[1] = b[2] = b[3] = 0;
      std::memcpy(b + 4, nonce.data(), 12);
    }
    key_gen_.Encrypt({blocks, size_t(16 * n)}, {blocks, size_t(16 * n)});
    uint8_t auth[16], enc_key[32];
    for (int i = 0; i < 2; ++i) std::memcpy(auth + 8 * i, blocks + 16 * i, 8);
    for (int i = 2; i < n; ++i) std::memcpy(enc_key + 8 * (i - 2), blocks + 16 * i, 8);
    auto enc = BlockCipher::New(BlockAlgorithm::kAes, {enc_key, size_t(8 * (n - 2))});
    Cleanse(blocks, sizeof blocks);
    Cleanse(enc_key, sizeof enc_key);
    if (!enc) return Fail(enc.error());
    Keys k{{}, std::move(*enc)};
    std::memcpy(k.auth, auth, 16);
    Cleanse(auth, sizeof auth);
    return k;
  }

  static void Tag(Keys& k, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> pt, uint8_t tag[16]) {
    Polyval pv;
    pv.Init(std::span<const uint8_t, 16>(k.auth, 16));
    pv.Update(aad);
    pv.Update(pt);
    uint8_t lengths[16];
    Store64(lengths, uint64_t{aad.size()} * 8);
    Store64(lengths + 8, uint64_t{pt.size()} * 8);
    pv.Update(lengths);
    uint8_t s[16];
    pv.Final(s);
    for (int i = 0; i < 12; ++i) s[i] ^= nonce[i];
    s[15] &= 0x7f;
    k.enc.Encrypt({tag, 16}, {s, 16});
    Cleanse(s, sizeof s);
  }

  // Counter mode from the tag with bit 127 set and a 32-bit little-endian
  // counter in its first word.
  static void Ctr(Keys& k, const uint8_t tag[16], uint8_t* out, const uint8_t* in, size_t n) {
    uint8_t ctr[16];
    std::memcpy(ctr, tag, 16);
    ctr[15] |= 0x80;
    uint32_t c = uint32_t{ctr[0]} | uint32_t{ctr[1]} << 8 | uint32_t{ctr[2]} << 16 | uint32_t{ctr[3]} << 24;
    constexpr size_t kBatch = 16;  // blocks of keystream per AES call
    uint8_t ks[16 * kBatch];
    for (size_t off = 0; off < n;) {
      size_t blocks = std::min(kBatch, (n - off + 15) / 16);
      for (size_t b = 0; b < blocks; ++b, ++c) {
        std::memcpy(ks + 16 * b, ctr, 16);
        ks[16 * b] = static_cast<uint8_t>(c);
        ks[16 * b + 1] = static_cast<uint8_t>(c >> 8);
        ks[16 * b + 2] = static_cast<uint8_t>(c >> 16);
        ks[16 * b + 3] = static_cast<uint8_t>(c >> 24);
      }
      k.enc.Encrypt({ks, 16 * blocks}, {ks, 16 * blocks});
      size_t take = std::min(n - off, 16 * blocks);
      for (size_t i = 0; i < take; ++i) out[off + i] = in[off + i] ^ ks[i];
      off += take;
    }
    Cleanse(ks, sizeof ks);
  }

  BlockCipher key_gen_;
  size_t key_size_;
};

}  // namespace

Result<std::unique_ptr<Aead::Impl>> NewAesGcmSiv(std::span<const uint8_t> key) {
  auto kg = BlockCipher::New(BlockAlgorithm::kAes, key);
  if (!kg) return Fail(kg.error());
  return std::unique_ptr<Aead::Impl>(new AesGcmSiv(std::move(*kg), key.size()));
}

}  // namespace detail
}  // namespace tarvok::lib::crypto
