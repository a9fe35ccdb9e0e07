// LEA and GCM over a block function. LEA is add-rotate-xor only, and GHASH
// runs on the constant-time POLYVAL of gcm_siv.cpp (RFC 8452, Appendix A),
// so nothing here looks up memory or branches by secret data.
#include "lib/crypto/lea.h"

#include <cstring>

#include "lib/crypto/gcm_siv.h"
#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto::detail {
namespace {

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

// Reducing n modulo 32 lets the key schedule pass i + j directly: at i = 31, j = 5 the count 36
// becomes 4. Zero needs its own case because shifting a 32-bit value right by 32 is undefined.
inline uint32_t Rol(uint32_t x, int n) {
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}
inline uint32_t Ror(uint32_t x, int n) { return Rol(x, 32 - (n & 31)); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// in and out must not overlap: out[0] is written before in[0] is read for out[15].
void Reverse16(const uint8_t in[16], uint8_t out[16]) {
  for (int i = 0; i < 16; ++i) out[i] = in[15 - i];
}

// GHASH(H, X...) = ByteReverse(POLYVAL(mulX(ByteReverse(H)), ByteReverse(X)...)).
class Ghash {
 public:
  explicit Ghash(const uint8_t h[16]) {
    uint8_t r[16];
    Reverse16(h, r);
    // mulX_POLYVAL on the little-endian 128-bit value.
    const uint8_t carry = r[15] >> 7;
    // Runs from the top byte down so that r[i - 1] still holds its unshifted value when its high
    // bit moves into r[i].
    for (int i = 15; i > 0; --i) r[i] = uint8_t(r[i] << 1 | r[i - 1] >> 7);
    r[0] = uint8_t(r[0] << 1);
    // A carry of 1 becomes 0xff and 0 stays 0, so the reduction takes no branch on key material.
    // With only r[15] = 0x80 set, the shift clears everything and the two XORs leave r[0] = 0x01
    // and r[15] = 0xc2.
    const uint8_t mask = uint8_t(-carry);
    r[0] ^= 0x01 & mask;
    r[15] ^= 0xc2 & mask;  // x^127 + x^126 + x^121
    pv_.Init(std::span<const uint8_t, 16>(r, 16));
    Cleanse(r, sizeof r);
  }
  // Zero-pads a partial block, as GCM does for AAD and ciphertext.
  void Update(std::span<const uint8_t> data) {
    uint8_t block[16], rev[16];
    // Padding happens per call, so a field may be split over several calls only at multiples of 16
    // bytes. 20 bytes become two blocks, the second ending in 12 zeros; empty data adds no block.
    for (size_t off = 0; off < data.size(); off += 16) {
      const size_t n = std::min<size_t>(16, data.size() - off);
      std::memset(block, 0, 16);
      std::memcpy(block, data.data() + off, n);
      Reverse16(block, rev);
      pv_.Update(std::span<const uint8_t>(rev, 16));
    }
  }
  void Final(uint8_t out[16]) const {
    uint8_t s[16];
    pv_.Final(std::span<uint8_t, 16>(s, 16));
    Reverse16(s, out);
  }

 private:
  Polyval pv_;
};

class Gcm final : public Aead::Impl {
 public:
  explicit Gcm(BlockFunction encrypt) : encrypt_(std::move(encrypt)) {
    const uint8_t zero[16] = {};
    encrypt_(zero, h_);
  }
  ~Gcm() override { Cleanse(h_, sizeof h_); }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    // The tag covers the ciphertext, so encryption comes first. out needs room for pt.size() + 16
    // bytes, with the tag last.
    Ctr(nonce, out, pt.data(), pt.size());
    Tag(nonce, aad, {out, pt.size()}, out + pt.size());
    return {};
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct,
            std::span<const uint8_t> tag, std::span<const uint8_t> aad) override {
    uint8_t want[16];
    Tag(nonce, aad, ct, want);
    // The tag is checked before Ctr writes anything, so out is left untouched on a mismatch.
    if (!ConstantTimeEqual(std::span<const uint8_t>(want, 16), tag)) return false;
    Ctr(nonce, out, ct.data(), ct.size());
    return true;
  }

 private:
  // Data blocks start at counter 2; counter 1 masks the tag.
  void Ctr(std::span<const uint8_t> nonce, uint8_t* out, const uint8_t* in, size_t n) {
    uint8_t counter[16], stream[16];
    std::memcpy(counter, nonce.data(), 12);
    uint32_t c = 2;
    for (size_t off = 0; off < n; off += 16, ++c) {
      // The counter is big-endian in the last four bytes, after the 12-byte nonce. A 17-byte input
      // uses counters 2 and 3 and takes one byte of the second stream block.
      for (int i = 0; i < 4; ++i) counter[12 + i] = uint8_t(c >> (24 - 8 * i));
      encrypt_(counter, stream);
      const size_t len = std::min<size_t>(16, n - off);
      for (size_t i = 0; i < len; ++i) out[off + i] = in[off + i] ^ stream[i];
    }
    Cleanse(stream, sizeof stream);
  }
  void Tag(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
           std::span<const uint8_t> ct, uint8_t tag[16]) {
    Ghash g(h_);
    g.Update(aad);
    g.Update(ct);
    uint8_t lens[16];
    // Lengths are in bits, each a big-endian 64-bit word: 20 bytes of AAD give 160, so lens[7] is
    // 0xa0.
    const uint64_t bits[2] = {uint64_t{aad.size()} * 8, uint64_t{ct.size()} * 8};
    for (int w = 0; w < 2; ++w) {
      for (int i = 0; i < 8; ++i) lens[8 * w + i] = uint8_t(bits[w] >> (56 - 8 * i));
    }
    g.Update(lens);
    uint8_t s[16], j0[16] = {};
    g.Final(s);
    std::memcpy(j0, nonce.data(), 12);
    j0[15] = 1;
    encrypt_(j0, tag);
    for (int i = 0; i < 16; ++i) tag[i] ^= s[i];
  }

  BlockFunction encrypt_;
  uint8_t h_[16];
};

}  // namespace

