// The byte streams under CRYPTO and STREAM frames. RecvBuffer reassembles
// data arriving at any offset, in any order and with any overlap, and hands
// it out in order. SendBuffer keeps written bytes until the peer has
// acknowledged them, and says what to send next: data declared lost first,
// then new data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "lib/quic/wire.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::quic {

using lib::runtime::Status;

// Bytes appended at the back and dropped from the front, held in one
// contiguous block so any run of them is a span: frames are written from
// it and read into it with one copy. The front is moved down only once
// half the block is dropped, so every byte moves at most about once.
class ByteQueue {
 public:
  void Append(ByteView data);
  void Drop(size_t n);
  size_t Size() const { return buf_.size() - head_; }
  bool Empty() const { return Size() == 0; }
  // n bytes from the pos-th on; valid until the next Append or Drop.
  ByteView View(size_t pos, size_t n) const { return ByteView(buf_).subspan(head_ + pos, n); }
  void Clear();

 private:
  Bytes buf_;
  size_t head_ = 0;
};

// Disjoint half-open ranges [start, end), merged when they touch.
class RangeSet {
 public:
  void Add(uint64_t start, uint64_t end);
  void Remove(uint64_t start, uint64_t end);
  bool Empty() const { return ranges_.empty(); }
  // The first range, if any.
  std::optional<std::pair<uint64_t, uint64_t>> Front() const;
  // Whether [start, end) is wholly inside.
  bool Covers(uint64_t start, uint64_t end) const;
  size_t Count() const { return ranges_.size(); }
  const std::map<uint64_t, uint64_t>& Ranges() const { return ranges_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // start -> end
};

class RecvBuffer {
 public:
  // Stores data at offset. Fails (FINAL_SIZE_ERROR for the caller) when it
  // contradicts a known final size, and when the data held out of order is
  // cut into more than kMaxGaps pieces (tiny frames spread over the window
  // would otherwise cost far more memory than the window allows). fin marks offset + size as the end.
  // The caller bounds offsets by flow control first, so what is kept never
  // exceeds the receive window.
  Status Insert(uint64_t offset, ByteView data, bool fin);
  // Copies out contiguous data; returns the bytes copied.
  size_t Read(std::span<uint8_t> out);
  size_t Readable() const { return ready_.Size(); }
  // Everything up to the final size has been read.
  bool Finished() const { return final_size_ && read_offset_ == *final_size_; }
  // Everything up to the final size has arrived (maybe not read yet).
  bool AllReceived() const { return final_size_ && contiguous_ == *final_size_; }
  uint64_t ReadOffset() const { return read_offset_; }
  // The largest offset any frame reached (for flow control accounting).
  uint64_t HighestOffset() const { return highest_; }
  std::optional<uint64_t> FinalSize() const { return final_size_; }
  // Sets the final size from a RESET_STREAM.
  Status SetFinalSize(uint64_t size);
  // Drops everything held (after a reset or stop-sending).
  void Discard();

 private:
  void Deliver();

 public:
  static constexpr size_t kMaxGaps = 1024;

 private:
  std::map<uint64_t, Bytes> pending_;  // disjoint, all above contiguous_
  ByteQueue ready_;
  uint64_t contiguous_ = 0;  // bytes in order so far (read or ready)
  uint64_t read_offset_ = 0;
  uint64_t highest_ = 0;
  std::optional<uint64_t> final_size_;
};

struct SendChunk {
  uint64_t offset = 0;
  size_t length = 0;
  bool fin = false;
};

class SendBuffer {
 public:
  void Write(ByteView data);
  // No more data after what was written.
  void Finish() { fin_ = true; }
  bool Finished() const { return fin_; }
  // Bytes written in all, and bytes written but never sent.
  uint64_t WrittenOffset() const { return base_ + data_.Size(); }
  uint64_t Unsent() const { return WrittenOffset() - sent_offset_; }
  uint64_t SentOffset() const { return sent_offset_; }
  size_t Buffered() const { return data_.Size(); }

  // Whether anything waits to be sent, given that new data may not go past
  // limit (flow control); lost data and a lone FIN are always sendable.
  bool HasPending(uint64_t limit) const;
  // The next chunk of at most max_len bytes, lost data first, new data up
  // to limit. Marks it sent. None when nothing waits.
  std::optional<SendChunk> Next(size_t max_len, uint64_t limit);
  // The bytes of a chunk previously returned by Next (still held: nothing
  // is dropped before it is acknowledged); valid until the next Write or
  // acknowledgement.
  ByteView View(const SendChunk& c) const;

  void OnAcked(const SendChunk& c);
  void OnLost(const SendChunk& c);
  // Every byte and the FIN are acknowledged.
  bool AllAcked() const;
  // Forgets everything (after a reset): nothing more is sent.
  void Discard();

 private:
  void DropAckedPrefix();

  ByteQueue data_;  // bytes from base_ on
  uint64_t base_ = 0;
  uint64_t sent_offset_ = 0;  // new data below this has been sent once
  RangeSet acked_;
  RangeSet lost_;
  bool fin_ = false;
  bool fin_sent_ = false;
  bool fin_lost_ = false;
  bool fin_acked_ = false;
  bool discarded_ = false;
};

}  // namespace tarvok::lib::quic
