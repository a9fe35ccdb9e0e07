/*
 * Computes parity shards and rebuilds lost data shards with matrix arithmetic over a 256-element
 * field, where addition is XOR and multiplication goes through log tables. New prepares the coding
 * matrix once; Encode applies its lower rows to the data. ReconstructData takes the matrix rows of
 * the shards that survived, inverts them and applies the result to those shards.
 */
#include "lib/kcp/reedsolomon.h"

#include <array>

namespace tarvok::lib::kcp {
namespace {

struct Tables {
  // Twice the needed length, so Mul can add two logs (at most 254 + 254 = 508) and index without a
  // modulo.
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Brings the product back to eight bits: 0x80 doubles to 0x100, which becomes 0x1d.
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};

const Tables& Gf() {
  static const Tables t;
  return t;
}

uint8_t Mul(uint8_t a, uint8_t b) {
  // Zero has no logarithm; its table entry is 0, the same as for 1, so without this test zero
  // would multiply like 1.
  if (a == 0 || b == 0) return 0;
  const auto& t = Gf();
  return t.exp[t.log[a] + t.log[b]];
}

uint8_t Inv(uint8_t a) {
  const auto& t = Gf();
  // The argument must not be zero; Invert passes only nonzero pivots. For 1 the index is 255,
  // which wraps to exp[0] = 1.
  return t.exp[255 - t.log[a]];
}

uint8_t Pow(uint8_t a, size_t n) {
  // This test comes first so that 0^0 is 1, which makes the first matrix row 1, 0, 0 and so on.
  if (n == 0) return 1;
  if (a == 0) return 0;
  const auto& t = Gf();
  return t.exp[(t.log[a] * n) % 255];
}

// Gauss-Jordan inverse of an n x n matrix; false when singular.
bool Invert(std::vector<uint8_t>& m, size_t n) {
  std::vector<uint8_t> out(n * n, 0);
  for (size_t i = 0; i < n; ++i) out[i * n + i] = 1;
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    while (pivot < n && m[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      for (size_t k = 0; k < n; ++k) {
        std::swap(m[pivot * n + k], m[col * n + k]);
        std::swap(out[pivot * n + k], out[col * n + k]);
      }
    }
    uint8_t scale = Inv(m[col * n + col]);
    for (size_t k = 0; k < n; ++k) {
      m[col * n + k] = Mul(m[col * n + k], scale);
      out[col * n + k] = Mul(out[col * n + k], scale);
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == col || m[r * n + col] == 0) continue;
      // Copied before the loop, because the loop itself turns this entry into zero. Clearing rows
      // both above and below the pivot makes a back-substitution pass unnecessary.
      uint8_t f = m[r * n + col];
      for (size_t k = 0; k < n; ++k) {
        m[r * n + k] ^= Mul(f, m[col * n + k]);
        out[r * n + k] ^= Mul(f, out[col * n + k]);
      }
    }
  }
  m = std::move(out);
  return true;
}

// out ^= c * in, by a 256-entry product row.
void MulAdd(uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (c == 0) return;
  std::array<uint8_t, 256> row;
  for (int v = 0; v < 256; ++v) row[v] = Mul(c, static_cast<uint8_t>(v));
  for (size_t i = 0; i < in.size(); ++i) out[i] ^= row[in[i]];
}

}  // namespace

std::optional<ReedSolomon> ReedSolomon::New(size_t data, size_t parity) {
  // Row numbers serve as field elements, and there are only 256; row 256 would be cast to 0 and
  // repeat the first row.
  if (data == 0 || parity == 0 || data + parity > 256) return std::nullopt;
  ReedSolomon rs(data, parity);
  size_t total = data + parity;
  std::vector<uint8_t> vm(total * data);
  for (size_t r = 0; r < total; ++r) {
    for (size_t c = 0; c < data; ++c) vm[r * data + c] = Pow(static_cast<uint8_t>(r), c);
  }
  std::vector<uint8_t> top(vm.begin(), vm.begin() + static_cast<ptrdiff_t>(data * data));
  if (!Invert(top, data)) return std::nullopt;
  rs.matrix_.assign(total * data, 0);
  for (size_t r = 0; r < total; ++r) {
    for (size_t c = 0; c < data; ++c) {
      uint8_t acc = 0;
      for (size_t k = 0; k < data; ++k) acc ^= Mul(vm[r * data + k], top[k * data + c]);
      rs.matrix_[r * data + c] = acc;
    }
  }
  return rs;
}

void ReedSolomon::Encode(std::span<const std::span<uint8_t>> shards) const {
  for (size_t p = 0; p < parity_; ++p) {
    auto out = shards[data_ + p];
    std::fill(out.begin(), out.end(), 0);
    for (size_t d = 0; d < data_; ++d) MulAdd(matrix_[(data_ + p) * data_ + d], shards[d], out);
  }
}

bool ReedSolomon::ReconstructData(std::span<const std::span<uint8_t>> shards, std::span<const uint8_t> present) const {
  std::vector<size_t> rows;
  bool missing = false;
  // Takes the first data_ shards that are present, so surviving data shards are preferred to
  // parity. With 2 data and 1 parity shards and shard 0 lost, rows is {1, 2}.
  for (size_t i = 0; i < data_ + parity_ && rows.size() < data_; ++i) {
    if (present[i]) rows.push_back(i);
  }
  for (size_t i = 0; i < data_; ++i) missing |= !present[i];
  if (!missing) return true;
  if (rows.size() < data_) return false;
  std::vector<uint8_t> sub(data_ * data_);
  for (size_t r = 0; r < data_; ++r) {
    for (size_t c = 0; c < data_; ++c) sub[r * data_ + c] = matrix_[rows[r] * data_ + c];
  }
  if (!Invert(sub, data_)) return false;
  for (size_t d = 0; d < data_; ++d) {
    if (present[d]) continue;
    auto out = shards[d];
    std::fill(out.begin(), out.end(), 0);
    // Reads only shards that were present, never one rebuilt here, so writing in place cannot
    // disturb a later sum.
    for (size_t k = 0; k < data_; ++k) MulAdd(sub[d * data_ + k], shards[rows[k]], out);
  }
  return true;
}

}  // namespace tarvok::lib::kcp
