/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation over OpenSSL's SHA-3 and
 * SHAKE. An inner encryption layer (PkeKeyGen, PkeEncrypt, PkeDecrypt) works on polynomials mod
 * 3329, multiplies them in the NTT domain and packs them with Encode and Decode. The public
 * methods wrap that layer with hashing, so that decapsulation can encrypt again and compare.
 * Randomness enters in KeyGen and Encaps alone; the internal forms are deterministic, which the
 * comparison depends on. Calls share no state beyond the fetched digest handles and the
 * compile-time tables.
 */
#include "lib/crypto/mlkem.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {
namespace {

constexpr int kK = 3;
constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
// Bits kept per coefficient in the two ciphertext parts: 3 * 32 * 10 + 32 * 4 = 1088 bytes, which
// must equal kCiphertextSize.
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // ByteEncode12 of one polynomial

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

// ---- SHA-3 through OpenSSL

const EVP_MD* Sha3Md(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw std::runtime_error(fmt::format("OpenSSL {} unavailable", name));
  return md;
}

// Each handle is fetched on first use and kept for the process. If the fetch throws, the static
// stays uninitialised and the next call tries again.
const EVP_MD* Shake128() { static const EVP_MD* md = Sha3Md("SHAKE128"); return md; }
const EVP_MD* Shake256() { static const EVP_MD* md = Sha3Md("SHAKE256"); return md; }
const EVP_MD* Sha3_256() { static const EVP_MD* md = Sha3Md("SHA3-256"); return md; }
const EVP_MD* Sha3_512() { static const EVP_MD* md = Sha3Md("SHA3-512"); return md; }

// Hashes the parts as one concatenated string with no separators, so callers must keep the split
// unambiguous through fixed part lengths.
void Sha3(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out, size_t out_len,
          bool xof) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx.get(), out, out_len) == 1;
  } else {
    unsigned int n = 0;
    // A fixed-length digest writes its own size whatever out_len says, so a mismatch is treated as
    // a failure.
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 && n == out_len;
  }
  // Only a broken provider or memory exhaustion gets here.
  if (!ok) throw std::runtime_error(detail::OpenSslError("SHA-3").Message());
}

// G: SHA3-512 split into two 32-byte halves.
void G(std::initializer_list<std::span<const uint8_t>> parts, uint8_t out[64]) {
  Sha3(Sha3_512(), parts, out, 64, false);
}
void H(std::span<const uint8_t> in, uint8_t out[32]) { Sha3(Sha3_256(), {in}, out, 32, false); }

// ---- arithmetic mod q. Division by the constant q compiles to a
// multiplication, so none of these branches or divides on data.

inline uint16_t Reduce(uint32_t x) { return static_cast<uint16_t>(x % kQ); }
inline uint16_t Add(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + b); }
// Adding q first keeps the unsigned difference from wrapping: Sub(3, 5) is 3327, the residue of
// -2.
inline uint16_t Sub(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + kQ - b); }
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

constexpr uint16_t PowMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * base % kQ;
  return static_cast<uint16_t>(r);
}

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96; the tables below are stored in
// the order the butterflies consume them.
constexpr uint8_t BitRev7(uint8_t x) {
  uint8_t r = 0;
  for (int i = 0; i < 7; ++i) r |= static_cast<uint8_t>(((x >> i) & 1) << (6 - i));
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for zeta = 17.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = PowMod(17, BitRev7(static_cast<uint8_t>(i)));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = PowMod(17, 2u * BitRev7(static_cast<uint8_t>(i)) + 1);
  return g;
}();

// Transforms in place and stops at len 2, because q has 256th roots of unity but no 512th: the
// result is 128 residues of degree one, not 256 values. The seven layers use kZetas[1] to
// kZetas[127] in order.
void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

