// A pooled byte buffer with room kept free before and after its data, so
// that protocol layers can prepend headers and append trailers without
// copying the payload.
//
// Layout of the storage (offsets from its start):
//
//   0 ........ start ........ end ........ limit ........ Cap()
//   | headroom |     data     |   free     | trailer room |
//
// Extend and Write grow the data up to limit; ReserveTrailer moves limit down
// so that reads into the free space leave room for a trailer that
// ExtendTrailer appends later. Any request past these bounds is a bug and
// throws std::out_of_range naming the operation and the room there was.
#pragma once

#include <cstddef>
#include <span>

#include "common/pool/pool.h"
#include "lib/runtime/error.h"

namespace tarvok::common::buf {

class Buffer {
 public:
  // No storage: Cap() is 0.
  Buffer() = default;
  // An empty buffer whose storage holds at least `size` bytes (all of the
  // pool class it came from is usable), drawn from alloc.
  static Buffer New(size_t size, pool::Allocator& alloc = pool::DefaultAllocator());

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // The data; valid until the buffer changes.
  std::span<std::byte> Bytes() const { return {base() + start_, end_ - start_}; }
  size_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return end_ == start_; }
  size_t Cap() const { return storage_.capacity(); }
  // Bytes before the data, for ExtendHeader.
  size_t Headroom() const { return start_; }
  // Bytes after the data that Extend and Write may use.
  size_t FreeLen() const { return limit_ - end_; }
  std::span<std::byte> FreeBytes() const { return {base() + end_, limit_ - end_}; }
  // Bytes after the data that ExtendTrailer may use (FreeLen and the reserve).
  size_t TrailerRoom() const { return Cap() - end_; }

  // Keeps the first n bytes of an empty buffer for headers; data then starts
  // at n. Throws unless the buffer is empty and n fits below limit.
  void ReserveHeader(size_t n);
  // Keeps the last n bytes of the free space for a trailer.
  void ReserveTrailer(size_t n);

  // Grows the data by n bytes at the front and returns them for writing.
  std::span<std::byte> ExtendHeader(size_t n);
  // Grows the data by n bytes at the end and returns them for writing (or,
  // after reading into FreeBytes(), to commit what was read).
  std::span<std::byte> Extend(size_t n);
  // Grows the data by n bytes at the end, into the trailer reserve if need be.
  std::span<std::byte> ExtendTrailer(size_t n);
  // Appends all of data, or nothing with ErrShortBuffer() when it does not fit
  // in FreeLen() (input size is not a bug).
  lib::runtime::Status Write(std::span<const std::byte> data);

  // Drops the first n bytes of the data; the dropped bytes become headroom.
  void Advance(size_t n);
  // Keeps the first n bytes of the data.
  void Truncate(size_t n);

  // Empties the buffer and drops both reservations.
  void Reset();
  // Returns the storage to its allocator; the buffer is then as if
  // default-constructed. Idempotent; the destructor does it too.
  void Release();

 private:
  std::byte* base() const { return storage_.data(); }
  [[noreturn]] void Misuse(const char* op, size_t n, size_t room, const char* what) const;

  pool::Bytes storage_;
  pool::Allocator* alloc_ = nullptr;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t limit_ = 0;
};

// A list of buffers handled as one message (a datagram assembled from several, a
// batch of frames).
using MultiBuffer = std::vector<Buffer>;
size_t TotalLen(std::span<const Buffer> buffers);
// Copies the buffers' data one after another into dst, as far as it goes;
// returns the count.
size_t CopyTo(std::span<const Buffer> buffers, std::span<std::byte> dst);

}  // namespace tarvok::common::buf
