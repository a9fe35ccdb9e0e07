/*
 * Steers the congestion window through startup, drain, bandwidth probing and RTT probing, one step
 * per congestion event. OnCongestionEventEx feeds losses and acknowledgements to the sampler,
 * advances rounds and recovery, then moves the phase and finally recomputes both windows, since
 * these depend on the phase and its gain. The bandwidth estimate is read back from the current
 * window, so a change of phase or recovery state also alters pacing and the next target. Bytes in
 * flight come from the send-side calls, which therefore shape the phase decisions.
 */
#include "transport/tuic/congestion/bbr_sender.h"

#include <algorithm>

#include "lib/quic/cubic_sender.h"
#include "lib/quic/saturating.h"
#include "log/log.h"

namespace tarvok::transport::tuic::congestion {

namespace {

namespace sat = lib::quic::sat;
using congestion_v2::kDefaultMinRtt;
using congestion_v2::kMinRttExpiry;
using congestion_v2::kStartupGrowthTarget;

constexpr ByteCount kCeilingPackets = 10'000;

}  // namespace

Pacer newPacer(std::function<uint64_t()> bits_per_second) {
  return Pacer(lib::quic::EarlyPacerSettings(std::move(bits_per_second), 1252, true));
}

// max_window only seeds recoveryWindow_; Ceiling() does not use it. The pacer's callback captures
// this, so the object must stay at one address while the pacer lives.
bbrSender::bbrSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window)
    : congestionWindow_(initial_window),
      initialCongestionWindow_(initial_window),
      recoveryWindow_(max_window),
      maxDatagramSize_(max_datagram_size),
      pacer_(newPacer([this] { return BandwidthEstimate(); })) {}

std::unique_ptr<bbrSender> NewBBRSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window) {
  return std::make_unique<bbrSender>(max_datagram_size, initial_window, max_window);
}

// Both bounds saturate: a window configured beyond reason must not wrap
// into a negative one.
ByteCount bbrSender::Floor() const { return sat::Mul(maxDatagramSize_, initialCongestionWindow_); }
ByteCount bbrSender::Ceiling() const { return sat::Mul(maxDatagramSize_, kCeilingPackets); }

