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

bool PeerIds::Open(uint32_t id) {
  if (id <= max_) return gaps_.erase(id) == 1;
  // Odd ids start at 1, even ones at 2; a jump far ahead keeps only the
  // last kMaxGaps skipped ids.
  uint32_t first = max_ == 0 ? (id % 2 == 1 ? 1 : 2) : max_ + 2;
  if (id > first && (id - first) / 2 > kMaxGaps) first = id - 2 * uint32_t(kMaxGaps);
  for (uint32_t g = first; g < id; g += 2) gaps_.insert(g);
  while (gaps_.size() > kMaxGaps) gaps_.erase(gaps_.begin());
  max_ = id;
  return true;
}

}  // namespace tarvok::lib::mux::detail
