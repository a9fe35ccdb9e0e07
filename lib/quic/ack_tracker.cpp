#include "lib/quic/ack_tracker.h"

namespace tarvok::lib::quic {

bool AckTracker::Seen(uint64_t pn) const {
  if (pn < floor_) return true;
  for (const AckRange& r : ranges_) {
    if (pn > r.largest) return false;
    if (pn >= r.smallest) return true;
  }
  return false;
}

void AckTracker::OnReceived(uint64_t pn, bool ack_eliciting, Time now) {
  const int64_t largest = Largest();
  // A gap below the new packet, or a packet below the largest, is reported
  // at once so the peer's loss detection sees it early.
  const bool out_of_order = largest >= 0 && pn != static_cast<uint64_t>(largest) + 1;
  if (largest < 0 || pn > static_cast<uint64_t>(largest)) largest_time_ = now;
  news_ = true;

  auto it = ranges_.begin();
  while (it != ranges_.end() && it->smallest > pn + 1) ++it;
  if (it == ranges_.end() || it->largest + 1 < pn) {
    ranges_.insert(it, AckRange{pn, pn});
  } else if (it->largest + 1 == pn) {
    it->largest = pn;
    // It may now touch the range above.
    if (it != ranges_.begin()) {
      auto above = std::prev(it);
      if (above->smallest == pn + 1) {
        above->smallest = it->smallest;
        ranges_.erase(it);
      }
    }
  } else if (it->smallest == pn + 1) {
    it->smallest = pn;
    auto below = std::next(it);
    if (below != ranges_.end() && below->largest + 1 == pn) {
      it->smallest = below->smallest;
      ranges_.erase(below);
    }
  }
  while (ranges_.size() > kMaxRanges) {
    floor_ = ranges_.back().largest + 1;
    ranges_.pop_back();
  }

  if (!ack_eliciting) return;
  if (!first_unacked_eliciting_) first_unacked_eliciting_ = now;
  ++eliciting_unacked_;
  if (immediate_ || out_of_order || eliciting_unacked_ >= 2) ack_needed_ = true;
}

std::optional<Time> AckTracker::AckDeadline() const {
  if (ack_needed_) return first_unacked_eliciting_.value_or(largest_time_);
  if (first_unacked_eliciting_) return *first_unacked_eliciting_ + max_ack_delay_;
  return std::nullopt;
}

Duration AckTracker::AckDelay(Time now) const {
  return now > largest_time_ ? now - largest_time_ : 0;
}

void AckTracker::OnAckSent() {
  news_ = false;
  ack_needed_ = false;
  eliciting_unacked_ = 0;
  first_unacked_eliciting_.reset();
}

void AckTracker::OnAckAcked(uint64_t largest) {
  // Ranges wholly at or below it are known to the peer. One range always
  // stays, so that the next ACK still names the largest packet received.
  while (ranges_.size() > 1 && ranges_.back().largest <= largest) {
    floor_ = ranges_.back().largest + 1;
    ranges_.pop_back();
  }
}

}  // namespace tarvok::lib::quic
