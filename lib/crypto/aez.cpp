// AEZ v5. Blocks are 16-byte strings; the GF(2^128) doubling reads them as
// big-endian numbers. E_K^{j,i}(X) is AES4 (rounds keyed J, I, L, 0) of
// X ^ (jJ ^ 2^ceil(i/8) I ^ (i mod 8) L) for j >= 0, and AES10 (rounds
// keyed I, J, L, I, J, L, I, J, L, I) of X ^ iL for j = -1; every round is
// the full AES round, MixColumns included. Messages of 32 bytes or more go
// through AEZ-core (two passes over pairs of blocks), shorter ones through
// AEZ-tiny (a Feistel network on bit halves).
#include "lib/crypto/aez.h"

#include <immintrin.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "lib/crypto/aead.h"
#include "lib/crypto/aead_impl.h"
#include "lib/crypto/aes_round.h"
#include "lib/crypto/hash.h"

// The AES-NI engine is chosen at run time (see Aez::Aez); the portable one
// never executes an AES instruction, so compiling the whole file for the
// extension is safe on processors without it.
#pragma GCC push_options
#pragma GCC target("aes")

namespace tarvok::lib::crypto {

struct Aez::Keys {
  alignas(16) uint8_t i[16];
  alignas(16) uint8_t j[16];
  alignas(16) uint8_t l[16];
  alignas(16) uint8_t i2[16];        // 2I
  alignas(16) uint8_t j2[16];        // 2J
  alignas(16) uint8_t l_mul[8][16];  // kL for k = 0..7
  // E^{3,1}([128]_128): the hash term of a 16-byte tau, the same for every
  // message of the AEAD.
  alignas(16) uint8_t tau16[16];

