/*
 * Tracks sent packets per packet number space and turns sends, ACK frames and timer expiries into
 * controller events and lists of acknowledged or lost packets. OnPacketSent fills a space's map;
 * every erase goes through Remove, so the byte and ack-eliciting counters stay in step with it.
 * OnAck and OnTimeout both use DetectLost, which leaves behind the loss time that Deadline reads.
 * Deadline puts a pending loss time ahead of the probe timeout, and OnTimeout acts in that same
 * order.
 */
#include "lib/quic/recovery.h"

#include <algorithm>

namespace tarvok::lib::quic {

void Recovery::OnPacketSent(Space space, SentPacket p) {
  SpaceState& st = spaces_[Index(space)];
  if (st.discarded) return;
  if (p.in_flight) {
    armed_at_ = std::max(armed_at_, p.time);
    bytes_in_flight_ += static_cast<ByteCount>(p.bytes);
    if (p.ack_eliciting) {
      st.last_eliciting_time = p.time;
      ++st.eliciting_in_flight;
    }
  }
  {
    // The controller is told a bytes-in-flight figure that already includes this packet.
    auto cc = cc_->Lock();
    cc->OnPacketSent(p.time, bytes_in_flight_, static_cast<PacketNumber>(p.pn), static_cast<ByteCount>(p.bytes),
                     p.ack_eliciting);
  }
  // The number must be new in its space: emplace keeps an existing record, while the counters
  // above have already taken in the new packet.
  const uint64_t pn = p.pn;
  st.sent.emplace(pn, std::move(p));
}

// Undoes exactly what OnPacketSent counted, then erases. The iterator is dead afterwards, so
// callers copy the packet and step to the next one first.
void Recovery::Remove(SpaceState& st, std::map<uint64_t, SentPacket>::iterator it) {
  if (it->second.in_flight) {
    bytes_in_flight_ -= static_cast<ByteCount>(it->second.bytes);
    if (it->second.ack_eliciting) --st.eliciting_in_flight;
  }
  st.sent.erase(it);
}

TransportStatus Recovery::OnAck(Space space, const AckFrame& ack, Duration ack_delay, Time now, AckOutcome& out) {
  SpaceState& st = spaces_[Index(space)];
  if (st.discarded) return {};
  // Taken before any packet leaves the map, since the controller is given the amount in flight
  // before this ACK.
  const ByteCount prior_in_flight = bytes_in_flight_;
  bool largest_newly_acked = false;
  bool any_eliciting = false;
  Time largest_sent_time = 0;
  // Ranges are walked from last to first; with the largest range first in the frame, this makes
  // out.acked ascending.
  for (auto r = ack.ranges.rbegin(); r != ack.ranges.rend(); ++r) {
    // Only packets still tracked are visited, so a repeated ACK or a wide range over long-gone
    // numbers yields nothing.
    auto it = st.sent.lower_bound(r->smallest);
    while (it != st.sent.end() && it->first <= r->largest) {
      if (it->first == ack.Largest()) {
        largest_newly_acked = true;
        largest_sent_time = it->second.time;
      }
      any_eliciting = any_eliciting || it->second.ack_eliciting;
      auto next = std::next(it);
      SentPacket p = it->second;
      Remove(st, it);
      out.acked.push_back(std::move(p));
      it = next;
    }
  }
  // The initial -1 lets packet 0 count as a rise. This runs before the early return, so the
  // largest value advances even when no tracked packet was acknowledged.
  if (static_cast<int64_t>(ack.Largest()) > st.largest_acked) {
    st.largest_acked = static_cast<int64_t>(ack.Largest());
    out.new_largest = true;
  }
  if (out.acked.empty()) return {};
  armed_at_ = std::max(armed_at_, now);
  {
    auto cc = cc_->Lock();
    // A sample needs the send time of the largest packet, so that one must be newly acknowledged
    // here. Sent at 1000 ms and acknowledged at 1020 ms, it gives 20 ms; the peer's reported delay
    // is passed on only for the application space.
    if (largest_newly_acked && any_eliciting) {
      cc.Rtt().UpdateRtt(now - largest_sent_time, space == Space::kApplication ? ack_delay : 0, confirmed_);
      if (first_sample_time_ == 0 && cc.Rtt().HasSample()) first_sample_time_ = now;
    }
  }
  // Runs after the RTT update and the new largest_acked, as both decide what is lost. It takes the
  // controller lock itself, which is why the block above has released it.
  DetectLost(space, now, out.lost);
  // The client knows the server validated its address once a Handshake
  // packet is acknowledged.
  if (space == Space::kHandshake) peer_validated_ = true;
  pto_count_ = 0;

  const bool persistent = PersistentCongestion(out.lost, out.acked);
  auto cc = cc_->Lock();
  std::vector<AckedPacket> acked;
  bool any_in_flight = false;
  for (const SentPacket& p : out.acked) any_in_flight = any_in_flight || p.in_flight;
  if (any_in_flight) cc->MaybeExitSlowStart();
  for (const SentPacket& p : out.acked) {
    if (!p.in_flight) continue;
    cc->OnPacketAcked(static_cast<PacketNumber>(p.pn), static_cast<ByteCount>(p.bytes), prior_in_flight, now);
    acked.push_back(AckedPacket{static_cast<PacketNumber>(p.pn), static_cast<ByteCount>(p.bytes), 0});
  }
  std::vector<LostPacket> lost;
  for (const SentPacket& p : out.lost) {
    // A lost MTU probe stays in out.lost for the caller but never reaches the controller.
    if (!p.in_flight || p.mtu_probe) continue;
    cc->OnCongestionEvent(static_cast<PacketNumber>(p.pn), static_cast<ByteCount>(p.bytes), prior_in_flight);
    lost.push_back(LostPacket{static_cast<PacketNumber>(p.pn), static_cast<ByteCount>(p.bytes)});
  }
  // A rise in the peer's count of CE-marked packets is congestion the path
  // signalled without dropping (RFC 9002 section 7.1): a congestion event
  // without lost bytes for the frame's largest packet. Counts are read only
  // from an ACK that raises the largest acknowledged packet (RFC 9000
  // 13.4.2.1), so a reordered older ACK cannot signal one twice.
  if (ack.ecn && ack.ce > st.ecn_ce && out.new_largest) {
    st.ecn_ce = ack.ce;
    cc->OnCongestionEvent(static_cast<PacketNumber>(ack.Largest()), 0, prior_in_flight);
  }
  if (cc->OffersCongestionEventEx() && (!acked.empty() || !lost.empty())) {
    cc->OnCongestionEventEx(prior_in_flight, now, acked, lost);
  }
  if (persistent) cc->OnRetransmissionTimeout(true);
  return {};
}

bool Recovery::PersistentCongestion(const std::vector<SentPacket>& lost, const std::vector<SentPacket>& acked) const {
  if (first_sample_time_ == 0) return false;
  Time earliest = 0, latest = 0;
  for (const SentPacket& p : lost) {
    // Packets sent up to the first RTT sample are ignored. A zero in earliest means that no packet
    // has qualified yet.
    if (!p.ack_eliciting || p.time <= first_sample_time_) continue;
    if (earliest == 0 || p.time < earliest) earliest = p.time;
    latest = std::max(latest, p.time);
  }
  if (earliest == 0) return false;
  for (const SentPacket& p : acked) {
    if (p.time > earliest && p.time < latest) return false;
  }
  Duration srtt, var, max_ack_delay;
  {
    auto cc = cc_->Lock();
    srtt = cc.Rtt().SmoothedRtt();
    var = cc.Rtt().MeanDeviation();
    max_ack_delay = cc.Rtt().MaxAckDelay();
  }
  // With a smoothed RTT of 100 ms, a deviation of 10 ms and a maximum ACK delay of 25 ms, the
  // period is 100 + 40 + 25 = 165 ms, so the losses must span more than 495 ms.
  const Duration period = srtt + std::max(4 * var, kGranularity) + max_ack_delay;
  return latest - earliest > 3 * period;
}

void Recovery::DetectLost(Space space, Time now, std::vector<SentPacket>& lost) {
  SpaceState& st = spaces_[Index(space)];
  // Rebuilt from scratch on each call, so a time left by a packet since acknowledged cannot
  // linger.
  st.loss_time = 0;
  if (st.largest_acked < 0) return;
  Duration latest, smoothed;
  {
    auto cc = cc_->Lock();
    latest = cc.Rtt().LatestRtt();
    smoothed = cc.Rtt().SmoothedRtt();
  }
  Duration base = std::max(latest, smoothed);
  if (base == 0) base = RttStats::kInitialRtt;
  // Waits nine eighths of the larger RTT figure, and at least one millisecond: 80 ms gives 90 ms.
  const Duration loss_delay = std::max(base * 9 / 8, kGranularity);
  const Time lost_send_time = now - loss_delay;
  const uint64_t largest = static_cast<uint64_t>(st.largest_acked);
  for (auto it = st.sent.begin(); it != st.sent.end() && it->first <= largest;) {
    // Either test is enough. With 10 as the largest acknowledged, packet 7 is lost at once (7 + 3
    // = 10), while packet 8 waits for its time. Packets above the largest are not judged.
    if (it->second.time <= lost_send_time || largest >= it->first + kPacketThreshold) {
      auto next = std::next(it);
      SentPacket p = it->second;
      Remove(st, it);
      lost.push_back(std::move(p));
      it = next;
    } else {
      // The earliest such time becomes the loss timer. With an unchanged RTT, the packet meets the
      // time test exactly when that timer is due.
      const Time when = it->second.time + loss_delay;
      if (st.loss_time == 0 || when < st.loss_time) st.loss_time = when;
      ++it;
    }
  }
}

Duration Recovery::Pto(Space space) const {
  auto cc = cc_->Lock();
  const RttStats& rtt = cc.Rtt();
  Duration srtt = rtt.SmoothedRtt(), var = rtt.MeanDeviation();
  // Without a sample the deviation is half the initial RTT, so the period comes to three initial
  // RTTs before backoff.
  if (!rtt.HasSample()) {
    srtt = RttStats::kInitialRtt;
    var = RttStats::kInitialRtt / 2;
  }
  Duration d = srtt + std::max(4 * var, kGranularity);
  if (space == Space::kApplication) d += rtt.MaxAckDelay();
  // Each probe timeout in a row doubles the period: a count of 2 gives four times the base. The
  // cap bounds the shift.
  return d << std::min(pto_count_, 16);
}

std::optional<std::pair<Time, Space>> Recovery::PtoTime() const {
  const bool any_eliciting = std::any_of(spaces_.begin(), spaces_.end(), [](const SpaceState& s) {
    return !s.discarded && s.eliciting_in_flight > 0;
  });
  if (!any_eliciting) {
    // Anti-deadlock: the client probes until the server has validated it.
    if (!client_ || peer_validated_) return std::nullopt;
    const Space s = has_handshake_keys_ ? Space::kHandshake : Space::kInitial;
    return std::make_pair(armed_at_ + Pto(s), s);
  }
  std::optional<std::pair<Time, Space>> best;
  for (Space s : {Space::kInitial, Space::kHandshake, Space::kApplication}) {
    const SpaceState& st = spaces_[Index(s)];
    if (st.discarded || st.eliciting_in_flight == 0) continue;
    // Skipped even when it alone has packets in flight, in which case no probe timeout is armed at
    // all.
    if (s == Space::kApplication && !confirmed_) continue;
    const Time t = st.last_eliciting_time + Pto(s);
    if (!best || t < best->first) best = std::make_pair(t, s);
  }
  return best;
}

std::optional<Time> Recovery::Deadline(bool may_probe) const {
  Time earliest = 0;
  for (const SpaceState& st : spaces_) {
    if (!st.discarded && st.loss_time != 0 && (earliest == 0 || st.loss_time < earliest)) earliest = st.loss_time;
  }
  // A loss time wins even over an earlier probe timeout, and it may already lie in the past.
  if (earliest != 0) return earliest;
  if (!may_probe) return std::nullopt;
  if (auto pto = PtoTime()) return pto->first;
  return std::nullopt;
}

void Recovery::OnTimeout(Time now, TimeoutOutcome& out, bool may_probe) {
  // A loss timer first: declare what the time threshold now allows.
  for (Space s : {Space::kInitial, Space::kHandshake, Space::kApplication}) {
    SpaceState& st = spaces_[Index(s)];
    // Handles one due space per call. Another due space keeps its loss_time, so Deadline reports
    // it next.
    if (st.discarded || st.loss_time == 0 || st.loss_time > now) continue;
    const ByteCount prior = bytes_in_flight_;
    DetectLost(s, now, out.lost);
    ReportLoss(out.lost, prior, now);
    armed_at_ = std::max(armed_at_, now);
    return;
  }
  if (!may_probe) return;
  auto pto = PtoTime();
  // A call before the deadline changes nothing, so early or stale wakeups do not raise the
  // backoff.
  if (!pto || pto->first > now) return;
  ++pto_count_;
  armed_at_ = std::max(armed_at_, now);
  out.probe = pto->second;
}

void Recovery::ReportLoss(const std::vector<SentPacket>& lost_packets, ByteCount prior_in_flight, Time now) {
  std::vector<LostPacket> lost;
  // Computed before the lock below is taken, because PersistentCongestion locks the controller
  // itself.
  const bool persistent = PersistentCongestion(lost_packets, {});
  auto cc = cc_->Lock();
  for (const SentPacket& p : lost_packets) {
    if (!p.in_flight || p.mtu_probe) continue;
    cc->OnCongestionEvent(static_cast<PacketNumber>(p.pn), static_cast<ByteCount>(p.bytes), prior_in_flight);
    lost.push_back(LostPacket{static_cast<PacketNumber>(p.pn), static_cast<ByteCount>(p.bytes)});
  }
  if (cc->OffersCongestionEventEx() && !lost.empty()) cc->OnCongestionEventEx(prior_in_flight, now, {}, lost);
  if (persistent) cc->OnRetransmissionTimeout(true);
}

std::vector<SentPacket> Recovery::ResetSpace(Space space) {
  SpaceState& st = spaces_[Index(space)];
  std::vector<SentPacket> out;
  while (!st.sent.empty()) {
    out.push_back(st.sent.begin()->second);
    Remove(st, st.sent.begin());
  }
  // largest_acked and the CE count survive a reset. The probe backoff is shared by all spaces, so
  // it restarts for each of them.
  st.loss_time = 0;
  pto_count_ = 0;
  return out;
}

std::vector<SentPacket> Recovery::DiscardSpace(Space space) {
  SpaceState& st = spaces_[Index(space)];
  std::vector<SentPacket> out;
  while (!st.sent.empty()) {
    out.push_back(st.sent.begin()->second);
    Remove(st, st.sent.begin());
  }
  // From here on OnPacketSent and OnAck ignore the space, and the timers skip it.
  st.discarded = true;
  st.loss_time = 0;
  pto_count_ = 0;
  return out;
}

}  // namespace tarvok::lib::quic
