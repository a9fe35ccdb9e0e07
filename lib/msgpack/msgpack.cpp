/*
 * Encodes and decodes MessagePack values over in-memory strings. Writer picks a tag byte by size,
 * then appends the length or value big-endian. On the reading side Decode alone interprets tags:
 * it reports kind, header size, payload length and element count without moving the reader. Expect
 * adds the kind check, and each typed read then takes its payload from the span and advances pos_
 * last, so a failed read leaves the position as it was. Containers are headers only, so the caller
 * writes or reads their elements in order.
 */
#include "lib/msgpack/msgpack.h"

#include <fmt/format.h>

namespace tarvok::lib::msgpack {

namespace {

using lib::runtime::Fail;

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNil: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kStr: return "str";
    case Kind::kBin: return "bin";
    case Kind::kArray: return "array";
    case Kind::kMap: return "map";
    case Kind::kExt: return "ext";
  }
  return "unknown";
}

// One shared error value, built on first use, which every truncation path returns.
const lib::runtime::Error& ErrShort() {
  static const auto e = lib::runtime::Error::Sentinel("msgpack: short data");
  return e;
}

}  // namespace

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder that
  // must be folded back into 0..999999999. For -2.99975 s the first result is sec -2 and rem
  // -999750000; the correction gives sec -3 and rem 250000.
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  return Timestamp{sec, static_cast<uint32_t>(rem)};
}

std::chrono::system_clock::time_point Timestamp::ToTimePoint() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<
      std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                           std::chrono::nanoseconds(nanoseconds)));
}

