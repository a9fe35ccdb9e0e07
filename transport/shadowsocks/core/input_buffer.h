// The decoders' input: a byte buffer that lends its free tail to the next
// read and keeps the unread part in front. Internal to the Shadowsocks
// codecs.
//
// Most connections sit idle in a read most of their life, so the storage
// starts small and grows to its full capacity only when a read fills it or
// a chunk needs the room; an idle connection then holds kInitial bytes, not
// two whole chunks.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace tarvok::transport::shadowsocks::core {

class InputBuffer {
 public:
  static constexpr size_t kInitial = 2 * 1024;

  explicit InputBuffer(size_t capacity) : capacity_(capacity) {}
  std::span<uint8_t> Free() {
    if (buf_.empty()) buf_.resize(std::min(kInitial, capacity_));
    if (w_ == buf_.size()) {
      if (r_ > 0) Compact();
      // The last read filled what there was: bulk data is coming.
      if (buf_.size() < capacity_) buf_.resize(capacity_);
    }
    if (r_ == w_) r_ = w_ = 0;
    return std::span(buf_).subspan(w_);
  }
  // Makes room so that n bytes (at most the capacity) from the read
  // position fit.
  void Reserve(size_t n) {
    if (buf_.empty()) buf_.resize(std::min(kInitial, capacity_));
    if (r_ + n > buf_.size()) Compact();
    if (n > buf_.size()) buf_.resize(std::max(n, std::min(capacity_, 2 * buf_.size())));
  }
  void Commit(size_t n) { w_ += n; }
  size_t Size() const { return w_ - r_; }
  uint8_t* Data() { return buf_.data() + r_; }
  void Consume(size_t n) { r_ += n; }

 private:
  void Compact() {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }

  size_t capacity_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
};

}  // namespace tarvok::transport::shadowsocks::core
