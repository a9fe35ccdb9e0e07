// The process-wide pool of scratch buffers, in eleven power-of-two size
// classes from 64 bytes to 64 KiB, and beside it a small pool of growable
// byte buffers for assembling headers and messages.
//
// Every packet and every relayed chunk takes a buffer and gives it back, so
// Get and Put take constant time and allocate nothing when the class holds a
// buffer; the shared lists are split per thread so that workers do not meet
// on one lock. All functions here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::common::pool {

namespace detail {
struct BytesAccess;
}

inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;
inline constexpr int kClassCount = 11;

// A run of bytes with a length and a capacity that owns its storage, like a
// slice: the bytes past the length up to the capacity belong to it too.
// Move-only. Dropping it frees the storage; hand it to Put to reuse it.
class Bytes {
 public:
  Bytes() = default;
  // New zero-filled storage of `capacity` bytes with the given length; a
  // length above the capacity is a bug and throws std::out_of_range.
  static Bytes Make(size_t length, size_t capacity);

  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();

  std::byte* data() const { return base_ ? base_ + offset_ : nullptr; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  // The first size() bytes.
  std::span<std::byte> span() const { return {data(), len_}; }
  operator std::span<std::byte>() const { return span(); }
  operator std::span<const std::byte>() const { return span(); }

  // Sets the length anywhere up to the capacity (a length above it throws
  // std::out_of_range). Bytes that come back into view keep their contents.
  void Resize(size_t length);
  // Drops the first n bytes of the view (n up to the length; more throws
  // std::out_of_range), shrinking length and capacity by n, as slicing off a
  // prefix does. Put refuses the result unless its capacity is still a class
  // size.
  void Advance(size_t n);

 private:
  Bytes(std::byte* base, size_t len, size_t cap) : base_(base), len_(len), cap_(cap) {}
  friend struct detail::BytesAccess;

  std::byte* base_ = nullptr;  // start of the allocation, owned
  size_t offset_ = 0;          // where the view starts within it
  size_t len_ = 0;
  size_t cap_ = 0;  // bytes from the view's start to the allocation's end
};

// The pool's interface. Get and Put are safe for concurrent use.
class Allocator {
 public:
  virtual ~Allocator() = default;

  // A buffer of length `size` from the smallest class that holds it. Size 0
  // gives an empty buffer (capacity 0); above 64 KiB a new buffer of exactly
  // that size that the pool never keeps. A reused buffer is not cleared. A
  // negative size is a programming error: the process stops with the fatal
  // error "alloc.Get: len out of range".
  virtual Bytes Get(int64_t size) = 0;

  // Gives a buffer back. The pool looks at the capacity alone: 0 or above
  // 64 KiB, and powers of two below 64, are dropped with success; any other
  // size that is not a power of two is dropped with the error
  // "allocator Put() incorrect buffer size"; a class size is kept for reuse.
  // The caller must not touch the buffer's storage afterwards.
  virtual Status Put(Bytes buf) = 0;
};

// A new allocator with empty free lists.
std::unique_ptr<Allocator> NewAllocator();

// The process-wide allocator, made on first use and never replaced. Get and
// Put below act on it.
Allocator& DefaultAllocator();
Bytes Get(int64_t size);
Status Put(Bytes buf);

// A growable byte buffer: append at the end, read from a moving position.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  // The unread bytes; valid until the next change to the buffer.
  std::span<const std::byte> Bytes() const {
    return std::span<const std::byte>(buf_).subspan(read_);
  }
  std::string_view String() const {
    return {reinterpret_cast<const char*>(buf_.data()) + read_, buf_.size() - read_};
  }
  size_t Len() const { return buf_.size() - read_; }
  size_t Cap() const { return buf_.capacity(); }

  void Write(std::span<const std::byte> data);
  void WriteString(std::string_view s);
  void WriteByte(uint8_t b);
  // Makes room for n more bytes without another allocation.
  void Grow(size_t n);

  // Copies up to dst.size() unread bytes into dst and returns the count.
  size_t Read(std::span<std::byte> dst);
  // The next n unread bytes (fewer when fewer remain), consumed; valid until
  // the next change to the buffer.
  std::span<const std::byte> Next(size_t n);
  // Keeps the first n unread bytes (n above Len() throws std::out_of_range).
  void Truncate(size_t n);
  // Empties the buffer; its storage stays for reuse.
  void Reset();

 private:
  void Compact();
  std::vector<std::byte> buf_;
  size_t read_ = 0;
};

// An empty buffer from the byte-buffer pool, or a new one.
ByteBuffer GetBuffer();
// Empties buf and keeps it, storage and all, for a later GetBuffer.
void PutBuffer(ByteBuffer buf);

}  // namespace tarvok::common::pool
