// Flow control (RFC 9000 4) for one stream or the whole connection.
//
// Receiving: the peer may send up to Limit(). As the application reads, the
// limit moves on, announced once half the window is used. The window starts
// at the initial size and doubles, up to the maximum, whenever the window
// was used up within a few round trips (the reader keeps up with a path
// whose bandwidth-delay product is larger than the window).
//
// Sending: the peer's limit only ever rises; bytes sent never exceed it.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/quic/congestion.h"

namespace tarvok::lib::quic {

class RecvWindow {
 public:
  RecvWindow(uint64_t initial, uint64_t maximum)
      : window_(initial), max_window_(std::max(initial, maximum)), limit_(initial) {}

  uint64_t Limit() const { return limit_; }
  uint64_t Window() const { return window_; }
  // Whether data reaching end stays within the limit.
  bool Allows(uint64_t end) const { return end <= limit_; }

  // The application has consumed up to `consumed` bytes. Returns the new
  // limit when it should be announced now. srtt: the current smoothed RTT.
  std::optional<uint64_t> OnConsumed(uint64_t consumed, Time now, Duration srtt);
  // Grows the window to at least `window` (a connection window keeps
  // ahead of its streams' windows), within the maximum.
  void EnsureWindow(uint64_t window);

 private:
  uint64_t window_;
  uint64_t max_window_;
  uint64_t limit_;
  Time epoch_time_ = 0;      // when the current window started to be used
  uint64_t epoch_offset_ = 0;
};

class SendCredit {
 public:
  explicit SendCredit(uint64_t limit = 0) : limit_(limit) {}
  uint64_t Limit() const { return limit_; }
  uint64_t Used() const { return used_; }
  uint64_t Available() const { return limit_ > used_ ? limit_ - used_ : 0; }
  // A MAX_DATA / MAX_STREAM_DATA value; smaller ones are ignored.
  void Raise(uint64_t limit) { limit_ = std::max(limit_, limit); }
  void Use(uint64_t n) { used_ += n; }
  // Blocked at this limit, and whether that was already said.
  bool BlockedUnannounced() const { return Available() == 0 && blocked_sent_at_ != limit_ + 1; }
  void AnnounceBlocked() { blocked_sent_at_ = limit_ + 1; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  uint64_t blocked_sent_at_ = 0;  // limit + 1 at which DATA_BLOCKED went out
};

}  // namespace tarvok::lib::quic
