/*
 * Hands out byte buffers and growable buffers and takes them back for reuse. Get rounds a size up
 * to a power-of-two class and pops an idle allocation of that class, or makes one; Put works out
 * the class again from the capacity and pushes the allocation back. Both use sharded free lists,
 * in which a thread tries its own shard first, and what a full shard refuses is freed.
 */
#include "common/pool/pool.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/pool/free_list.h"

namespace tarvok::common::pool {

namespace detail {

size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  // Threads are numbered in order of first use; the lists mask the number down to a shard index.
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed);
  return shard;
}

size_t ShardCount() {
  static const size_t count = [] {
    size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    // The masking needs a power of two: 12 hardware threads give 16 shards, and 64 is the ceiling.
    // An unknown thread count, reported as 0, gives one shard.
    return std::min<size_t>(64, std::bit_ceil(hw));
  }();
  return count;
}

struct BytesAccess {
  static Bytes Adopt(std::byte* base, size_t len, size_t cap) { return Bytes(base, len, cap); }
  static size_t Offset(const Bytes& b) { return b.offset_; }
  // Takes the allocation out of b, leaving b empty.
  static std::byte* Release(Bytes& b) {
    std::byte* base = b.base_;
    b.base_ = nullptr;
    b.offset_ = b.len_ = b.cap_ = 0;
    return base;
  }
};

}  // namespace detail

Bytes Bytes::Make(size_t length, size_t capacity) {
  if (length > capacity) {
    throw std::out_of_range(
        fmt::format("pool.Bytes: length {} above capacity {}", length, capacity));
  }
  if (capacity == 0) return Bytes();
  return Bytes(new std::byte[capacity](), length, capacity);
}

Bytes::Bytes(Bytes&& other) noexcept
    : base_(other.base_), offset_(other.offset_), len_(other.len_), cap_(other.cap_) {
  other.base_ = nullptr;
  other.offset_ = other.len_ = other.cap_ = 0;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    delete[] base_;
    base_ = other.base_;
    offset_ = other.offset_;
    len_ = other.len_;
    cap_ = other.cap_;
    other.base_ = nullptr;
    other.offset_ = other.len_ = other.cap_ = 0;
  }
  return *this;
}

Bytes::~Bytes() { delete[] base_; }

void Bytes::Resize(size_t length) {
  if (length > cap_) {
    throw std::out_of_range(fmt::format("pool.Bytes: Resize({}) above capacity {}", length, cap_));
  }
  len_ = length;
}

void Bytes::Advance(size_t n) {
  if (n > len_) {
    throw std::out_of_range(fmt::format("pool.Bytes: Advance({}) past length {}", n, len_));
  }
  // base_ stays put so that the destructor can free the whole allocation. The capacity shrinks
  // with the front: 128 advanced by 64 leaves 64 at offset 64.
  offset_ += n;
  len_ -= n;
  cap_ -= n;
}

namespace {

// Idle buffers one shard keeps per class: about 256 KiB, and at least four.
size_t ShardLimit(size_t class_size) { return std::max<size_t>(4, (256 * 1024) / class_size); }

int ClassIndex(size_t size) {
  if (size <= kMinClassSize) return 0;
  // Using size - 1 keeps exact powers in their own class: 128 gives 7 - 6 = 1, while 129 gives 8 -
  // 6 = 2.
  return std::bit_width(size - 1) - 6;
}

class defaultAllocator final : public Allocator {
 public:
  defaultAllocator() {
    for (int k = 0; k < kClassCount; ++k) {
      lists_[k] = std::make_unique<detail::ShardedList<std::byte*>>(ShardLimit(kMinClassSize << k));
    }
  }

  ~defaultAllocator() override {
    for (auto& list : lists_) {
      for (std::byte* p : list->Drain()) delete[] p;
    }
  }