// Storing the value matters beyond this check: OnCongestionEventEx ignores its own in-flight
// argument, so drain, RTT probing and the recovery window use whatever was last stored here, in
// TimeUntilSend or in OnPacketSent.
bool bbrSender::CanSend(ByteCount bytes_in_flight) {
  bytesInFlight_ = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

Time bbrSender::TimeUntilSend(ByteCount bytes_in_flight) {
  bytesInFlight_ = bytes_in_flight;
  return pacer_.TimeUntilSend();
}

// RTT probing takes precedence over recovery and leaves congestionWindow_ untouched, so the former
// window is back in force when the phase ends.
ByteCount bbrSender::GetCongestionWindow() {
  if (mode_ == bbrMode::kProbeRtt) return Floor();
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

Bandwidth bbrSender::BandwidthEstimate() {
  if (!rttStats_ || rttStats_->SmoothedRtt() == 0) return kInfiniteBandwidth;
  auto window = static_cast<uint64_t>(GetCongestionWindow());
  auto srtt = static_cast<uint64_t>(rttStats_->SmoothedRtt());
  // A window of 12,520,000 bytes over 100 ms gives 125,200,000 bytes per second, hence
  // 1,001,600,000 bits per second.
  return window * uint64_t{1'000'000'000} / srtt * 8;
}

uint64_t bbrSender::PacerBandwidth() { return lib::quic::EarlyPacerBandwidth(BandwidthEstimate()); }

ByteCount bbrSender::GetTargetCongestionWindow(double gain) {
  Duration rtt = minRtt_ > 0 ? minRtt_ : kDefaultMinRtt;
  // Nanoseconds times bits per second, as the early sender computes it: an
  // infinite estimate read as signed is -1, so the product is negative and
  // the floor wins.
  int64_t product = sat::WrapMul(rtt, static_cast<int64_t>(BandwidthEstimate()));
  ByteCount window = sat::WrapI64FromDouble(static_cast<double>(product) * gain);
  // A zero product comes from a zero estimate, as when recoveryWindow_ has just been cleared
  // during recovery. The floor still wins unless the gain exceeds the datagram size.
  if (window == 0) window = sat::WrapI64FromDouble(static_cast<double>(initialCongestionWindow_) * gain);
  return std::max(window, Floor());
}

void bbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                             bool retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  lastSendPacket_ = number;
  bytesInFlight_ = bytes_in_flight;
  // The first send after an idle, app-limited spell sets this flag so that a minimum RTT which
  // merely aged meanwhile does not start RTT probing at the next event.
  if (bytes_in_flight == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_ == 0) aggregationEpochStartTime_ = sent_time;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, retransmittable);
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) {
    // Connections only raise the size; a smaller one is a caller's bug that
    // must not take the engine down. Keep the current size.
    if (!logged_shrink_) {
      logged_shrink_ = true;
      log::Errorln("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize_, size);
    }
    return;
  }
  // Floor() reads maxDatagramSize_, so this comparison must precede the assignment below. With an
  // initial window of 1280, going from 1252 to 1400 lifts a window at the floor from 1,602,560 to
  // 1,792,000.
  if (congestionWindow_ == Floor()) congestionWindow_ = sat::Mul(size, initialCongestionWindow_);
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void bbrSender::OnCongestionEventEx(ByteCount /*prior_in_flight*/, Time event_time,
                                    std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  // Snapshot taken before any acknowledgement is processed; later differences against it give the
  // bytes this event acknowledged, counted by recorded size.
  ByteCount acked_before = sampler_.TotalBytesAcked();
  for (const auto& p : lost) sampler_.OnCongestionEvent(p.packet_number);

  bool is_round_start = false;
  bool min_rtt_expired = false;
  ByteCount excess = 0;
  if (!acked.empty()) {
    PacketNumber last = acked.back().packet_number;
    // With the end at 10, an event whose last acknowledgement is 12 opens a round and moves the
    // end to 12. The count must advance before sampling, because the filters stamp their entries
    // with it.
    if (currentRoundTripEnd_ == 0 || currentRoundTripEnd_ < last) {
      currentRoundTripEnd_ = last;
      ++roundTripCount_;
      is_round_start = true;
    }
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);

    bool has_losses = !lost.empty();
    // Losses move the end to the newest packet sent, so the last argument below stays false until
    // another packet goes out.
    if (has_losses) endRecoveryAt_ = lastSendPacket_;
    if (congestion_v2::AdvanceRecovery(recoveryState_, has_losses, is_round_start, endRecoveryAt_ < lastSendPacket_)) {
      // While in recovery outside RTT probing, this zero makes the window read as 0 until
      // CalculateRecoveryWindow replaces it at the end of the event.
      recoveryWindow_ = 0;
      currentRoundTripEnd_ = lastSendPacket_;
    }
    excess = UpdateAckAggregationBytes(event_time, sampler_.TotalBytesAcked() - acked_before);
  }

  if (is_round_start && !isAtFullBandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain();
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  ByteCount bytes_acked = sampler_.TotalBytesAcked() - acked_before;
  ByteCount bytes_lost = 0;
  for (const auto& p : lost) bytes_lost = sat::Add(bytes_lost, p.bytes_lost);
  CalculateCongestionWindow(bytes_acked, excess);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

// Returns whether the old minimum RTT had expired, even though it has been replaced by then.
bool bbrSender::UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacket> acked) {
  Duration sample_min_rtt = kInfiniteRtt;
  for (size_t i = 0; i < acked.size(); ++i) {
    const AckedPacket& p = acked[i];
    if (p.bytes_acked == 0) {
      // The early sender stops the whole step here. The packets after this
      // one are acknowledged and will never be reported again, so their
      // records go now rather than stay for the connection's life.
      for (size_t k = i; k < acked.size(); ++k) sampler_.Forget(acked[k].packet_number);
      return false;
    }
    BandwidthSample sample = sampler_.OnPacketAcked(now, p.packet_number);
    lastSampleIsAppLimited_ = sample.stateAtSend.isAppLimited;
    // An app-limited sample may reflect a lack of data rather than the path, so it counts only
    // above the current estimate. Without a smoothed RTT that estimate is infinite and such
    // samples are all dropped.
    if (!(sample.stateAtSend.isAppLimited && sample.bandwidth <= BandwidthEstimate())) {
      maxBandwidth_.Update(static_cast<int64_t>(sample.bandwidth), roundTripCount_);
    }
    if (sample.rtt > 0 && sample.rtt < sample_min_rtt) sample_min_rtt = sample.rtt;
  }
  if (sample_min_rtt == kInfiniteRtt) return false;
  bool expired = minRtt_ > 0 && now > sat::Add(minRttTimestamp_, kMinRttExpiry);
  // Expiry accepts a larger value too: an expired 20 ms minimum with a 35 ms sample becomes 35 ms.
  if (expired || sample_min_rtt < minRtt_ || minRtt_ == 0) {
    minRtt_ = sample_min_rtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

ByteCount bbrSender::UpdateAckAggregationBytes(Time ack_time, ByteCount newly_acked) {
  // Bits per second times nanoseconds, unconverted: with any estimate above
  // 0 this dwarfs the epoch's bytes, so epochs restart on nearly every event.
  int64_t expected = sat::WrapMul(maxBandwidth_.GetBest(), ack_time - aggregationEpochStartTime_);
  if (aggregationEpochBytes_ <= expected) {
    aggregationEpochBytes_ = newly_acked;
    aggregationEpochStartTime_ = ack_time;
    return 0;
  }
  aggregationEpochBytes_ = sat::WrapAdd(aggregationEpochBytes_, newly_acked);
  // The expected count may have wrapped to a negative value, so the subtraction runs unsigned,
  // where overflow is defined.
  int64_t extra = static_cast<int64_t>(static_cast<uint64_t>(aggregationEpochBytes_) - static_cast<uint64_t>(expected));
  maxAckHeight_.Update(extra, roundTripCount_);
  return extra;
}

// Only rounds that miss the growth target in succession count towards leaving startup; an
// app-limited one neither adds to the count nor resets it.
void bbrSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited_) return;
  // An out-of-range product converts to the smallest signed value, read
  // as unsigned 2^63.
  auto target = static_cast<uint64_t>(
      sat::WrapI64FromDouble(static_cast<double>(bandwidthAtLastRound_) * kStartupGrowthTarget));
  if (BandwidthEstimate() >= target) {
    bandwidthAtLastRound_ = BandwidthEstimate();
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  ++roundsWithoutBandwidthGain_;
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_) isAtFullBandwidth_ = true;
}

void bbrSender::MaybeExitStartupOrDrain() {
  if (mode_ == bbrMode::kStartup && isAtFullBandwidth_) {
    mode_ = bbrMode::kDrain;
    congestionWindowGain_ = highCwndGain_;
  }
  // A separate test rather than an else, so startup can pass through drain within one event. The
  // target is at least Floor(), so in-flight data at or below the floor ends drain at once.
  if (mode_ == bbrMode::kDrain && bytesInFlight_ <= GetTargetCongestionWindow(1.0)) {
    mode_ = bbrMode::kProbeBandwidth;
    congestionWindowGain_ = congestionWindowGainConst_;
  }
}

void bbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exitingQuiescence_ && mode_ != bbrMode::kProbeRtt) {
    mode_ = bbrMode::kProbeRtt;
    probeRttExit_.at = 0;
  }
  if (mode_ == bbrMode::kProbeRtt) {
    // Repeated at each event of the phase, which keeps moving the app-limited mark to the newest
    // packet sent; samples stay marked until a later packet is acknowledged.
    sampler_.OnAppLimited();
    if (probeRttExit_.Step(now, is_round_start, bytesInFlight_, sat::Add(Floor(), maxDatagramSize_))) {
      // Restarting the expiry clock keeps the same old minimum from triggering another probe
      // straight away.
      minRttTimestamp_ = now;
      if (isAtFullBandwidth_) {
        mode_ = bbrMode::kProbeBandwidth;
        congestionWindowGain_ = congestionWindowGainConst_;
      } else {
        mode_ = bbrMode::kStartup;
        congestionWindowGain_ = highCwndGain_;
      }
    }
  }
  // Cleared after every event, so the exemption covers just the first one after idle.
  exitingQuiescence_ = false;
}

void bbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount /*excess*/) {
  if (mode_ == bbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestionWindowGain_);
  // The excess reaches the window through the maxAckHeight_ filter, which is why the parameter
  // itself is unused.
  if (isAtFullBandwidth_) target = sat::WrapAdd(target, maxAckHeight_.GetBest());
  congestionWindow_ = congestion_v2::NextCongestionWindow(congestionWindow_, target, isAtFullBandwidth_, bytes_acked,
                                                          sampler_.TotalBytesAcked(), initialCongestionWindow_,
                                                          Floor(), Ceiling());
}

// Runs on every event, in recovery or not, and after the phase step so that it sees the recovery
// state just set.
void bbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  recoveryWindow_ = congestion_v2::NextRecoveryWindow(recoveryWindow_, recoveryState_, bytesInFlight_, bytes_acked,
                                                      bytes_lost, maxDatagramSize_, Floor());
}

}  // namespace tarvok::transport::tuic::congestion