// Undoes the layers of Ntt in reverse, walking the same table backwards. The subtraction is upper
// minus lower, since the table entry met here is the negated inverse of the one needed; swapping
// the operands would flip signs.
void InverseNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubles the values, hence the factor 128; 128 * 3303 = 422784 = 127 *
  // 3329 + 1.
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain.
void MulAddNtt(Poly& acc, const Poly& f, const Poly& g) {
  // Each coefficient pair is multiplied modulo X^2 - kGammas[i]. The inner Reduce is needed: three
  // factors near 3328 would overflow 32 bits, while a sum of two products stays near 22 million.
  for (int i = 0; i < 128; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint32_t c0 = a0 * b0 + Reduce(a1 * b1) * uint32_t{kGammas[i]};
    uint32_t c1 = a0 * b1 + a1 * b0;
    acc[2 * i] = Add(acc[2 * i], Reduce(c0));
    acc[2 * i + 1] = Add(acc[2 * i + 1], Reduce(c1));
  }
}

// ---- sampling

// SampleNTT(rho || j || i). The matrix is public, so rejection sampling may
// take data-dependent time. OpenSSL 3.0 can squeeze a XOF only once, so a
// longer output is asked for afresh in the rare case 840 bytes do not do.
void SampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& a) {
  // The column index is hashed before the row index; swapping them would yield the transposed
  // matrix and incompatible keys.
  const uint8_t idx[2] = {j, i};
  // 840 bytes are five SHAKE128 blocks and give 560 candidates, of which about 81% pass. A longer
  // request repeats the same prefix, so starting over at n = 0 gives the same coefficients as
  // continuing would.
  for (size_t len = 840;; len *= 2) {
    std::vector<uint8_t> buf(len);
    Sha3(Shake128(), {rho, idx}, buf.data(), buf.size(), true);
    int n = 0;
    for (size_t p = 0; p + 3 <= buf.size() && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates: ab cd ef gives 0xdab and 0xefc, both rejected here
      // as not below 3329.
      uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      // d1 may just have filled the last slot, so n is tested again.
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return;
  }
}

void ExpandMatrix(std::span<const uint8_t, 32> rho, std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
  }
}

// SamplePolyCBD_eta(PRF_eta(seed, n)) for eta = 2.
void SampleCbd2(std::span<const uint8_t, 32> seed, uint8_t n, Poly& f) {
  static_assert(kEta1 == 2 && kEta2 == 2);
  uint8_t buf[64 * 2];
  Sha3(Shake256(), {seed, std::span<const uint8_t>(&n, 1)}, buf, sizeof buf, true);
  for (int i = 0; i < kN; ++i) {
    // Coefficient i takes bits 4i .. 4i+3.
    uint8_t nib = static_cast<uint8_t>((buf[i / 2] >> (4 * (i & 1))) & 0x0f);
    // The difference of two 2-bit sums lies in -2 to 2. Nibble 1101 gives x = 1 and y = 2, stored
    // as 3328 for -1.
    uint16_t x = static_cast<uint16_t>((nib & 1) + ((nib >> 1) & 1));
    uint16_t y = static_cast<uint16_t>(((nib >> 2) & 1) + ((nib >> 3) & 1));
    f[i] = Sub(x, y);
  }
  Cleanse(buf, sizeof buf);
}

// ---- encoding

