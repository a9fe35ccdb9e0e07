#include "lib/quic/flow_control.h"

#include <algorithm>

namespace tarvok::lib::quic {

std::optional<uint64_t> RecvWindow::OnConsumed(uint64_t consumed, Time now, Duration srtt) {
  if (epoch_time_ == 0) {
    epoch_time_ = now;
    epoch_offset_ = 0;
  }
  if (limit_ - std::min(consumed, limit_) > window_ / 2) return std::nullopt;
  // A whole window read within four round trips: the window, not the
  // reader, is what holds the transfer back.
  const Duration rtt = srtt > 0 ? srtt : RttStats::kInitialRtt;
  if (window_ < max_window_ && consumed - epoch_offset_ >= window_ / 2 && now - epoch_time_ < 4 * rtt) {
    window_ = std::min(window_ * 2, max_window_);
  }
  epoch_time_ = now;
  epoch_offset_ = consumed;
  limit_ = consumed + window_;
  return limit_;
}

void RecvWindow::EnsureWindow(uint64_t window) { window_ = std::max(window_, std::min(window, max_window_)); }

}  // namespace tarvok::lib::quic
