/*
 * Holds stream bytes on both sides of a connection. RecvBuffer checks incoming pieces against the
 * final size, appends in-order data to a ByteQueue for Read and keeps pieces beyond a hole until
 * Deliver can join them on. SendBuffer keeps written bytes from base_ onward; Next hands out
 * chunks, and OnAcked or OnLost later settles them through two RangeSets. Ranges are half-open,
 * and ranges that touch or overlap are merged, so one entry describes each unbroken run.
 */
#include "lib/quic/stream_buffer.h"

#include <algorithm>

namespace tarvok::lib::quic {

namespace {
// Below this the dropped front is not worth a move.
constexpr size_t kCompactAt = 64 << 10;
// An emptied queue keeps a block up to this size for the next bytes (a
// stream's send buffer and one write fit).
constexpr size_t kKeepCapacity = 4 << 20;
}  // namespace

void ByteQueue::Append(ByteView data) {
  // Room dropped at the front is used before the block grows: growing
  // would copy the live bytes anyway, and into a larger block.
  if (head_ > 0 && buf_.size() + data.size() > buf_.capacity()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

void ByteQueue::Drop(size_t n) {
  // Dropping only moves head_; the bytes stay in the block until it is emptied, compacted or about
  // to grow.
  head_ += std::min(n, Size());
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
    if (buf_.capacity() > kKeepCapacity) Bytes().swap(buf_);
  } else if (head_ >= kCompactAt && head_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

void ByteQueue::Clear() {
  // Swapping with a fresh object gives the block back, where clear() would keep its capacity.
  Bytes().swap(buf_);
  head_ = 0;
}

void RangeSet::Add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto p = std::prev(it);
    // An earlier range that merely touches start is merged too. Adding [10,20) to [0,10) and
    // [20,30) first grows to [0,20), then absorbs the last and leaves [0,30).
    if (p->second >= start) {
      start = p->first;
      end = std::max(end, p->second);
      it = ranges_.erase(p);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(start, end);
}

void RangeSet::Remove(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) --it;
  while (it != ranges_.end() && it->first < end) {
    const uint64_t rs = it->first, re = it->second;
    if (re <= start) {
      ++it;
      continue;
    }
    // A range cut in the middle leaves both ends: removing [30,50) from [0,100) leaves [0,30) and
    // [50,100).
    it = ranges_.erase(it);
    if (rs < start) ranges_.emplace(rs, start);
    if (re > end) {
      ranges_.emplace(end, re);
      break;
    }
  }
}

std::optional<std::pair<uint64_t, uint64_t>> RangeSet::Front() const {
  if (ranges_.empty()) return std::nullopt;
  return *ranges_.begin();
}

// One lookup is enough, because Add merges touching ranges and a covered span therefore lies
// within a single entry.
bool RangeSet::Covers(uint64_t start, uint64_t end) const {
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

Status RecvBuffer::Insert(uint64_t offset, ByteView data, bool fin) {
  const uint64_t end = offset + data.size();
  // Once the final size is known, no data may pass it and a second fin must name the same end.
  // This comes before any state changes.
  if (final_size_ && (end > *final_size_ || (fin && end != *final_size_))) {
    return Fail("quic: data beyond the final size");
  }
  if (fin) {
    if (end < highest_) return Fail("quic: final size below data already received");
    final_size_ = end;
  }
  highest_ = std::max(highest_, end);
  // A pure duplicate ends here, but only after its fin has been recorded.
  if (end <= contiguous_) return {};
  if (offset < contiguous_) {
    data = data.subspan(contiguous_ - offset);
    offset = contiguous_;
  }
  // Data in order goes straight to the reader, up to the first piece held.
  if (offset == contiguous_) {
    const uint64_t stop = pending_.empty() ? end : std::min(end, pending_.begin()->first);
    ready_.Append(data.first(static_cast<size_t>(stop - offset)));
    contiguous_ = stop;
    data = data.subspan(static_cast<size_t>(stop - offset));
    offset = stop;
    if (offset == end) {
      Deliver();
      return {};
    }
  }
  // Stores only the bytes not already held. With 10..20 pending and 5..25 arriving behind a hole,
  // 5..10 becomes a new piece, 10..20 is skipped and 20..25 is joined to the held piece.
  uint64_t cursor = offset;
  auto it = pending_.upper_bound(offset);
  if (it != pending_.begin()) {
    auto p = std::prev(it);
    cursor = std::max(cursor, p->first + p->second.size());
  }
  while (cursor < end) {
    if (it != pending_.end() && it->first <= cursor) {
      cursor = std::max<uint64_t>(cursor, it->first + it->second.size());
      ++it;
      continue;
    }
    const uint64_t stop = it != pending_.end() ? std::min(end, it->first) : end;
    auto from = data.begin() + static_cast<ptrdiff_t>(cursor - offset);
    auto to = from + static_cast<ptrdiff_t>(stop - cursor);
    // Data right after a held piece joins it: after one loss a whole window
    // arrives in order behind the hole, and that is one piece, not one per
    // frame.
    if (it != pending_.begin()) {
      auto before = std::prev(it);
      if (before->first + before->second.size() == cursor) {
        before->second.insert(before->second.end(), from, to);
        cursor = stop;
        continue;
      }
    }
    // Joining a held piece is exempt from this limit; only a new piece counts against it.
    if (pending_.size() >= kMaxGaps) return Fail("quic: too many gaps in received data");
    pending_.emplace_hint(it, cursor, Bytes(from, to));
    cursor = stop;
  }
  Deliver();
  return {};
}

void RecvBuffer::Deliver() {
  // A piece is handed over only when it starts exactly at contiguous_, and the loop goes on
  // because each one may close the gap to the next.
  while (!pending_.empty() && pending_.begin()->first == contiguous_) {
    const Bytes& b = pending_.begin()->second;
    ready_.Append(b);
    contiguous_ += b.size();
    pending_.erase(pending_.begin());
  }
}

size_t RecvBuffer::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), ready_.Size());
  const ByteView from = ready_.View(0, n);
  std::copy(from.begin(), from.end(), out.begin());
  ready_.Drop(n);
  read_offset_ += n;
  return n;
}

Status RecvBuffer::SetFinalSize(uint64_t size) {
  if (final_size_ && *final_size_ != size) return Fail("quic: final size changed");
  if (size < highest_) return Fail("quic: final size below data already received");
  final_size_ = size;
  // Raising highest_ to the final size makes any smaller size given later fail.
  highest_ = size;
  return {};
}

void RecvBuffer::Discard() {
  pending_.clear();
  ready_.Clear();
}

void SendBuffer::Write(ByteView data) { data_.Append(data); }

bool SendBuffer::HasPending(uint64_t limit) const {
  if (discarded_) return false;
  if (!lost_.Empty() || fin_lost_) return true;
  // New data needs room under limit, while lost data and a lost fin are pending whatever the
  // limit, since those offsets were sent before.
  if (sent_offset_ < WrittenOffset() && sent_offset_ < limit) return true;
  return fin_ && !fin_sent_ && sent_offset_ == WrittenOffset();
}

std::optional<SendChunk> SendBuffer::Next(size_t max_len, uint64_t limit) {
  if (discarded_) return std::nullopt;
  const uint64_t written = WrittenOffset();
  auto with_fin = [&](SendChunk c) {
    // The fin rides on whichever chunk ends at the last written byte, resent or new, unless it is
    // acknowledged or still out.
    if (fin_ && !fin_acked_ && c.offset + c.length == written && (!fin_sent_ || fin_lost_)) {
      c.fin = true;
      fin_sent_ = true;
      fin_lost_ = false;
    }
    return c;
  };
  // Lost ranges go ahead of new data. Front returns a copy, so its bounds stay valid after Remove
  // changes the set.
  if (auto lost = lost_.Front(); lost && max_len > 0) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(lost->second - lost->first, max_len));
    lost_.Remove(lost->first, lost->first + len);
    return with_fin(SendChunk{lost->first, len, false});
  }
  if (sent_offset_ < written && sent_offset_ < limit && max_len > 0) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>({written - sent_offset_, limit - sent_offset_, max_len}));
    SendChunk c{sent_offset_, len, false};
    sent_offset_ += len;
    return with_fin(c);
  }
  // With no data left to carry it, the fin goes out in an empty chunk, even when max_len is 0.
  if (fin_ && sent_offset_ == written && (!fin_sent_ || fin_lost_) && !fin_acked_) {
    return with_fin(SendChunk{written, 0, false});
  }
  return std::nullopt;
}

