/*
 * Implements the Twofish block cipher with key-dependent lookup tables. The constructor does the
 * key work: H turns the key words into 40 subkeys, and Chain, keyed by words derived through kRs,
 * fills four 256-entry tables. Encrypt and Decrypt then need only those subkeys and tables, which
 * stay unchanged after construction.
 */
#include "lib/crypto/twofish.h"

#include <array>
#include <bit>

namespace tarvok::lib::crypto::detail {
namespace {

// The two fixed byte permutations, each built from four 4-bit tables.
constexpr uint8_t kQ[2][4][16] = {
    {{8, 1, 7, 13, 6, 15, 3, 2, 0, 11, 5, 9, 14, 12, 10, 4},
     {14, 12, 11, 8, 1, 2, 3, 5, 15, 4, 10, 6, 7, 0, 9, 13},
     {11, 10, 5, 14, 6, 13, 9, 0, 12, 8, 15, 3, 2, 4, 7, 1},
     {13, 7, 15, 4, 1, 2, 6, 14, 9, 11, 3, 0, 8, 5, 12, 10}},
    {{2, 8, 11, 13, 15, 7, 6, 14, 3, 1, 9, 4, 0, 10, 12, 5},
     {1, 14, 2, 11, 4, 12, 3, 7, 6, 13, 10, 5, 15, 9, 0, 8},
     {4, 12, 7, 5, 1, 6, 9, 10, 0, 14, 13, 8, 2, 11, 3, 15},
     {11, 9, 5, 1, 12, 3, 13, 14, 6, 4, 7, 15, 2, 0, 8, 10}},
};

// x must be below 16, or higher bits would shift into the result. 3 becomes 9.
constexpr uint8_t Ror4(uint8_t x) { return static_cast<uint8_t>(((x >> 1) | (x << 3)) & 15); }

constexpr uint8_t Permute(int which, uint8_t x) {
  const auto& t = kQ[which];
  uint8_t a = x >> 4, b = x & 15;
  uint8_t a1 = a ^ b, b1 = static_cast<uint8_t>((a ^ Ror4(b) ^ (a << 3)) & 15);
  uint8_t a2 = t[0][a1], b2 = t[1][b1];
  uint8_t a3 = a2 ^ b2, b3 = static_cast<uint8_t>((a2 ^ Ror4(b2) ^ (a2 << 3)) & 15);
  uint8_t a4 = t[2][a3], b4 = t[3][b3];
  // The halves trade places: b4 becomes the high nibble. For which 0 and x 0, a2 and b2 are 8 and
  // 14, a3 and b3 are 6 and 15, a4 and b4 are 9 and 10, giving 0xa9.
  return static_cast<uint8_t>(b4 << 4 | a4);
}

struct QTables {
  uint8_t q[2][256];
  constexpr QTables() : q{} {
    for (int w = 0; w < 2; ++w)
      for (int x = 0; x < 256; ++x) q[w][x] = Permute(w, static_cast<uint8_t>(x));
  }
};
constexpr QTables kTables;

// Shift-and-add multiplication in GF(2^8). poly includes bit 8, so the XOR also clears the
// overflow: 0x80 times 2 under 0x169 is 0x100 ^ 0x169 = 0x69.
constexpr uint8_t GfMul(uint8_t a, uint8_t b, unsigned poly) {
  unsigned r = 0, x = a;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
  }
  return static_cast<uint8_t>(r);
}

constexpr unsigned kMdsPoly = 0x169;
constexpr unsigned kRsPoly = 0x14d;
constexpr uint8_t kMds[4][4] = {
    {0x01, 0xef, 0x5b, 0x5b}, {0x5b, 0xef, 0xef, 0x01}, {0xef, 0x5b, 0x01, 0xef}, {0xef, 0x01, 0xef, 0x5b}};
constexpr uint8_t kRs[4][8] = {{0x01, 0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e},
                               {0xa4, 0x56, 0x82, 0xf3, 0x1e, 0xc6, 0x68, 0xe5},
                               {0x02, 0xa1, 0xfc, 0xc1, 0x47, 0xae, 0x3d, 0x19},
                               {0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e, 0x03}};

// Column `col` of the MDS matrix times y, as a little-endian word.
uint32_t MdsColumn(int col, uint8_t y) {
  uint32_t r = 0;
  for (int row = 0; row < 4; ++row) r |= uint32_t(GfMul(kMds[row][col], y, kMdsPoly)) << (8 * row);
  return r;
}

// Built byte by byte, so the result depends on neither host byte order nor alignment.
uint32_t Load(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Store(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint8_t Byte(uint32_t w, int i) { return static_cast<uint8_t>(w >> (8 * i)); }

// The keyed byte chain of h for byte position j; l holds k key words, l[0]
// applied last.
uint8_t Chain(int j, uint8_t y, const uint32_t* l, int k) {
  const auto& q = kTables.q;
  // Which permutation each stage uses for byte j: the stage keyed by l[3]
  // (256-bit keys only), by l[2] (192 and 256), by l[1], by l[0].
  static constexpr int kStage[4][4] = {{1, 0, 0, 1}, {1, 1, 0, 0}, {0, 1, 0, 1}, {0, 0, 1, 1}};
  // Shorter keys enter the chain later. The caller leaves words at index k and above unset, so
  // these tests also keep them from being read.
  if (k == 4) y = q[kStage[0][j]][y] ^ Byte(l[3], j);
  if (k >= 3) y = q[kStage[1][j]][y] ^ Byte(l[2], j);
  y = q[kStage[2][j]][y] ^ Byte(l[1], j);
  y = q[kStage[3][j]][y] ^ Byte(l[0], j);
  static constexpr int kFinal[4] = {1, 0, 1, 0};
  return q[kFinal[j]][y];
}

uint32_t H(uint32_t x, const uint32_t* l, int k) {
  uint32_t r = 0;
  // XORing the four scaled columns is the matrix-vector product.
  for (int j = 0; j < 4; ++j) r ^= MdsColumn(j, Chain(j, Byte(x, j), l, k));
  return r;
}

class Twofish final : public SoftBlock {
 public:
  explicit Twofish(std::span<const uint8_t> key) {
    // 2, 3 or 4 for 16, 24 or 32 bytes; the arrays below have room for four words.
    int k = static_cast<int>(key.size() / 8);
    uint32_t even[4], odd[4], s[4];
    for (int i = 0; i < k; ++i) {
      even[i] = Load(key.data() + 8 * i);
      odd[i] = Load(key.data() + 8 * i + 4);
      uint32_t w = 0;
      for (int row = 0; row < 4; ++row) {
        uint8_t v = 0;
        for (int c = 0; c < 8; ++c) v ^= GfMul(kRs[row][c], key[8 * i + c], kRsPoly);
        w |= uint32_t(v) << (8 * row);
      }
      // Stored in reverse: for k = 2, key bytes 0 to 7 give s[1] and bytes 8 to 15 give s[0],
      // which Chain applies last.
      s[k - 1 - i] = w;
    }
    constexpr uint32_t kRho = 0x01010101;
    for (uint32_t i = 0; i < 20; ++i) {
      // Multiplying by kRho copies the index into all four bytes, so 6 becomes 0x06060606. The
      // largest index is 39, so no byte carries.
      uint32_t a = H(2 * i * kRho, even, k);
      uint32_t b = std::rotl(H((2 * i + 1) * kRho, odd, k), 8);
      k_[2 * i] = a + b;
      k_[2 * i + 1] = std::rotl(a + 2 * b, 9);
    }
    for (int j = 0; j < 4; ++j)
      for (int x = 0; x < 256; ++x) g_[j][x] = MdsColumn(j, Chain(j, static_cast<uint8_t>(x), s, k));
  }

  void Encrypt(uint8_t* out, const uint8_t* in) const override {
    // All input is loaded before the first store, so out may equal in. Subkeys 0 to 3 mask the
    // input, 4 to 7 the output, and 8 to 39 serve the rounds.
    uint32_t a = Load(in) ^ k_[0], b = Load(in + 4) ^ k_[1], c = Load(in + 8) ^ k_[2], d = Load(in + 12) ^ k_[3];
    for (int r = 0; r < 16; ++r) {
      uint32_t t0 = G(a), t1 = G(std::rotl(b, 8));
      c = std::rotr(c ^ (t0 + t1 + k_[2 * r + 8]), 1);
      d = std::rotl(d, 1) ^ (t0 + 2 * t1 + k_[2 * r + 9]);
      std::swap(a, c);
      std::swap(b, d);
    }
    // Storing c and d first cancels the swap made by the last round.
    Store(out, c ^ k_[4]);
    Store(out + 4, d ^ k_[5]);
    Store(out + 8, a ^ k_[6]);
    Store(out + 12, b ^ k_[7]);
  }

  void Decrypt(uint8_t* out, const uint8_t* in) const override {
    uint32_t c = Load(in) ^ k_[4], d = Load(in + 4) ^ k_[5], a = Load(in + 8) ^ k_[6], b = Load(in + 12) ^ k_[7];
    for (int r = 15; r >= 0; --r) {
      // Undoes the round's swap first. That round left a and b unchanged, so t0 and t1 come out
      // the same and the XORs cancel, with each rotation reversed.
      std::swap(a, c);
      std::swap(b, d);
      uint32_t t0 = G(a), t1 = G(std::rotl(b, 8));
      c = std::rotl(c, 1) ^ (t0 + t1 + k_[2 * r + 8]);
      d = std::rotr(d ^ (t0 + 2 * t1 + k_[2 * r + 9]), 1);
    }
    Store(out, a ^ k_[0]);
    Store(out + 4, b ^ k_[1]);
    Store(out + 8, c ^ k_[2]);
    Store(out + 12, d ^ k_[3]);
  }

 private:
  uint32_t G(uint32_t x) const { return g_[0][Byte(x, 0)] ^ g_[1][Byte(x, 1)] ^ g_[2][Byte(x, 2)] ^ g_[3][Byte(x, 3)]; }

  uint32_t k_[40];
  uint32_t g_[4][256];
};

}  // namespace

std::unique_ptr<SoftBlock> NewTwofish(std::span<const uint8_t> key) { return std::make_unique<Twofish>(key); }

}  // namespace tarvok::lib::crypto::detail
