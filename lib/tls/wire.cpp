/*
 * Reads and writes the big-endian integers and length-prefixed fields that TLS messages are made
 * of. A Reader moves a view forward over bytes it does not own, and a read that fails returns
 * false with the position and the output untouched. A Writer appends to a byte buffer, where a
 * length is either written ahead of known data or reserved first and filled in once the body is
 * there.
 */
#include "lib/tls/wire.h"

#include <algorithm>

namespace tarvok::lib::tls {

bool Reader::U8(uint8_t* v) {
  if (data_.size() < 1) return false;
  *v = data_[0];
  data_ = data_.subspan(1);
  return true;
}

bool Reader::U16(uint16_t* v) {
  if (data_.size() < 2) return false;
  *v = GetU16(data_.data());
  data_ = data_.subspan(2);
  return true;
}

bool Reader::U24(uint32_t* v) {
  if (data_.size() < 3) return false;
  *v = GetU24(data_.data());
  data_ = data_.subspan(3);
  return true;
}

bool Reader::U32(uint32_t* v) {
  if (data_.size() < 4) return false;
  *v = (static_cast<uint32_t>(data_[0]) << 24) | GetU24(data_.data() + 1);
  data_ = data_.subspan(4);
  return true;
}

bool Reader::Take(size_t n, ByteView* out) {
  if (data_.size() < n) return false;
  *out = data_.first(n);
  data_ = data_.subspan(n);
  return true;
}

// The first test guards the subtraction in the second, which would wrap on an empty view. The
// bytes 02 61 62 63 give a view of 61 62 and leave 63 to read.
bool Reader::Prefixed8(ByteView* out) {
  if (data_.size() < 1 || data_.size() - 1 < data_[0]) return false;
  size_t n = data_[0];
  *out = data_.subspan(1, n);
  data_ = data_.subspan(1 + n);
  return true;
}

bool Reader::Prefixed16(ByteView* out) {
  if (data_.size() < 2) return false;
  size_t n = GetU16(data_.data());
  if (data_.size() - 2 < n) return false;
  *out = data_.subspan(2, n);
  data_ = data_.subspan(2 + n);
  return true;
}

bool Reader::Prefixed24(ByteView* out) {
  if (data_.size() < 3) return false;
  size_t n = GetU24(data_.data());
  if (data_.size() - 3 < n) return false;
  *out = data_.subspan(3, n);
  data_ = data_.subspan(3 + n);
  return true;
}

// The outer reader moves past the whole field at once, so whatever the inner one leaves unread
// does not disturb it.
bool Reader::Nested8(Reader* out) {
  ByteView b;
  if (!Prefixed8(&b)) return false;
  *out = Reader(b);
  return true;
}

bool Reader::Nested16(Reader* out) {
  ByteView b;
  if (!Prefixed16(&b)) return false;
  *out = Reader(b);
  return true;
}

bool Reader::Nested24(Reader* out) {
  ByteView b;
  if (!Prefixed24(&b)) return false;
  *out = Reader(b);
  return true;
}

namespace {

// A message is built by many small appends: its first one makes room for
// most messages whole, not a regrowth every few bytes.
constexpr size_t kFirstRoom = 256;

// Acts only on a buffer with no storage yet. Later growth is left to the vector, since reserving
// for each small append could force a copy every time.
void Room(Bytes& o, size_t n) {
  if (o.capacity() == 0) o.reserve(std::max(kFirstRoom, n));
}

}  // namespace

void Writer::U8(uint8_t v) {
  Room(out(), 1);
  out().push_back(v);
}

void Writer::U16(uint16_t v) {
  Room(out(), 2);
  out().push_back(static_cast<uint8_t>(v >> 8));
  out().push_back(static_cast<uint8_t>(v));
}

void Writer::U24(uint32_t v) {
  Room(out(), 3);
  out().push_back(static_cast<uint8_t>(v >> 16));
  out().push_back(static_cast<uint8_t>(v >> 8));
  out().push_back(static_cast<uint8_t>(v));
}

void Writer::U32(uint32_t v) {
  Room(out(), 4);
  out().push_back(static_cast<uint8_t>(v >> 24));
  U24(v & 0xffffff);
}

void Writer::Append(ByteView b) {
  Room(out(), b.size());
  out().insert(out().end(), b.begin(), b.end());
}

// The size is checked before anything is written, so on false the buffer is unchanged.
bool Writer::Prefixed8(ByteView b) {
  if (b.size() > 0xff) return false;
  U8(static_cast<uint8_t>(b.size()));
  Append(b);
  return true;
}

bool Writer::Prefixed16(ByteView b) {
  if (b.size() > 0xffff) return false;
  U16(static_cast<uint16_t>(b.size()));
  Append(b);
  return true;
}

bool Writer::Prefixed24(ByteView b) {
  if (b.size() > 0xffffff) return false;
  U24(static_cast<uint32_t>(b.size()));
  Append(b);
  return true;
}

// Returns an offset and not a pointer, because later appends may move the buffer. Pass it to Fill
// with the same n.
size_t Writer::Reserve(size_t n) {
  Room(out(), n);
  size_t at = out().size();
  out().resize(at + n);
  return at;
}

// Counts everything after the reserved bytes as the body, so call it before appending what follows
// the field, and fill inner lengths before outer ones. With at = 5, n = 2 and a buffer of 307
// bytes, len is 300 and the bytes 01 2c are stored at 5 and 6.
bool Writer::Fill(size_t at, size_t n) {
  size_t len = out().size() - at - n;
  // n bytes hold lengths below 2^(8n): 255 fits in one byte, 256 does not. 8 * n must stay below
  // the width of size_t.
  if (len >= (size_t{1} << (8 * n))) return false;
  for (size_t i = 0; i < n; ++i) {
    out()[at + i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
  }
  return true;
}

}  // namespace tarvok::lib::tls
