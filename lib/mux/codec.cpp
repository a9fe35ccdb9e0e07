#include "lib/mux/codec.h"

#include <algorithm>
#include <cstring>

namespace tarvok::lib::mux::detail {

size_t ByteQueue::Take(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !chunks_.empty()) {
    auto& front = chunks_.front();
    const size_t k = std::min(out.size() - n, front.size() - head_);
    std::memcpy(out.data() + n, front.data() + head_, k);
    n += k;
    head_ += k;
    if (head_ == front.size()) {
      chunks_.pop_front();
      head_ = 0;
    }
  }
  size_ -= n;
  return n;
}

}  // namespace tarvok::lib::mux::detail