// ByteEncode_d for d < 12 and for d = 12.
void Encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d; for d = 12 the values are returned unreduced (the modulus
// check needs to see them) and reduced by the caller.
void Decode(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  size_t p = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{in[p++]} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// Rounds x * 2^d / q to the nearest integer. The mask wraps the top of the range back to 0: for d
// = 1, 833 to 2496 give 1, while 2497 rounds to 2 and becomes 0.
inline uint16_t Compress(uint16_t x, int d) {
  return static_cast<uint16_t>((((uint32_t{x} << d) + kQ / 2) / kQ) & ((1u << d) - 1));
}
inline uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// ---- K-PKE

void PkeKeyGen(std::span<const uint8_t, 32> d, uint8_t* ek, uint8_t* dk_pke) {
  uint8_t g[64];
  // The byte kK is hashed after the seed, so the same d under another parameter set would give
  // unrelated keys.
  const uint8_t k = kK;
  G({d, std::span<const uint8_t>(&k, 1)}, g);
  std::span<const uint8_t, 32> rho(g, 32), sigma(g + 32, 32);
  std::array<Vec, kK> a;
  ExpandMatrix(rho, a);
  Vec s, e;
  uint8_t n = 0;
  // The counter runs on from s (0 to 2) into e (3 to 5), so no two polynomials share a noise
  // stream.
  for (auto& p : s) SampleCbd2(sigma, n++, p);
  for (auto& p : e) SampleCbd2(sigma, n++, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MulAddNtt(t, a[i][j], s[j]);
    Encode(t, 12, ek + i * kPolyBytes);
    Encode(s[i], 12, dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kK * kPolyBytes, rho.data(), 32);
  Cleanse(s.data(), sizeof s);
  Cleanse(e.data(), sizeof e);
  // rho and sigma are views into g, so it is wiped after rho has been copied into ek.
  Cleanse(g, sizeof g);
}

// ek has passed the modulus check.
void PkeEncrypt(const uint8_t* ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r, uint8_t* ct) {
  Vec t;
  for (int i = 0; i < kK; ++i) Decode(ek + i * kPolyBytes, 12, t[i]);
  std::span<const uint8_t, 32> rho(ek + kK * kPolyBytes, 32);
  std::array<Vec, kK> a;
  ExpandMatrix(rho, a);
  Vec y, e1;
  Poly e2;
  // Counters 0 to 2 go to y, 3 to 5 to e1 and 6 to e2. With r fixed the ciphertext is fixed too,
  // as DecapsInternal requires.
  uint8_t n = 0;
  for (auto& p : y) SampleCbd2(r, n++, p);
  for (auto& p : e1) SampleCbd2(r, n++, p);
  SampleCbd2(r, n, e2);
  for (auto& p : y) Ntt(p);
  uint8_t* c1 = ct;
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    // Indexing a[j][i] applies the transpose of the matrix used in PkeKeyGen. e1 is added after
    // the inverse transform, since it never enters the NTT domain.
    for (int j = 0; j < kK; ++j) MulAddNtt(u, a[j][i], y[j]);
    InverseNtt(u);
    for (int c = 0; c < kN; ++c) u[c] = Compress(Add(u[c], e1[i][c]), kDu);
    Encode(u, kDu, c1 + i * 32 * kDu);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MulAddNtt(v, t[j], y[j]);
  InverseNtt(v);
  Poly mu;
  // Each message bit becomes one coefficient, 0 or 1665 after Decompress, far enough apart to
  // survive the noise.
  Decode(m.data(), 1, mu);
  for (int c = 0; c < kN; ++c) v[c] = Compress(Add(Add(v[c], e2[c]), Decompress(mu[c], 1)), kDv);
  Encode(v, kDv, ct + kK * 32 * kDu);
  Cleanse(y.data(), sizeof y);
  Cleanse(e1.data(), sizeof e1);
  Cleanse(e2.data(), sizeof e2);
  Cleanse(mu.data(), sizeof mu);
}

// Computes v - s*u, which leaves the message plus small noise, then rounds each coefficient to a
// bit: 1600 gives 1 and 300 gives 0.
void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* ct, uint8_t m[32]) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u, s;
    Decode(ct + i * 32 * kDu, kDu, u);
    for (auto& c : u) c = Decompress(c, kDu);
    Ntt(u);
    Decode(dk_pke + i * kPolyBytes, 12, s);
    // Twelve stored bits can hold up to 4095, so the values are brought below q before
    // multiplying.
    for (auto& c : s) c = Reduce(c);
    MulAddNtt(w, s, u);
    Cleanse(s.data(), sizeof s);
  }
  InverseNtt(w);
  Poly v;
  Decode(ct + kK * 32 * kDu, kDv, v);
  for (int c = 0; c < kN; ++c) w[c] = Compress(Sub(Decompress(v[c], kDv), w[c]), 1);
  Encode(w, 1, m);
  Cleanse(w.data(), sizeof w);
}

bool ModulusCheck(const uint8_t* ek) {
  for (int i = 0; i < kK; ++i) {
    Poly t;
    Decode(ek + i * kPolyBytes, 12, t);
    for (uint16_t c : t) {
      // Returning early is fine for timing, as ek is public.
      if (c >= kQ) return false;
    }
  }
  return true;
}

}  // namespace

