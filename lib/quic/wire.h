// Bounded reading and writing of QUIC's encodings: variable-length integers
// (RFC 9000 16), big-endian fixed widths and raw runs. Every read checks its
// bound first and reports failure instead of running past the end, so the
// parsers built on Reader are safe on bytes from anyone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvok::lib::quic {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The largest value a variable-length integer holds: 2^62 - 1.
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of v takes (1, 2, 4 or 8); v <= kMaxVarint.
size_t VarintSize(uint64_t v);

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView data) : data_(data) {}

  // Each returns false and consumes nothing when too few bytes remain.
  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  // n bytes big-endian, 1 <= n <= 8.
  bool UN(size_t n, uint64_t* v);
  bool Varint(uint64_t* v);
  bool Take(size_t n, ByteView* out);
  // A run whose length is a varint before it.
  bool VarintPrefixed(ByteView* out);
  bool Skip(size_t n);

  bool Empty() const { return pos_ == data_.size(); }
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Offset() const { return pos_; }
  ByteView Rest() const { return data_.subspan(pos_); }
  ByteView All() const { return data_; }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Appends to a growing buffer.
class Writer {
 public:
  explicit Writer(Bytes* out) : out_(out) {}
  void U8(uint8_t v) { out_->push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void UN(size_t n, uint64_t v);
  // The shortest encoding; v above kMaxVarint is a bug (std::out_of_range).
  void Varint(uint64_t v);
  // A fixed-width encoding of 1, 2, 4 or 8 bytes (for lengths patched later).
  void VarintN(uint64_t v, size_t n);
  void Append(ByteView b) { out_->insert(out_->end(), b.begin(), b.end()); }
  void VarintPrefixed(ByteView b) {
    Varint(b.size());
    Append(b);
  }
  size_t Size() const { return out_->size(); }

 private:
  Bytes* out_;
};

// Writes the fixed-width encoding of v into exactly dst.size() bytes (1, 2,
// 4 or 8); for patching a length that was reserved earlier.
void PutVarintN(std::span<uint8_t> dst, uint64_t v);

}  // namespace tarvok::lib::quic
