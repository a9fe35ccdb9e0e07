/*
 * Plans the connection writes for one session write. Bytes collected during a hold go in front of
 * the next write after release. While padding is on, the result is cut to the sizes the scheme
 * gives for the current packet number, and once that number reaches Stop, shaping ends for good.
 */
#include "transport/anytls/session/shaper.h"

#include <algorithm>

#include "transport/anytls/session/frame.h"

namespace tarvok::transport::anytls::session {

std::vector<std::vector<uint8_t>> WriteShaper::Plan(std::vector<uint8_t> bytes,
                                                    const padding::PaddingFactory* scheme) {
  std::vector<std::vector<uint8_t>> writes;
  if (buffering_) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return writes;
  }
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    bytes = std::move(buffer_);
    buffer_.clear();
  }
  if (send_padding_ && scheme != nullptr) {
    // Held and unshaped writes never get here, so the first shaped write is packet 1.
    uint32_t p = ++pkt_counter_;
    if (p >= scheme->Stop) {
      send_padding_ = false;
    } else {
      size_t at = 0;
      for (int64_t s : scheme->GenerateRecordPayloadSizes(p)) {
        size_t remaining = bytes.size() - at;
        if (s == padding::kCheckMark) {
          // A check mark ends the plan once all data is placed; with data left, the later sizes
          // still apply.
          if (remaining == 0) break;
          continue;
        }
        auto size = static_cast<size_t>(s);  // 1..kMaxRecordSize by construction
        if (remaining > size) {
          writes.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
          at += size;
        } else if (remaining > 0) {
          std::vector<uint8_t> w(bytes.begin() + at, bytes.end());
          // Padding needs room for a header and at least one byte; a smaller gap leaves the write
          // short of size.
          if (size >= remaining + kHeaderSize + 1) {
            AppendPaddingFrame(w, size - remaining - kHeaderSize);
          }
          writes.push_back(std::move(w));
          at = bytes.size();
        } else {
          std::vector<uint8_t> w;
          AppendPaddingFrame(w, size);
          writes.push_back(std::move(w));
        }
      }
      if (at < bytes.size()) writes.emplace_back(bytes.begin() + at, bytes.end());
      return writes;
    }
  }
  if (!bytes.empty()) writes.push_back(std::move(bytes));
  return writes;
}

}  // namespace tarvok::transport::anytls::session
