/*
 * Implements a pooled buffer as offsets into one block of storage, kept so that start <= end <=
 * limit <= capacity. Growing and shrinking only move offsets; payload bytes are copied just in
 * Write and CopyTo. Each bounds check comes before any change, so a refused call leaves the buffer
 * as it was.
 */
#include "common/buf/buffer.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvok::common::buf {

Buffer Buffer::New(size_t size, pool::Allocator& alloc) {
  Buffer b;
  b.storage_ = alloc.Get(int64_t(size));
  // Sized to the full capacity, so that every offset up to limit_ lies within the storage's
  // elements, even when the pool gave more than size.
  b.storage_.Resize(b.storage_.capacity());
  b.alloc_ = &alloc;
  b.limit_ = b.storage_.capacity();
  return b;
}

Buffer::Buffer(Buffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      alloc_(other.alloc_),
      start_(other.start_),
      end_(other.end_),
      limit_(other.limit_) {
  other.alloc_ = nullptr;
  other.start_ = other.end_ = other.limit_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    // The old storage must go back to its own allocator before alloc_ is overwritten.
    Release();
    storage_ = std::move(other.storage_);
    alloc_ = other.alloc_;
    start_ = other.start_;
    end_ = other.end_;
    limit_ = other.limit_;
    other.alloc_ = nullptr;
    other.start_ = other.end_ = other.limit_ = 0;
  }
  return *this;
}

void Buffer::Misuse(const char* op, size_t n, size_t room, const char* what) const {
  throw std::out_of_range(fmt::format("buf.Buffer: {}({}) with {} bytes of {} (length {}, capacity {})",
                                      op, n, room, what, Len(), Cap()));
}

void Buffer::ReserveHeader(size_t n) {
  if (!IsEmpty()) {
    throw std::out_of_range(
        fmt::format("buf.Buffer: ReserveHeader({}) on a buffer holding {} bytes", n, Len()));
  }
  if (n > limit_) Misuse("ReserveHeader", n, limit_, "usable space");
  // Sets the headroom rather than adding to it: a second call on a still empty buffer replaces the
  // first.
  start_ = end_ = n;
}

void Buffer::ReserveTrailer(size_t n) {
  if (n > FreeLen()) Misuse("ReserveTrailer", n, FreeLen(), "free space");
  // Reservations add up: two calls with 10 lower limit_ by 20.
  limit_ -= n;
}

std::span<std::byte> Buffer::ExtendHeader(size_t n) {
  if (n > start_) Misuse("ExtendHeader", n, start_, "headroom");
  start_ -= n;
  return {base() + start_, n};
}

std::span<std::byte> Buffer::Extend(size_t n) {
  if (n > FreeLen()) Misuse("Extend", n, FreeLen(), "free space");
  std::span<std::byte> out{base() + end_, n};
  end_ += n;
  return out;
}

std::span<std::byte> Buffer::ExtendTrailer(size_t n) {
  if (n > TrailerRoom()) Misuse("ExtendTrailer", n, TrailerRoom(), "trailer room");
  std::span<std::byte> out{base() + end_, n};
  end_ += n;
  // Keeps limit_ from falling behind end_, or FreeLen() would wrap around. With capacity 64, limit
  // 4 and 4 bytes written, a 60-byte trailer moves both to 64.
  if (end_ > limit_) limit_ = end_;
  return out;
}

lib::runtime::Status Buffer::Write(std::span<const std::byte> data) {
  if (data.size() > FreeLen()) return lib::runtime::Fail(lib::runtime::ErrShortBuffer());
  if (!data.empty()) std::memcpy(base() + end_, data.data(), data.size());
  end_ += data.size();
  return {};
}

void Buffer::Advance(size_t n) {
  if (n > Len()) Misuse("Advance", n, Len(), "data");
  start_ += n;
}

void Buffer::Truncate(size_t n) {
  if (n > Len()) Misuse("Truncate", n, Len(), "data");
  end_ = start_ + n;
}

void Buffer::Reset() {
  start_ = end_ = 0;
  limit_ = Cap();
}

void Buffer::Release() {
  if (alloc_ != nullptr && storage_.capacity() != 0) {
    // The storage keeps the class capacity it was given, so the pool always
    // takes it back.
    (void)alloc_->Put(std::move(storage_));
  }
  storage_ = pool::Bytes();
  alloc_ = nullptr;
  start_ = end_ = limit_ = 0;
}

size_t TotalLen(std::span<const Buffer> buffers) {
  size_t n = 0;
  for (const auto& b : buffers) n += b.Len();
  return n;
}

size_t CopyTo(std::span<const Buffer> buffers, std::span<std::byte> dst) {
  size_t done = 0;
  for (const auto& b : buffers) {
    // Cut to what dst still has room for: "hello" and ", " fill 7 bytes as 5 + 2, and the loop
    // ends before a third buffer.
    size_t n = std::min(b.Len(), dst.size() - done);
    if (n != 0) std::memcpy(dst.data() + done, b.Bytes().data(), n);
    done += n;
    if (done == dst.size()) break;
  }
  return done;
}

}  // namespace tarvok::common::buf
