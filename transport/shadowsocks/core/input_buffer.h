// The decoders' input: a byte buffer that lends its free tail to the next
// read and keeps the unread part in front. Internal to the Shadowsocks
// codecs.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tarvok::transport::shadowsocks::core {

class InputBuffer {
 public:
  explicit InputBuffer(size_t capacity) : capacity_(capacity) {}
  std::span<uint8_t> Free() {
    if (buf_.empty()) buf_.resize(capacity_);
    if (r_ == w_) r_ = w_ = 0;
    if (w_ == buf_.size() && r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    return std::span(buf_).subspan(w_);
  }
  // Makes room so that n bytes from the read position fit.
  void Reserve(size_t n) {
    if (buf_.empty()) buf_.resize(capacity_);
    if (r_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
  }
  void Commit(size_t n) { w_ += n; }
  size_t Size() const { return w_ - r_; }
  uint8_t* Data() { return buf_.data() + r_; }
  void Consume(size_t n) { r_ += n; }

 private:
  size_t capacity_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
};

}  // namespace tarvok::transport::shadowsocks::core