// Emits the lowest `bytes` bytes of v, most significant first. Higher bits are dropped, which is
// what lets Int pass a sign-extended negative: -33 with one byte comes out as df.
void Writer::PutBE(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) Put(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::Nil() { Put(0xc0); }
void Writer::Bool(bool v) { Put(v ? 0xc3 : 0xc2); }

void Writer::Uint(uint64_t v) {
  if (v < 0x80) {
    Put(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    Put(0xcc);
    PutBE(v, 1);
  } else if (v <= 0xffff) {
    Put(0xcd);
    PutBE(v, 2);
  } else if (v <= 0xffffffff) {
    Put(0xce);
    PutBE(v, 4);
  } else {
    Put(0xcf);
    PutBE(v, 8);
  }
}

void Writer::Int(int64_t v) {
  // Non-negative values share the unsigned forms, so 128 is written as cc 80 and the tag does not
  // tell whether Int or Uint wrote it.
  if (v >= 0) return Uint(static_cast<uint64_t>(v));
  auto u = static_cast<uint64_t>(v);
  if (v >= -32) {
    // From -32 to -1 the two's-complement byte is tag and value at once: -32 is e0, -1 is ff.
    Put(static_cast<uint8_t>(v));
  } else if (v >= INT8_MIN) {
    Put(0xd0);
    PutBE(u, 1);
  } else if (v >= INT16_MIN) {
    Put(0xd1);
    PutBE(u, 2);
  } else if (v >= INT32_MIN) {
    Put(0xd2);
    PutBE(u, 4);
  } else {
    Put(0xd3);
    PutBE(u, 8);
  }
}

void Writer::Str(std::string_view v) {
  size_t n = v.size();
  // Below 32 the length fits the low five bits of the tag: 31 gives bf, while 32 needs d9 20.
  if (n < 32) {
    Put(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    Put(0xd9);
    PutBE(n, 1);
  } else if (n <= 0xffff) {
    Put(0xda);
    PutBE(n, 2);
  } else {
    Put(0xdb);
    PutBE(n, 4);
  }
  out_.append(v);
}

void Writer::Bin(std::span<const uint8_t> v) {
  size_t n = v.size();
  // Byte strings have no form with the length inside the tag, so even an empty one takes two
  // bytes, c4 00.
  if (n <= 0xff) {
    Put(0xc4);
    PutBE(n, 1);
  } else if (n <= 0xffff) {
    Put(0xc5);
    PutBE(n, 2);
  } else {
    Put(0xc6);
    PutBE(n, 4);
  }
  out_.append(reinterpret_cast<const char*>(v.data()), v.size());
}

// Nothing checks the count later: the caller must write exactly n values next, or the following
// data is read as part of the array.
void Writer::ArrayHeader(uint32_t n) {
  if (n < 16) {
    Put(static_cast<uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    Put(0xdc);
    PutBE(n, 2);
  } else {
    Put(0xdd);
    PutBE(n, 4);
  }
}

void Writer::MapHeader(uint32_t n) {
  if (n < 16) {
    Put(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    Put(0xde);
    PutBE(n, 2);
  } else {
    Put(0xdf);
    PutBE(n, 4);
  }
}

void Writer::Time(Timestamp t) {
  auto sec = static_cast<uint64_t>(t.seconds);
  // Negative seconds must skip the compact forms, whose seconds field is unsigned.
  if (t.seconds >= 0 && (sec >> 34) == 0) {
    if (t.nanoseconds == 0 && (sec >> 32) == 0) {
      Put(0xd6);
      Put(static_cast<uint8_t>(kTimestampType));
      PutBE(sec, 4);
    } else {
      Put(0xd7);
      Put(static_cast<uint8_t>(kTimestampType));
      // Nanoseconds up to 999999999 need 30 bits, which fit above the 34 bits of seconds. One
      // second and one nanosecond give 00 00 00 04 00 00 00 01.
      PutBE((static_cast<uint64_t>(t.nanoseconds) << 34) | sec, 8);
    }
    return;
  }
  Put(0xc7);
  Put(12);
  Put(static_cast<uint8_t>(kTimestampType));
  // In this form the nanoseconds come first and the seconds are a full signed 64-bit number, so -1
  // is stored as eight ff bytes.
  PutBE(t.nanoseconds, 4);
  PutBE(sec, 8);
}

// Does no bounds check of its own; callers must know that pos + bytes lies within data_, as they
// do after the checks in Decode.
uint64_t Reader::BE(size_t pos, int bytes) const {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos + i]);
  return v;
}

// For scalars header + length is the distance to the next value. For arrays and maps length stays
// 0 and count tells how many elements or pairs follow, so only the header is measured here.
Result<Reader::Span> Reader::Decode(size_t pos) const {
  if (pos >= data_.size()) return Fail(ErrShort());
  const size_t avail = data_.size() - pos;
  auto b = static_cast<uint8_t>(data_[pos]);
  // Header of `extra` bytes after the first one, read as a big-endian length.
  auto sized = [&](Kind kind, int extra, bool is_count) -> Result<Span> {
    // Only the length bytes are checked here, before BE reads them; the payload itself is checked
    // at the end of Decode.
    if (avail < 1 + static_cast<size_t>(extra)) return Fail(ErrShort());
    uint64_t n = BE(pos + 1, extra);
    if (is_count) return Span{kind, 1 + static_cast<size_t>(extra), 0, n, 0};
    return Span{kind, 1 + static_cast<size_t>(extra), n, 0, 0};
  };
  // The type byte follows any length bytes and counts as header: tag d6 has a header of 2 and a
  // fixed length of 4, tag c7 a header of 3 with the length read from its second byte.
  auto ext = [&](int extra, uint64_t fixed) -> Result<Span> {
    size_t header = 1 + static_cast<size_t>(extra) + 1;
    if (avail < header) return Fail(ErrShort());
    uint64_t n = extra ? BE(pos + 1, extra) : fixed;
    return Span{Kind::kExt, header, n, 0, static_cast<int8_t>(data_[pos + header - 1])};
  };
  Result<Span> s;
  // The tag itself holds the value, which ReadInt and ReadUint recognise by the length of 0.
  if (b <= 0x7f || b >= 0xe0) {
    s = Span{Kind::kInt, 1, 0, 0, 0};
  } else if (b <= 0x8f) {
    s = Span{Kind::kMap, 1, 0, static_cast<uint64_t>(b & 0x0f), 0};
  } else if (b <= 0x9f) {
    s = Span{Kind::kArray, 1, 0, static_cast<uint64_t>(b & 0x0f), 0};
  } else if (b <= 0xbf) {
    s = Span{Kind::kStr, 1, static_cast<uint64_t>(b & 0x1f), 0, 0};
  } else {
    switch (b) {
      case 0xc0: s = Span{Kind::kNil, 1, 0, 0, 0}; break;
      case 0xc2:
      case 0xc3: s = Span{Kind::kBool, 1, 0, 0, 0}; break;
      case 0xc4: s = sized(Kind::kBin, 1, false); break;
      case 0xc5: s = sized(Kind::kBin, 2, false); break;
      case 0xc6: s = sized(Kind::kBin, 4, false); break;
      case 0xc7: s = ext(1, 0); break;
      case 0xc8: s = ext(2, 0); break;
      case 0xc9: s = ext(4, 0); break;
      case 0xca: s = Span{Kind::kFloat, 1, 4, 0, 0}; break;
      case 0xcb: s = Span{Kind::kFloat, 1, 8, 0, 0}; break;
      case 0xcc: case 0xd0: s = Span{Kind::kInt, 1, 1, 0, 0}; break;
      case 0xcd: case 0xd1: s = Span{Kind::kInt, 1, 2, 0, 0}; break;
      case 0xce: case 0xd2: s = Span{Kind::kInt, 1, 4, 0, 0}; break;
      case 0xcf: case 0xd3: s = Span{Kind::kInt, 1, 8, 0, 0}; break;
      case 0xd4: s = ext(0, 1); break;
      case 0xd5: s = ext(0, 2); break;
      case 0xd6: s = ext(0, 4); break;
      case 0xd7: s = ext(0, 8); break;
      case 0xd8: s = ext(0, 16); break;
      case 0xd9: s = sized(Kind::kStr, 1, false); break;
      case 0xda: s = sized(Kind::kStr, 2, false); break;
      case 0xdb: s = sized(Kind::kStr, 4, false); break;
      case 0xdc: s = sized(Kind::kArray, 2, true); break;
      case 0xdd: s = sized(Kind::kArray, 4, true); break;
      case 0xde: s = sized(Kind::kMap, 2, true); break;
      case 0xdf: s = sized(Kind::kMap, 4, true); break;
      // Only c1 gets here; the ranges above and the cases cover every other byte.
      default: return Fail(fmt::format("msgpack: invalid byte 0x{:02x}", b));
    }
  }
  if (!s) return s;
  // Compares by subtraction so that a large length cannot wrap a sum, and tests the header first
  // so that the subtraction cannot wrap either. The bytes db ff ff ff ff have a header of 5 and
  // nothing after it, so they are short.
  if (s->header > avail || s->length > avail - s->header) return Fail(ErrShort());
  return s;
}

Result<Kind> Reader::Peek() const {
  auto s = Decode(pos_);
  if (!s) return Fail(s.error());
  return s->kind;
}

Result<Reader::Span> Reader::Expect(Kind kind) const {
  auto s = Decode(pos_);
  if (!s) return s;
  if (s->kind != kind) {
    return Fail(fmt::format("msgpack: expected {}, found {}", KindName(kind), KindName(s->kind)));
  }
  return s;
}

Result<bool> Reader::ReadBool() {
  auto s = Expect(Kind::kBool);
  if (!s) return Fail(s.error());
  bool v = static_cast<uint8_t>(data_[pos_]) == 0xc3;
  pos_ += 1;
  return v;
}

Result<int64_t> Reader::ReadInt() {
  auto s = Expect(Kind::kInt);
  if (!s) return Fail(s.error());
  auto b = static_cast<uint8_t>(data_[pos_]);
  int64_t v = 0;
  if (s->length == 0) {
    v = static_cast<int8_t>(b);
  } else {
    uint64_t raw = BE(pos_ + 1, static_cast<int>(s->length));
    bool is_signed = b >= 0xd0;
    if (is_signed) {
      // Moves the value's sign bit to bit 63 and shifts back arithmetically to extend it. For d0
      // df the shift is 56, and df becomes -33.
      int shift = 64 - 8 * static_cast<int>(s->length);
      v = static_cast<int64_t>(raw << shift) >> shift;
    } else {
      // Only the eight-byte unsigned form can exceed INT64_MAX; ReadUint takes such values.
      if (raw > static_cast<uint64_t>(INT64_MAX)) return Fail("msgpack: integer overflows int64");
      v = static_cast<int64_t>(raw);
    }
  }
  pos_ += s->header + s->length;
  return v;
}

Result<uint64_t> Reader::ReadUint() {
  auto s = Expect(Kind::kInt);
  if (!s) return Fail(s.error());
  auto b = static_cast<uint8_t>(data_[pos_]);
  // These tags may hold negatives, so ReadInt decodes them on a copy, and pos_ moves only once the
  // value proves non-negative. A signed form of a positive number, such as d0 05, is accepted as
  // 5.
  if (b >= 0xe0 || (b >= 0xd0 && b <= 0xd3)) {
    Reader probe(data_);
    probe.pos_ = pos_;
    auto v = probe.ReadInt();
    if (!v) return Fail(v.error());
    if (*v < 0) return Fail("msgpack: negative integer for an unsigned value");
    pos_ = probe.pos_;
    return static_cast<uint64_t>(*v);
  }
  uint64_t v = s->length == 0 ? b : BE(pos_ + 1, static_cast<int>(s->length));
  pos_ += s->header + s->length;
  return v;
}

Result<std::string> Reader::ReadStr() {
  auto s = Expect(Kind::kStr);
  if (!s) return Fail(s.error());
  std::string v(data_.substr(pos_ + s->header, s->length));
  pos_ += s->header + s->length;
  return v;
}

Result<std::vector<uint8_t>> Reader::ReadBin() {
  auto s = Expect(Kind::kBin);
  if (!s) return Fail(s.error());
  auto* p = reinterpret_cast<const uint8_t*>(data_.data() + pos_ + s->header);
  std::vector<uint8_t> v(p, p + s->length);
  pos_ += s->header + s->length;
  return v;
}

Result<uint32_t> Reader::ReadMapHeader() {
  auto s = Expect(Kind::kMap);
  if (!s) return Fail(s.error());
  // Steps over the header alone; the caller must then read or skip two values for each pair. The
  // count came from at most four bytes, so narrowing it loses nothing.
  pos_ += s->header;
  return static_cast<uint32_t>(s->count);
}

Result<Timestamp> Reader::ReadTime() {
  auto s = Expect(Kind::kExt);
  if (!s) return Fail(s.error());
  if (s->ext_type != kTimestampType) return Fail("msgpack: extension is not a timestamp");
  size_t p = pos_ + s->header;
  Timestamp t;
  switch (s->length) {
    case 4:
      t.seconds = static_cast<int64_t>(BE(p, 4));
      break;
    case 8: {
      uint64_t v = BE(p, 8);
      // The upper 30 bits can hold up to 1073741823, more than a second's worth, hence the range
      // check after the switch.
      t.nanoseconds = static_cast<uint32_t>(v >> 34);
      t.seconds = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
      break;
    }
    case 12:
      t.nanoseconds = static_cast<uint32_t>(BE(p, 4));
      t.seconds = static_cast<int64_t>(BE(p + 4, 8));
      break;
    default:
      return Fail("msgpack: invalid timestamp length");
  }
  if (t.nanoseconds > 999'999'999) return Fail("msgpack: invalid timestamp nanoseconds");
  pos_ += s->header + s->length;
  return t;
}

// Works on a local position and stores it only at the end, so a failure deep inside a container
// consumes nothing. `remaining` counts values still owed: for an array holding a one-pair map and
// a string it goes 1, 2, 3, 2, 1, 0.
Status Reader::Skip() {
  // Iterative, so hostile nesting cannot exhaust the stack.
  size_t pos = pos_;
  uint64_t remaining = 1;
  while (remaining > 0) {
    auto s = Decode(pos);
    if (!s) return Fail(s.error());
    pos += s->header + s->length;
    --remaining;
    if (s->kind == Kind::kArray) remaining += s->count;
    if (s->kind == Kind::kMap) remaining += 2 * s->count;
    // Every element takes at least one byte.
    if (remaining > data_.size() - pos) return Fail(ErrShort());
  }
  pos_ = pos;
  return {};
}

}  // namespace tarvok::lib::msgpack
