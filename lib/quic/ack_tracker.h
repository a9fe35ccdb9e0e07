// What one packet number space has received, and when it must say so
// (RFC 9000 13.2): the ranges of packet numbers seen, duplicate detection,
// and the ACK deadline (at once for Initial and Handshake, for every second
// ack-eliciting packet and for packets out of order; otherwise after the
// maximum ACK delay).
#pragma once

#include <deque>
#include <optional>

#include "lib/quic/frames.h"
#include "lib/quic/congestion.h"

namespace tarvok::lib::quic {

class AckTracker {
 public:
  // immediate: Initial and Handshake spaces acknowledge without delay.
  AckTracker(bool immediate, Duration max_ack_delay) : immediate_(immediate), max_ack_delay_(max_ack_delay) {}

  // Whether pn was already received (or is too old to tell: below every
  // range we still keep, which counts as seen).
  bool Seen(uint64_t pn) const;
  // Records a newly received packet (call only when !Seen(pn)).
  void OnReceived(uint64_t pn, bool ack_eliciting, Time now);

  // When an ACK must go out; none when nothing awaits acknowledgement.
  std::optional<Time> AckDeadline() const;
  // Whether anything at all could be acknowledged (an ACK may ride along
  // on a packet sent for other reasons).
  bool HasRanges() const { return !ranges_.empty(); }
  // Whether a packet arrived since the last ACK went out: only then is a
  // ride-along ACK worth its bytes (it would repeat the last one).
  bool HasNews() const { return news_; }
  bool AckPending() const { return ack_needed_ || eliciting_unacked_ > 0; }

  // Ranges to send (largest first) and the delay since the largest arrived.
  const std::deque<AckRange>& Ranges() const { return ranges_; }
  Duration AckDelay(Time now) const;
  // An ACK carrying every range went out.
  void OnAckSent();
  // The peer acknowledged a packet of ours that carried an ACK up to
  // `largest`: ranges at or below it need not be sent again.
  void OnAckAcked(uint64_t largest);
  int64_t Largest() const { return ranges_.empty() ? -1 : static_cast<int64_t>(ranges_.front().largest); }

  // At most this many ranges are kept; the oldest go first.
  static constexpr size_t kMaxRanges = 64;

 private:
  bool immediate_;
  Duration max_ack_delay_;
  std::deque<AckRange> ranges_;  // descending, disjoint, not adjacent
  // Everything below this was forgotten (acknowledged long ago).
  uint64_t floor_ = 0;
  Time largest_time_ = 0;
  std::optional<Time> first_unacked_eliciting_;
  size_t eliciting_unacked_ = 0;
  bool ack_needed_ = false;  // out of order or threshold reached
  bool news_ = false;
};

}  // namespace tarvok::lib::quic
