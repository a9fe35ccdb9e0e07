// The decoders' input: a byte buffer that lends its free tail to the next
// read and keeps the unread part in front. Internal to the Shadowsocks
// codecs.
//
// Most connections sit idle in a read most of their life, so the storage
// starts small and doubles, up to its full capacity, each time a read fills
// it or a chunk needs the room; an idle connection then holds kInitial
// bytes, not several whole chunks. Once everything is consumed and the last
// read used less than a quarter of the storage, it falls back to twice that
// read (kInitial at least), so a connection that goes quiet after a bulk
// transfer does not keep the bulk-sized storage.
#pragma once

#include <cstdint>
#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

namespace tarvok::transport::shadowsocks::core {

class InputBuffer {
 public:
  static constexpr size_t kInitial = 2 * 1024;

  explicit InputBuffer(size_t capacity) : capacity_(capacity) {}
  std::span<uint8_t> Free() {
    if (buf_.empty()) buf_.resize(std::min(size_, capacity_));
    if (filled_) {
      // The last read filled what there was: bulk data is coming.
      filled_ = false;
      if (r_ > 0) Compact();
      buf_.resize(std::min(capacity_, 2 * buf_.size()));
    } else if (r_ == w_ && 8 * last_ < buf_.size() && buf_.size() > kInitial) {
      r_ = w_ = 0;
      buf_.resize(std::max({kInitial, std::bit_ceil(2 * last_), reserved_}));
      buf_.shrink_to_fit();
    }
    if (r_ == w_) r_ = w_ = 0;
    return std::span(buf_).subspan(w_);
  }
  // Makes room so that n bytes (at most the capacity) from the read
  // position fit.
  void Reserve(size_t n) {
    reserved_ = n;
    if (buf_.empty()) buf_.resize(std::min(size_, capacity_));
    if (r_ + n > buf_.size()) Compact();
    if (n > buf_.size()) buf_.resize(std::max(n, std::min(capacity_, 2 * buf_.size())));
  }
  void Commit(size_t n) {
    w_ += n;
    last_ = n;
    filled_ = w_ == buf_.size();
  }
  size_t Size() const { return w_ - r_; }
  uint8_t* Data() { return buf_.data() + r_; }
  void Consume(size_t n) {
    r_ += n;
    reserved_ = 0;
  }
  // Frees the storage when it holds no unread byte, for a reader about to
  // wait for input; the next Free or Reserve takes it again at the size Free
  // would have left it at, so a busy connection keeps its pace and a quiet
  // one comes back small.
  void Release() {
    if (r_ != w_ || buf_.empty()) return;
    size_ = buf_.size();
    if (8 * last_ < size_ && size_ > kInitial) {
      size_ = std::max({kInitial, std::bit_ceil(2 * last_), reserved_});
    }
    std::vector<uint8_t>().swap(buf_);
    r_ = w_ = 0;
  }

 private:
  void Compact() {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }

  size_t capacity_;
  // What the storage is taken at when there is none (after Release).
  size_t size_ = kInitial;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  // The size of the last read.
  size_t last_ = 0;
  // What the reader asked room for and has not consumed yet.
  size_t reserved_ = 0;
  // The last read took all the room there was (a compaction since does
  // not change that).
  bool filled_ = false;
};

}  // namespace tarvok::transport::shadowsocks::core
