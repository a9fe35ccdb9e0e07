// A small MessagePack codec: the value kinds the engine stores (maps, text,
// byte strings, integers, booleans, nil and the timestamp extension). Bytes
// in, values out; no I/O.
//
//   Writer w;
//   w.MapHeader(1); w.Str("Hash"); w.Bin(digest);
//   std::string bytes = w.Take();
//
//   Reader r(bytes);
//   auto n = r.ReadMapHeader();          // Result<uint32_t>
//   auto key = r.ReadStr();              // Result<std::string>
//   r.Skip();                            // any value, nested ones included
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::lib::msgpack {

using lib::runtime::Result;
using lib::runtime::Status;

// The kinds a value's first byte announces.
enum class Kind { kNil, kBool, kInt, kFloat, kStr, kBin, kArray, kMap, kExt };

// The timestamp extension's value: seconds since the Unix epoch and
// nanoseconds (0..999999999) after them.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  static Timestamp FromTimePoint(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point ToTimePoint() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The extension type of timestamps.
inline constexpr int8_t kTimestampType = -1;

// Appends values in the shortest form the format allows.
class Writer {
 public:
  void Nil();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Str(std::string_view v);
  void Bin(std::span<const uint8_t> v);
  void ArrayHeader(uint32_t n);
  // n key-value pairs follow.
  void MapHeader(uint32_t n);
  // The 4-byte form when the nanoseconds are 0 and the seconds fit 32 bits
  // unsigned, else the 8-byte form when the seconds fit 34 bits unsigned,
  // else the 12-byte form.
  void Time(Timestamp t);

  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Put(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void PutBE(uint64_t v, int bytes);
  std::string out_;
};

// Reads values one after another from a byte string that must outlive it.
// Every read fails without consuming anything when the next value is of
// another kind ("msgpack: expected <kind>, found <kind>") or is cut short
// ("msgpack: short data").
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  size_t Offset() const { return pos_; }
  Result<Kind> Peek() const;

  Result<bool> ReadBool();
  // Any integer that fits the result type.
  Result<int64_t> ReadInt();
  Result<uint64_t> ReadUint();
  Result<std::string> ReadStr();
  Result<std::vector<uint8_t>> ReadBin();
  Result<uint32_t> ReadMapHeader();
  // The timestamp extension in any of its three forms.
  Result<Timestamp> ReadTime();
  // Passes over one value of any kind, containers with everything in them.
  Status Skip();

 private:
  // The byte length of the value at pos and the offset of its payload.
  struct Span {
    Kind kind;
    size_t header;    // bytes before the payload
    uint64_t length;  // payload bytes (str, bin, ext: data; float/int: width)
    uint64_t count;   // elements for arrays, pairs for maps
    int8_t ext_type;
  };
  Result<Span> Decode(size_t pos) const;
  Result<Span> Expect(Kind kind) const;
  uint64_t BE(size_t pos, int bytes) const;

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace tarvok::lib::msgpack