  Bytes Get(int64_t size) override {
    if (size < 0) {
      std::fputs("alloc.Get: len out of range\n", stderr);
      std::abort();
    }
    if (size == 0) return Bytes();
    // Sizes above the largest class get an exact allocation, which Put later leaves to the
    // destructor.
    if (size_t(size) > kMaxClassSize) return Bytes::Make(size_t(size), size_t(size));
    int k = ClassIndex(size_t(size));
    size_t class_size = kMinClassSize << k;
    std::byte* base = nullptr;
    if (auto reused = lists_[k]->Pop()) {
      base = *reused;
    } else {
      base = new std::byte[class_size]();
    }
    // The capacity is the full class size, from which Put finds the list again: Get(100) has
    // length 100 and capacity 128.
    return detail::BytesAccess::Adopt(base, size_t(size), class_size);
  }

  Status Put(Bytes buf) override {
    size_t cap = buf.capacity();
    if (cap == 0 || cap > kMaxClassSize) return {};
    // This comes before the minimum check, so a capacity of 48 is an error while 32 is accepted
    // and simply freed.
    if (!std::has_single_bit(cap)) return Fail("allocator Put() incorrect buffer size");
    if (cap < kMinClassSize) return {};
    // A view cut from a larger allocation has a class-sized capacity but not
    // a class-sized allocation; it is accepted and released.
    if (detail::BytesAccess::Offset(buf) != 0) return {};
    int k = std::countr_zero(cap) - 6;
    // buf must give up the allocation before it is pushed, or its destructor would free memory the
    // list now holds.
    std::byte* base = detail::BytesAccess::Release(buf);
    if (auto rest = lists_[k]->Push(base)) delete[] *rest;
    return {};
  }

 private:
  std::array<std::unique_ptr<detail::ShardedList<std::byte*>>, kClassCount> lists_;
};

detail::ShardedList<ByteBuffer>& ByteBufferList() {
  // Never destroyed, like the default allocator.
  static auto* const list = new detail::ShardedList<ByteBuffer>(64);
  return *list;
}

}  // namespace

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<defaultAllocator>(); }

Allocator& DefaultAllocator() {
  // Never destroyed: buffers may still go back from threads that outlive
  // static destruction.
  static Allocator* const alloc = NewAllocator().release();
  return *alloc;
}

Bytes Get(int64_t size) { return DefaultAllocator().Get(size); }
Status Put(Bytes buf) { return DefaultAllocator().Put(std::move(buf)); }

void ByteBuffer::Compact() {
  // Once everything written has been read, writing starts over at the front.
  if (read_ != 0 && read_ == buf_.size()) Reset();
}

void ByteBuffer::Write(std::span<const std::byte> data) {
  Compact();
  buf_.insert(buf_.end(), data.begin(), data.end());
}

void ByteBuffer::WriteString(std::string_view s) { Write(std::as_bytes(std::span(s))); }

void ByteBuffer::WriteByte(uint8_t b) {
  Compact();
  buf_.push_back(std::byte{b});
}

void ByteBuffer::Grow(size_t n) {
  Compact();
  buf_.reserve(buf_.size() + n);
}

size_t ByteBuffer::Read(std::span<std::byte> dst) {
  size_t n = std::min(dst.size(), Len());
  if (n != 0) std::memcpy(dst.data(), buf_.data() + read_, n);
  read_ += n;
  return n;
}

// The span points into the buffer, so use it before the next write, which may overwrite or move
// the bytes.
std::span<const std::byte> ByteBuffer::Next(size_t n) {
  n = std::min(n, Len());
  auto out = std::span<const std::byte>(buf_).subspan(read_, n);
  read_ += n;
  return out;
}

void ByteBuffer::Truncate(size_t n) {
  if (n > Len()) {
    throw std::out_of_range(fmt::format("pool.ByteBuffer: Truncate({}) past length {}", n, Len()));
  }
  // n counts unread bytes: with 10 stored and 3 read, Truncate(2) leaves 5 stored.
  buf_.resize(read_ + n);
}

void ByteBuffer::Reset() {
  // Clearing keeps the vector's memory, which is what makes a returned buffer worth pooling.
  buf_.clear();
  read_ = 0;
}

ByteBuffer GetBuffer() {
  if (auto b = ByteBufferList().Pop()) return std::move(*b);
  return ByteBuffer();
}

void PutBuffer(ByteBuffer buf) {
  buf.Reset();
  // When the shard is full, the buffer comes back as the ignored result and is destroyed here.
  ByteBufferList().Push(std::move(buf));
}

}  // namespace tarvok::common::pool