ByteView SendBuffer::View(const SendChunk& c) const {
  // The chunk must not begin below base_, as bytes before it have been dropped.
  return data_.View(static_cast<size_t>(c.offset - base_), c.length);
}

void SendBuffer::OnAcked(const SendChunk& c) {
  if (c.fin) {
    fin_acked_ = true;
    fin_lost_ = false;
  }
  if (c.length == 0) return;
  acked_.Add(c.offset, c.offset + c.length);
  // Acknowledged bytes need no resending, even if an earlier copy was declared lost.
  lost_.Remove(c.offset, c.offset + c.length);
  DropAckedPrefix();
}

void SendBuffer::DropAckedPrefix() {
  while (auto front = acked_.Front()) {
    // A hole at base_ stops the release: with 0..10 unacknowledged, an acknowledged 10..20 stays
    // in the set until the first ten bytes are too.
    if (front->first > base_) break;
    const uint64_t new_base = std::max(base_, front->second);
    // Bounded by the queue's size because Discard empties it while acknowledgements can still
    // arrive and advance base_.
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(new_base - base_, data_.Size()));
    data_.Drop(drop);
    base_ = new_base;
    acked_.Remove(front->first, front->second);
  }
}

void SendBuffer::OnLost(const SendChunk& c) {
  if (discarded_) return;
  if (c.fin && !fin_acked_) fin_lost_ = true;
  uint64_t start = std::max(c.offset, base_);
  const uint64_t end = c.offset + c.length;
  // Only what the peer has not acknowledged through another copy.
  for (const auto& [as, ae] : acked_.Ranges()) {
    // Losing 0..100 with 30..50 acknowledged marks 0..30 here and 50..100 after the loop.
    if (as >= end) break;
    if (ae <= start) continue;
    if (as > start) lost_.Add(start, as);
    start = std::max(start, ae);
  }
  if (start < end) lost_.Add(start, end);
}

// Without an acknowledged fin this stays false, even when every written byte has been
// acknowledged.
bool SendBuffer::AllAcked() const { return fin_ && fin_acked_ && base_ == WrittenOffset(); }

void SendBuffer::Discard() {
  discarded_ = true;
  data_.Clear();
  lost_ = RangeSet();
}

}  // namespace tarvok::lib::quic
