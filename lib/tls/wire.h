// Bounded reading and writing of TLS's big-endian, length-prefixed
// encodings. Every read checks its bound and reports failure instead of
// running past the end, so parsers built on Reader are safe on bytes from
// anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvok::lib::tls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView data) : data_(data) {}

  // Each returns false (and consumes nothing) when too few bytes remain.
  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U24(uint32_t* v);
  bool U32(uint32_t* v);
  bool Take(size_t n, ByteView* out);
  // A vector with an 8-, 16- or 24-bit length prefix; out covers its body.
  bool Prefixed8(ByteView* out);
  bool Prefixed16(ByteView* out);
  bool Prefixed24(ByteView* out);
  // Like Prefixed*, as a nested reader.
  bool Nested8(Reader* out);
  bool Nested16(Reader* out);
  bool Nested24(Reader* out);

  bool Empty() const { return data_.empty(); }
  size_t Remaining() const { return data_.size(); }
  ByteView Rest() const { return data_; }

 private:
  ByteView data_;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(Bytes* out) : out_(out) {}

  void U8(uint8_t v);
  void U16(uint16_t v);
  void U24(uint32_t v);
  void U32(uint32_t v);
  void Append(ByteView b);
  // A length-prefixed vector: Begin reserves the prefix and returns its
  // position; End fills it in. End returns false when the body outgrew the
  // prefix (the writer's output is then unusable).
  size_t Begin8() { return Reserve(1); }
  size_t Begin16() { return Reserve(2); }
  size_t Begin24() { return Reserve(3); }
  bool End8(size_t at) { return Fill(at, 1); }
  bool End16(size_t at) { return Fill(at, 2); }
  bool End24(size_t at) { return Fill(at, 3); }
  // The same as Append with a prefix.
  bool Prefixed8(ByteView b);
  bool Prefixed16(ByteView b);
  bool Prefixed24(ByteView b);

  size_t Size() const { return out().size(); }
  Bytes& out() { return out_ ? *out_ : own_; }
  const Bytes& out() const { return out_ ? *out_ : own_; }
  Bytes Take() { return std::move(out()); }

 private:
  size_t Reserve(size_t n);
  bool Fill(size_t at, size_t n);

  Bytes own_;
  Bytes* out_ = nullptr;
};

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

}  // namespace tarvok::lib::tls