// The layout sizes add up to 1152 + 1184 + 32 + 32 = 2400. Storing ek and its hash spares
// decapsulation from deriving them.
void MlKem768::KeyGenInternal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                              std::span<uint8_t, kEncapsulationKeySize> ek,
                              std::span<uint8_t, kDecapsulationKeySize> dk) {
  PkeKeyGen(d, ek.data(), dk.data());
  // dk = dk_pke || ek || H(ek) || z
  uint8_t* p = dk.data() + kK * kPolyBytes;
  std::memcpy(p, ek.data(), ek.size());
  p += ek.size();
  H(ek, p);
  std::memcpy(p + 32, z.data(), 32);
}

Status MlKem768::EncapsInternal(EncapsulationKey ek, std::span<const uint8_t, 32> m,
                                std::span<uint8_t, kCiphertextSize> ct, std::span<uint8_t, 32> shared_secret) {
  // Runs before any output is written, so on failure ct and shared_secret are untouched.
  if (!ModulusCheck(ek.data())) return Fail("ML-KEM: invalid encapsulation key");
  uint8_t h[32], g[64];
  H(ek, h);
  // The first half of g is the shared secret and the second half the encryption randomness;
  // hashing h in ties both to this key.
  G({m, h}, g);
  std::memcpy(shared_secret.data(), g, 32);
  PkeEncrypt(ek.data(), m, std::span<const uint8_t, 32>(g + 32, 32), ct.data());
  Cleanse(g, sizeof g);
  return {};
}

void MlKem768::DecapsInternal(DecapsulationKey dk, Ciphertext ct, std::span<uint8_t, 32> shared_secret) {
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk.data() + kK * kPolyBytes;
  const uint8_t* h = ek + kEncapsulationKeySize;
  const uint8_t* z = h + 32;
  uint8_t m[32], g[64], rejected[32];
  PkeDecrypt(dk_pke, ct.data(), m);
  G({std::span<const uint8_t>(m), std::span<const uint8_t>(h, 32)}, g);
  // Computed for matching ciphertexts as well, so the work done does not reveal which result is
  // used.
  Sha3(Shake256(), {std::span<const uint8_t>(z, 32), ct}, rejected, 32, true);
  std::array<uint8_t, kCiphertextSize> again;
  PkeEncrypt(ek, std::span<const uint8_t, 32>(m), std::span<const uint8_t, 32>(g + 32, 32), again.data());
  // Select without a branch on whether the ciphertexts matched.
  const uint8_t keep = static_cast<uint8_t>(-static_cast<int>(ConstantTimeEqual(again, ct)));
  for (int i = 0; i < 32; ++i) {
    shared_secret[i] = static_cast<uint8_t>((g[i] & keep) | (rejected[i] & static_cast<uint8_t>(~keep)));
  }
  Cleanse(m, sizeof m);
  Cleanse(g, sizeof g);
  Cleanse(rejected, sizeof rejected);
}

Status MlKem768::KeyGen(std::span<uint8_t, kEncapsulationKeySize> ek, std::span<uint8_t, kDecapsulationKeySize> dk) {
  uint8_t seed[64];
  if (auto st = RandomBytes(seed); !st) return st;
  KeyGenInternal(std::span<const uint8_t, 32>(seed, 32), std::span<const uint8_t, 32>(seed + 32, 32), ek, dk);
  Cleanse(seed, sizeof seed);
  return {};
}

Status MlKem768::Encaps(EncapsulationKey ek, std::span<uint8_t, kCiphertextSize> ct,
                        std::span<uint8_t, 32> shared_secret) {
  uint8_t m[32];
  if (auto st = RandomBytes(m); !st) return st;
  auto st = EncapsInternal(ek, std::span<const uint8_t, 32>(m), ct, shared_secret);
  Cleanse(m, sizeof m);
  return st;
}

Status MlKem768::Decaps(DecapsulationKey dk, Ciphertext ct, std::span<uint8_t, 32> shared_secret) {
  uint8_t h[32];
  const uint8_t* ek = dk.data() + kK * kPolyBytes;
  H(std::span<const uint8_t>(ek, kEncapsulationKeySize), h);
  // Detects damage to the embedded ek or its hash only; the dk_pke and z portions are not covered.
  if (!ConstantTimeEqual(h, std::span<const uint8_t>(ek + kEncapsulationKeySize, 32))) {
    return Fail("ML-KEM: invalid decapsulation key");
  }
  DecapsInternal(dk, ct, shared_secret);
  return {};
}

}  // namespace tarvok::lib::crypto
