// A cursor over bytes that are already in memory, for the readers of packed
// files: big-endian integers and byte runs, each checked against what
// remains. Reading past the end fails with ErrEOF when nothing was left and
// ErrUnexpectedEOF when the value was cut short, and moves nothing.
//
// Readers that size an allocation by a count taken from the data ask Fits
// first, so a damaged or hostile count never allocates more than the data
// could fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::common::utils {

class BytesReader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  explicit BytesReader(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}

  size_t Remaining() const { return data_.size() - pos_; }

  // True when count items of item_size bytes each are still to be read.
  bool Fits(uint64_t count, size_t item_size) const {
    return item_size != 0 && count <= Remaining() / item_size;
  }

  Result<std::span<const uint8_t>> Bytes(size_t n) {
    if (n > Remaining()) return lib::runtime::Fail(ShortError());
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  Status Skip(uint64_t n) {
    if (n > Remaining()) return lib::runtime::Fail(ShortError());
    pos_ += static_cast<size_t>(n);
    return {};
  }

  Result<uint8_t> U8() {
    auto b = Bytes(1);
    if (!b) return lib::runtime::Fail(b.error());
    return (*b)[0];
  }

  Result<uint64_t> U64BE() {
    auto b = Bytes(8);
    if (!b) return lib::runtime::Fail(b.error());
    return LoadU64BE(b->data());
  }

  Result<int64_t> I64BE() {
    auto v = U64BE();
    if (!v) return lib::runtime::Fail(v.error());
    return static_cast<int64_t>(*v);
  }

  static uint64_t LoadU64BE(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
  }

 private:
  const lib::runtime::Error& ShortError() const {
    return Remaining() == 0 ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF();
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace tarvok::common::utils
