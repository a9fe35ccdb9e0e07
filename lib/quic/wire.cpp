/*
 * Reads and writes big-endian integers, varints and byte runs. A varint keeps its width in the top
 * two bits of its first byte, leaving 6, 14, 30 or 62 bits for the number. Reader advances pos_
 * only once the bytes are known to be there; Writer::Varint picks the width with VarintSize and
 * passes through VarintN to PutVarintN.
 */
#include "lib/quic/wire.h"

#include <stdexcept>

namespace tarvok::lib::quic {

// Two bits of each width go to the prefix, so 63 fits one byte and 64 needs two.
size_t VarintSize(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

bool Reader::U8(uint8_t* v) {
  if (Remaining() < 1) return false;
  *v = data_[pos_++];
  return true;
}

bool Reader::U16(uint16_t* v) {
  uint64_t x;
  if (!UN(2, &x)) return false;
  *v = static_cast<uint16_t>(x);
  return true;
}

bool Reader::U32(uint32_t* v) {
  uint64_t x;
  if (!UN(4, &x)) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

bool Reader::UN(size_t n, uint64_t* v) {
  if (n == 0 || n > 8 || Remaining() < n) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x = (x << 8) | data_[pos_ + i];
  pos_ += n;
  *v = x;
  return true;
}

bool Reader::Varint(uint64_t* v) {
  if (Remaining() < 1) return false;
  // The top bits 0 to 3 give 1, 2, 4 or 8 bytes: 0x44 starts a two-byte varint, and 44 b0 reads as
  // 0x04b0, or 1200.
  const size_t n = size_t{1} << (data_[pos_] >> 6);
  if (Remaining() < n) return false;
  uint64_t x = data_[pos_] & 0x3f;
  for (size_t i = 1; i < n; ++i) x = (x << 8) | data_[pos_ + i];
  pos_ += n;
  *v = x;
  return true;
}

bool Reader::Take(size_t n, ByteView* out) {
  if (Remaining() < n) return false;
  *out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::VarintPrefixed(ByteView* out) {
  const size_t start = pos_;
  uint64_t n;
  if (!Varint(&n)) return false;
  // Compared as 64 bits before the cast to size_t, so a huge length cannot be truncated into a
  // small one. The position goes back to before the length, which Varint had already consumed.
  if (n > Remaining()) {
    pos_ = start;
    return false;
  }
  return Take(static_cast<size_t>(n), out);
}

bool Reader::Skip(size_t n) {
  if (Remaining() < n) return false;
  pos_ += n;
  return true;
}

void Writer::U16(uint16_t v) { UN(2, v); }
void Writer::U32(uint32_t v) { UN(4, v); }

void Writer::UN(size_t n, uint64_t v) {
  for (size_t i = n; i-- > 0;) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::Varint(uint64_t v) {
  if (v > kMaxVarint) throw std::out_of_range("quic: varint above 2^62-1");
  VarintN(v, VarintSize(v));
}

void Writer::VarintN(uint64_t v, size_t n) {
  const size_t at = out_->size();
  out_->resize(at + n);
  // The span is taken after resize, which may move the buffer.
  PutVarintN(std::span<uint8_t>(out_->data() + at, n), v);
}

void PutVarintN(std::span<uint8_t> dst, uint64_t v) {
  const size_t n = dst.size();
  uint8_t prefix;
  switch (n) {
    case 1: prefix = 0x00; break;
    case 2: prefix = 0x40; break;
    case 4: prefix = 0x80; break;
    case 8: prefix = 0xc0; break;
    default: throw std::invalid_argument("quic: varint width must be 1, 2, 4 or 8");
  }
  // Two bytes leave 8 * 2 - 2 = 14 bits, so 16383 fits and 16384 throws.
  if (n < 8 && v >= (uint64_t{1} << (8 * n - 2))) throw std::out_of_range("quic: varint does not fit");
  for (size_t i = n; i-- > 0;) {
    dst[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  dst[0] |= prefix;
}

}  // namespace tarvok::lib::quic
