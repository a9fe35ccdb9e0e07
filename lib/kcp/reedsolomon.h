// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11d,
// generator 2). The coding matrix is the Vandermonde matrix (row r, column c
// holds r^c) times the inverse of its top square, so the first data rows are
// the identity: the layout deployed FEC peers use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvok::lib::kcp {

class ReedSolomon {
 public:
  // data 1..255 shards, parity 1..255, data + parity <= 256; nothing otherwise.
  static std::optional<ReedSolomon> New(size_t data, size_t parity);

  size_t DataShards() const { return data_; }
  size_t ParityShards() const { return parity_; }

  // shards: data_ + parity_ equal-length spans; the parity ones are written.
  void Encode(std::span<const std::span<uint8_t>> shards) const;
  // shards: all equal length; present[i] != 0 says which hold their contents.
  // Rebuilds the missing data shards (parity ones are left alone). False
  // when fewer than data_ shards are present.
  bool ReconstructData(std::span<const std::span<uint8_t>> shards, std::span<const uint8_t> present) const;

 private:
  ReedSolomon(size_t data, size_t parity) : data_(data), parity_(parity) {}
  size_t data_, parity_;
  std::vector<uint8_t> matrix_;  // (data_ + parity_) rows of data_ columns
};

}  // namespace tarvok::lib::kcp