  ~Keys() { sodium_memzero(this, sizeof *this); }
};

namespace {

using V = __m128i;

inline V Ld(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void St(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline V Xr(V a, V b) { return _mm_xor_si128(a, b); }

// Doubling in GF(2^128) with the polynomial x^128 + x^7 + x^2 + x + 1, on
// the big-endian reading of the block; no branch on the bits.
void Double(uint8_t b[16]) {
  const uint8_t carry = b[0] >> 7;
  for (int k = 0; k < 15; ++k) b[k] = uint8_t((b[k] << 1) | (b[k + 1] >> 7));
  b[15] = uint8_t((b[15] << 1) ^ (0x87 & -carry));
}

// out = k * x for a public integer k.
void MulInt(uint64_t k, const uint8_t x[16], uint8_t out[16]) {
  uint8_t pow[16];
  std::memcpy(pow, x, 16);
  std::memset(out, 0, 16);
  for (; k != 0; k >>= 1) {
    if (k & 1) {
      for (int n = 0; n < 16; ++n) out[n] ^= pow[n];
    }
    Double(pow);
  }
  sodium_memzero(pow, sizeof pow);
}

// The first r (< 16) bytes of p followed by 10*.
V Pad(const uint8_t* p, size_t r) {
  alignas(16) uint8_t b[16] = {};
  if (r > 0) std::memcpy(b, p, r);
  b[r] = 0x80;
  return Ld(b);
}

struct NiRound {
  static V Apply(V s, V k) { return _mm_aesenc_si128(s, k); }
};
struct PortableRound {
  static V Apply(V s, V k) {
    detail::Block a, b;
    St(a.b, s);
    St(b.b, k);
    return Ld(detail::AesRoundPortable(a, b).b);
  }
};

template <class R>
class Engine {
 public:
  explicit Engine(const Aez::Keys& k) : k_(k), i_(Ld(k.i)), j_(Ld(k.j)), l_(Ld(k.l)) {}

  V Aes4(V x) const {
    x = R::Apply(x, j_);
    x = R::Apply(x, i_);
    x = R::Apply(x, l_);
    return R::Apply(x, _mm_setzero_si128());
  }
  V Aes10(V x) const {
    for (int r = 0; r < 3; ++r) {
      x = R::Apply(x, i_);
      x = R::Apply(x, j_);
      x = R::Apply(x, l_);
    }
    return R::Apply(x, i_);
  }

  // E^{0,i} and E^{-1,i} for i < 8, the only ones the modes use besides
  // the block-indexed tweaks of the passes.
  V E0(unsigned i, V x) const { return Aes4(Xr(x, i == 0 ? i_ : Xr(Ld(k_.i2), Ld(k_.l_mul[i])))); }
  V Em1(unsigned i, V x) const { return Aes10(Xr(x, Ld(k_.l_mul[i]))); }

  V E(int j, uint64_t i, V x) const {
    alignas(16) uint8_t d[16];
    if (j < 0) {
      MulInt(i, k_.l, d);
      const V delta = Ld(d);
      sodium_memzero(d, sizeof d);
      return Aes10(Xr(x, delta));
    }
    alignas(16) uint8_t ii[16];
    std::memcpy(ii, k_.i, 16);
    for (uint64_t n = 0; n < (i + 7) / 8; ++n) Double(ii);
    MulInt(uint64_t(j), k_.j, d);
    const V delta = Xr(Xr(Ld(d), Ld(ii)), Ld(k_.l_mul[i % 8]));
    sodium_memzero(ii, sizeof ii);
    sodium_memzero(d, sizeof d);
    return Aes4(Xr(x, delta));
  }

  // The terms of the string s at position j of the hash vector.
  V HashString(uint64_t j, std::span<const uint8_t> s) const {
    alignas(16) uint8_t jj[16], ii[16];
    MulInt(j, k_.j, jj);
    std::memcpy(ii, k_.i2, 16);
    const V jv = Ld(jj);
    V acc = _mm_setzero_si128();
    const uint8_t* p = s.data();
    size_t left = s.size();
    V base = Xr(jv, Ld(ii));
    for (uint64_t b = 1; left >= 16; ++b, p += 16, left -= 16) {
      if (b > 8 && b % 8 == 1) {
        Double(ii);
        base = Xr(jv, Ld(ii));
      }
      acc = Xr(acc, Aes4(Xr(Ld(p), Xr(base, Ld(k_.l_mul[b % 8])))));
    }
    // A partial last block, or the empty string, is padded and keyed with
    // i = 0.
    if (left > 0 || s.empty()) acc = Xr(acc, Aes4(Xr(Pad(p, left), Xr(jv, i_))));
    sodium_memzero(jj, sizeof jj);
    sodium_memzero(ii, sizeof ii);
    return acc;
  }

  V Hash(std::span<const std::span<const uint8_t>> vector) const {
    V acc = _mm_setzero_si128();
    for (size_t n = 0; n < vector.size(); ++n) acc = Xr(acc, HashString(3 + n, vector[n]));
    return acc;
  }

  void Prf(V delta, uint8_t* out, size_t n) const {
    alignas(16) uint8_t ctr[16] = {}, block[16];
    for (uint64_t c = 0; n > 0; ++c) {
      for (int k = 0; k < 8; ++k) ctr[15 - k] = uint8_t(c >> (8 * k));
      St(block, Em1(3, Xr(delta, Ld(ctr))));
      const size_t take = n < 16 ? n : 16;
      std::memcpy(out, block, take);
      out += take;
      n -= take;
    }
    sodium_memzero(block, sizeof block);
  }

  // AEZ-core over len >= 32 bytes: the first len - 16 bytes at in (out),
  // the last block at in_y (out_y). in and out may be the same buffer, and
  // so may in_y and out_y. decipher swaps the tweaks 1 and 2 of the
  // x and y blocks, which is all that tells the inverse apart.
  void Core(const uint8_t* in, const uint8_t* in_y, uint8_t* out, uint8_t* out_y, size_t len, V delta,
            bool decipher) const {
    const unsigned a = decipher ? 2 : 1, b = decipher ? 1 : 2;
    const size_t d = len % 32, pairs = (len - 32 - d) / 32;
    const uint8_t* tail = in + 32 * pairs;
    alignas(16) uint8_t uv[32];
    std::memcpy(uv, tail, d);
    const V mx = Ld(tail + d), my = Ld(in_y);
    const V j2 = Ld(k_.j2), j_j2 = Xr(j_, j2);

    // Pass 1: W_i = M_i ^ E^{1,i}(M'_i), X_i = M'_i ^ E^{0,0}(W_i); both
    // stay in out until pass 2.
    alignas(16) uint8_t ii[16];
    std::memcpy(ii, k_.i2, 16);
    V x = _mm_setzero_si128();
    V base1 = Xr(j_, Ld(ii));
    for (size_t n = 1; n <= pairs; ++n) {
      if (n > 8 && n % 8 == 1) {
        Double(ii);
        base1 = Xr(j_, Ld(ii));
      }
      const uint8_t* src = in + 32 * (n - 1);
      uint8_t* dst = out + 32 * (n - 1);
      const V d1 = Xr(base1, Ld(k_.l_mul[n % 8]));
      const V m = Ld(src), m2 = Ld(src + 16);
      const V w = Xr(m, Aes4(Xr(m2, d1)));
      const V xi = Xr(m2, Aes4(Xr(w, i_)));
      St(dst, w);
      St(dst + 16, xi);
      x = Xr(x, xi);
    }
    if (d > 0 && d < 16) {
      x = Xr(x, E0(4, Pad(uv, d)));
    } else if (d >= 16) {
      x = Xr(x, Xr(E0(4, Ld(uv)), E0(5, Pad(uv + 16, d - 16))));
    }
    const V sx = Xr(Xr(mx, delta), Xr(x, E0(a, my)));
    const V sy = Xr(my, Em1(a, sx));
    const V s = Xr(sx, sy);

    // Pass 2, with S' = E^{2,i}(S) per pair.
    std::memcpy(ii, k_.i2, 16);
    base1 = Xr(j_, Ld(ii));
    V y = _mm_setzero_si128();
    for (size_t n = 1; n <= pairs; ++n) {
      if (n > 8 && n % 8 == 1) {
        Double(ii);
        base1 = Xr(j_, Ld(ii));
      }
      uint8_t* p = out + 32 * (n - 1);
      const V d1 = Xr(base1, Ld(k_.l_mul[n % 8]));
      const V s2 = Aes4(Xr(s, Xr(d1, j_j2)));
      const V yi = Xr(Ld(p), s2), zi = Xr(Ld(p + 16), s2);
      const V c2 = Xr(yi, Aes4(Xr(zi, i_)));
      const V c = Xr(zi, Aes4(Xr(c2, d1)));
      St(p, c);
      St(p + 16, c2);
      y = Xr(y, yi);
    }
    alignas(16) uint8_t cuv[32] = {};
    if (d > 0) {
      St(cuv, Xr(Ld(uv), Em1(4, s)));
      if (d < 16) {
        std::memset(cuv + d, 0, 16 - d);
        y = Xr(y, E0(4, Pad(cuv, d)));
      } else {
        St(cuv + 16, Xr(Ld(uv + 16), Em1(5, s)));
        y = Xr(y, Xr(E0(4, Ld(cuv)), E0(5, Pad(cuv + 16, d - 16))));
      }
    }
    const V cy = Xr(sx, Em1(b, sy));
    const V cx = Xr(Xr(sy, delta), Xr(y, E0(b, cy)));
    uint8_t* out_tail = out + 32 * pairs;
    std::memcpy(out_tail, cuv, d);
    St(out_tail + d, cx);
    St(out_y, cy);
    sodium_memzero(uv, sizeof uv);
    sodium_memzero(cuv, sizeof cuv);
    sodium_memzero(ii, sizeof ii);
  }

  // AEZ-tiny over 1 <= len < 32 bytes, in place. The halves are n = 4 len
  // bits each, kept left-aligned in blocks.
  void Tiny(uint8_t* buf, size_t len, V delta, bool decipher) const {
    const size_t n = 4 * len;
    const size_t full = n / 8;
    const bool odd = n % 8 != 0;
    const unsigned rounds = len == 1 ? 24 : len == 2 ? 16 : len < 16 ? 10 : 8;
    const V key = Xr(Ld(k_.i2), Ld(k_.l_mul[len >= 16 ? 6 : 7]));

    alignas(16) uint8_t mask[16] = {};
    std::memset(mask, 0xff, full);
    if (odd) mask[full] = 0xf0;
    const V maskv = Ld(mask);
    alignas(16) uint8_t pad_bit[16] = {};
    pad_bit[full] = odd ? 0x08 : 0x80;
    const V padv = Ld(pad_bit);

    if (decipher && len < 16) FixFirstBit(buf, len, delta);

    alignas(16) uint8_t lb[16] = {}, rb[16] = {};
    std::memcpy(lb, buf, full + odd);
    if (odd) {
      lb[full] &= 0xf0;
      for (size_t k = 0; k <= full; ++k) {
        rb[k] = uint8_t((buf[full + k] << 4) | (full + k + 1 < len ? buf[full + k + 1] >> 4 : 0));
      }
    } else {
      std::memcpy(rb, buf + full, full);
    }
    V l = Ld(lb), r = Ld(rb);
    alignas(16) uint8_t ctr[16] = {};
    for (unsigned k = 0; k < rounds; ++k) {
      const unsigned round = decipher ? rounds - 1 - k : k;
      ctr[15] = uint8_t(round);
      const V f = Aes4(Xr(Xr(delta, Xr(r, padv)), Xr(Ld(ctr), key)));
      const V next = Xr(l, _mm_and_si128(f, maskv));
      l = r;
      r = next;
    }
    // The result is R || L.
    St(rb, r);
    St(lb, l);
    if (odd) {
      std::memcpy(buf, rb, full);
      buf[full] = uint8_t((rb[full] & 0xf0) | (lb[0] >> 4));
      for (size_t k = 1; k <= full; ++k) buf[full + k] = uint8_t((lb[k - 1] << 4) | (lb[k] >> 4));
    } else {
      std::memcpy(buf, rb, full);
      std::memcpy(buf + full, lb, full);
    }
    if (!decipher && len < 16) FixFirstBit(buf, len, delta);
    sodium_memzero(lb, sizeof lb);
    sodium_memzero(rb, sizeof rb);
  }

  // Messages under 16 bytes have their first bit masked by E^{0,3} of the
  // rest (with that bit set), an involution.
  void FixFirstBit(uint8_t* buf, size_t len, V delta) const {
    alignas(16) uint8_t b[16] = {};
    std::memcpy(b, buf, len);
    b[0] |= 0x80;
    St(b, E0(3, Xr(delta, Ld(b))));
    buf[0] ^= b[0] & 0x80;
    sodium_memzero(b, sizeof b);
  }

  // Enciphers or deciphers len >= 1 bytes in place.
  void Encipher(uint8_t* buf, size_t len, V delta, bool decipher) const {
    if (len < 32) {
      Tiny(buf, len, delta, decipher);
    } else {
      Core(buf, buf + len - 16, buf, buf + len - 16, len, delta, decipher);
    }
  }

  const Aez::Keys& k_;
  const V i_, j_, l_;
};

template <class F>
auto WithEngine(bool accelerated, const Aez::Keys& k, F f) {
  if (accelerated) return f(Engine<NiRound>(k));
  return f(Engine<PortableRound>(k));
}

void TauBlock(size_t tau, uint8_t out[16]) {
  std::memset(out, 0, 16);
  const uint64_t bits = uint64_t(tau) * 8;
  for (int k = 0; k < 8; ++k) out[15 - k] = uint8_t(bits >> (8 * k));
}

// I, J and L from the extracted key, the multiples the modes use, and the
// hash term of tau = 16.
void SetUpKeys(std::span<const uint8_t> key, bool accelerated, Aez::Keys& ks) {
  std::array<uint8_t, 48> k = Aez::Extract(key);
  std::memcpy(ks.i, k.data(), 16);
  std::memcpy(ks.j, k.data() + 16, 16);
  std::memcpy(ks.l, k.data() + 32, 16);
  sodium_memzero(k.data(), k.size());
  std::memcpy(ks.i2, ks.i, 16);
  Double(ks.i2);
  std::memcpy(ks.j2, ks.j, 16);
  Double(ks.j2);
  for (unsigned n = 0; n < 8; ++n) MulInt(n, ks.l, ks.l_mul[n]);
  uint8_t tau_block[16];
  TauBlock(16, tau_block);
  St(ks.tau16, WithEngine(accelerated, ks, [&](const auto& e) { return e.E(3, 1, Ld(tau_block)); }));
}

}  // namespace

std::array<uint8_t, 48> Aez::Extract(std::span<const uint8_t> key) {
  std::array<uint8_t, 48> out;
  if (key.size() == 48) {
    std::memcpy(out.data(), key.data(), 48);
  } else {
    Blake2b(key, out);
  }
  return out;
}

Aez::Aez(std::span<const uint8_t> key) : Aez(key, detail::AesRoundAccelerated()) {}

Aez::Aez(std::span<const uint8_t> key, bool accelerated)
    : keys_(std::make_unique<Keys>()), accelerated_(accelerated) {
  SetUpKeys(key, accelerated_, *keys_);
}

std::unique_ptr<Aez> Aez::NewPortable(std::span<const uint8_t> key) {
  return std::unique_ptr<Aez>(new Aez(key, false));
}

Aez::~Aez() = default;

std::array<uint8_t, 16> Aez::E(int j, uint64_t i, std::span<const uint8_t, 16> x) const {
  std::array<uint8_t, 16> out;
  St(out.data(), WithEngine(accelerated_, *keys_, [&](const auto& e) { return e.E(j, i, Ld(x.data())); }));
  return out;
}

std::array<uint8_t, 16> Aez::Hash(std::span<const std::span<const uint8_t>> vector) const {
  std::array<uint8_t, 16> out;
  St(out.data(), WithEngine(accelerated_, *keys_, [&](const auto& e) { return e.Hash(vector); }));
  return out;
}

void Aez::Prf(std::span<const uint8_t, 16> delta, std::span<uint8_t> out) const {
  WithEngine(accelerated_, *keys_, [&](const auto& e) { e.Prf(Ld(delta.data()), out.data(), out.size()); });
}

namespace {

// Delta of the vector ([tau]_128, nonce, ad...).
template <class E>
V MessageDelta(const E& e, size_t tau, std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> ad) {
  uint8_t tau_block[16];
  TauBlock(tau, tau_block);
  V acc = Xr(e.HashString(3, tau_block), e.HashString(4, nonce));
  for (size_t n = 0; n < ad.size(); ++n) acc = Xr(acc, e.HashString(5 + n, ad[n]));
  return acc;
}

}  // namespace

std::vector<uint8_t> Aez::Encrypt(std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> ad,
                                  size_t tau, std::span<const uint8_t> message) const {
  std::vector<uint8_t> out(message.size() + tau, 0);
  std::copy(message.begin(), message.end(), out.begin());
  WithEngine(accelerated_, *keys_, [&](const auto& e) {
    const V delta = MessageDelta(e, tau, nonce, ad);
    if (message.empty()) {
      e.Prf(delta, out.data(), tau);
    } else {
      e.Encipher(out.data(), out.size(), delta, false);
    }
  });
  return out;
}

Result<std::vector<uint8_t>> Aez::Decrypt(std::span<const uint8_t> nonce,
                                          std::span<const std::span<const uint8_t>> ad, size_t tau,
                                          std::span<const uint8_t> ciphertext) const {
  if (ciphertext.size() < tau) return Fail(ErrAuthenticationFailed());
  std::vector<uint8_t> x(ciphertext.begin(), ciphertext.end());
  const bool ok = WithEngine(accelerated_, *keys_, [&](const auto& e) {
    const V delta = MessageDelta(e, tau, nonce, ad);
    if (x.size() == tau) {
      std::vector<uint8_t> want(tau);
      e.Prf(delta, want.data(), tau);
      return tau == 0 || sodium_memcmp(want.data(), x.data(), tau) == 0;
    }
    e.Encipher(x.data(), x.size(), delta, true);
    return tau == 0 || sodium_is_zero(x.data() + x.size() - tau, tau) == 1;
  });
  if (!ok) {
    Cleanse(x);
    return Fail(ErrAuthenticationFailed());
  }
  x.resize(x.size() - tau);
  return x;
}

namespace detail {
namespace {

// aez-384 as an AEAD. No other program we can test against speaks it, so
// the parameters are the usual AEAD wrapping of AEZ: the 48-byte key as is,
// the 12-byte nonce as the cipher's nonce string, the additional data as
// the one AD string (present even when empty) and tau = 16 bytes.
class Aez384 final : public Aead::Impl {
 public:
  explicit Aez384(std::span<const uint8_t> key) : accelerated_(AesRoundAccelerated()) {
    SetUpKeys(key, accelerated_, keys_);
  }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    WithEngine(accelerated_, keys_, [&](const auto& e) {
      const V delta = Delta(e, nonce, aad);
      if (pt.empty()) {
        e.Prf(delta, out, 16);
        return;
      }
      const size_t len = pt.size() + 16;
      if (len < 32) {
        alignas(16) uint8_t buf[32] = {};
        std::memcpy(buf, pt.data(), pt.size());
        e.Tiny(buf, len, delta, false);
        std::memcpy(out, buf, len);
        sodium_memzero(buf, sizeof buf);
        return;
      }
      // M || 0^128: the zero block is the last block, read apart so that
      // the plaintext need not be copied.
      alignas(16) static constexpr uint8_t kZero[16] = {};
      e.Core(pt.data(), kZero, out, out + pt.size(), len, delta, false);
    });
    return {};
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct,
            std::span<const uint8_t> tag, std::span<const uint8_t> aad) override {
    return WithEngine(accelerated_, keys_, [&](const auto& e) {
      const V delta = Delta(e, nonce, aad);
      if (ct.empty()) {
        alignas(16) uint8_t want[16];
        e.Prf(delta, want, 16);
        return crypto_verify_16(want, tag.data()) == 0;
      }
      const size_t len = ct.size() + 16;
      if (len < 32) {
        alignas(16) uint8_t buf[32];
        std::memcpy(buf, ct.data(), ct.size());
        std::memcpy(buf + ct.size(), tag.data(), 16);
        e.Tiny(buf, len, delta, true);
        const bool ok = sodium_is_zero(buf + ct.size(), 16) == 1;
        std::memcpy(out, buf, ct.size());
        sodium_memzero(buf, sizeof buf);
        return ok;
      }
      // The deciphered last block is the 16 bytes that must be zero; it
      // never reaches out, which holds only the message.
      alignas(16) uint8_t z[16];
      e.Core(ct.data(), tag.data(), out, z, len, delta, true);
      const bool ok = sodium_is_zero(z, 16) == 1;
      sodium_memzero(z, sizeof z);
      return ok;
    });
  }

 private:
  template <class E>
  V Delta(const E& e, std::span<const uint8_t> nonce, std::span<const uint8_t> aad) const {
    return Xr(Ld(keys_.tau16), Xr(e.HashString(4, nonce), e.HashString(5, aad)));
  }

  bool accelerated_;
  Aez::Keys keys_;
};

}  // namespace

std::unique_ptr<Aead::Impl> NewAez384(std::span<const uint8_t> key) { return std::make_unique<Aez384>(key); }

}  // namespace detail
}  // namespace tarvok::lib::crypto

#pragma GCC pop_options