Lea::Lea(std::span<const uint8_t> key) {
  uint32_t t[8] = {};
  const size_t words = key.size() / 4;
  for (size_t i = 0; i < words; ++i) t[i] = Le32(key.data() + 4 * i);
  static constexpr int kShift[6] = {1, 3, 6, 11, 13, 17};
  if (words == 4) {
    rounds_ = 24;
    for (int i = 0; i < 24; ++i) {
      for (int j = 0; j < 4; ++j) t[j] = Rol(t[j] + Rol(kDelta[i % 4], i + j), kShift[j]);
      // Repeating t[1] fills the six-word layout, so Encrypt runs the same round for every key
      // size.
      const uint32_t rk[6] = {t[0], t[1], t[2], t[1], t[3], t[1]};
      std::memcpy(rk_[i], rk, sizeof rk);
    }
  } else if (words == 6) {
    rounds_ = 28;
    for (int i = 0; i < 28; ++i) {
      for (int j = 0; j < 6; ++j) t[j] = Rol(t[j] + Rol(kDelta[i % 6], i + j), kShift[j]);
      std::memcpy(rk_[i], t, 6 * sizeof(uint32_t));
    }
  } else {
    rounds_ = 32;
    for (int i = 0; i < 32; ++i) {
      for (int j = 0; j < 6; ++j) {
        // Six of the eight words are updated per round, in a window that wraps: round 0 takes
        // words 0 to 5, round 1 takes 6, 7, 0, 1, 2, 3, and round 4 starts at word 0 again.
        uint32_t& w = t[(6 * i + j) % 8];
        w = Rol(w + Rol(kDelta[i % 8], i + j), kShift[j]);
        rk_[i][j] = w;
      }
    }
  }
  Cleanse(t, sizeof t);
}

Lea::~Lea() { Cleanse(rk_, sizeof rk_); }

void Lea::Encrypt(const uint8_t in[16], uint8_t out[16]) const {
  uint32_t x0 = Le32(in), x1 = Le32(in + 4), x2 = Le32(in + 8), x3 = Le32(in + 12);
  for (int i = 0; i < rounds_; ++i) {
    const uint32_t* rk = rk_[i];
    const uint32_t n0 = Rol((x0 ^ rk[0]) + (x1 ^ rk[1]), 9);
    const uint32_t n1 = Ror((x1 ^ rk[2]) + (x2 ^ rk[3]), 5);
    const uint32_t n2 = Ror((x2 ^ rk[4]) + (x3 ^ rk[5]), 3);
    // x3 must take the old x0 before x0 is overwritten; n0 to n2 were all computed from the
    // previous state.
    x3 = x0;
    x0 = n0;
    x1 = n1;
    x2 = n2;
  }
  PutLe32(out, x0);
  PutLe32(out + 4, x1);
  PutLe32(out + 8, x2);
  PutLe32(out + 12, x3);
}

std::unique_ptr<Aead::Impl> NewGcm(BlockFunction encrypt) {
  return std::make_unique<Gcm>(std::move(encrypt));
}

std::unique_ptr<Aead::Impl> NewLeaGcm(std::span<const uint8_t> key) {
  // std::function needs a copyable callable. Sharing one Lea keeps a single copy of the round
  // keys, wiped by its destructor when the last holder goes.
  auto lea = std::make_shared<const Lea>(key);
  return NewGcm([lea](const uint8_t in[16], uint8_t out[16]) { lea->Encrypt(in, out); });
}

}  // namespace tarvok::lib::crypto::detail
