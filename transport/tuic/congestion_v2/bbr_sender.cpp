/*
 * Sets the window and pacing rate of a BBR sender from measured bandwidth and minimum RTT. Each
 * send is charged to the pacer and recorded by the sampler; each congestion event updates the
 * round and recovery state, asks the sampler for a summary, refreshes the bandwidth maximum and
 * minimum RTT, changes mode and finally computes both windows. That order matters, since later
 * steps read what earlier ones stored. Startup gives way to drain once bandwidth stops growing,
 * and an expired minimum RTT leads to a spell with the smallest window.
 */
#include "transport/tuic/congestion_v2/bbr_sender.h"

#include <algorithm>

#include "lib/quic/saturating.h"
#include "log/log.h"

namespace tarvok::transport::tuic::congestion_v2 {

namespace {

namespace sat = lib::quic::sat;

// Added to the minimum window, so that probe RTT's clock can start while in flight is still
// slightly above that window.
constexpr ByteCount kProbeRttExitAllowance = 1452;
constexpr RoundTripCount kBandwidthWindowRounds = 10;
constexpr RoundTripCount kMaxAckHeightWindow = 10;
// Both loss limits must be met in one round before losses alone end startup.
constexpr uint64_t kStartupLossEvents = 8;
constexpr double kStartupLossRate = 0.02;
constexpr ByteCount kInitialPacerBudget = 12'800;
constexpr ByteCount kInitialPacerDatagram = 1280;

}  // namespace

// The pacer's callback holds this sender's address, so a copied or moved sender would leave it
// pointing at the old object. The recovery window starts at the maximum and restricts nothing
// until recovery sets it.
bbrSender::bbrSender(ByteCount initial_max_datagram_size, ByteCount initial_window, ByteCount max_window)
    : pacer_([this] {
        lib::quic::PacerSettings s;
        s.initial_budget = kInitialPacerBudget;
        s.initial_max_datagram_size = kInitialPacerDatagram;
        s.bandwidth = [this] { return bandwidthForPacer(); };
        return s;
      }()),
      sampler_(kMaxAckHeightWindow),
      maxBandwidth_(kBandwidthWindowRounds, MaxFilter<Bandwidth>),
      congestionWindow_(initial_window),
      initialCongestionWindow_(initial_window),
      maxCongestionWindow_(max_window),
      recoveryWindow_(max_window),
      maxDatagramSize_(initial_max_datagram_size) {}

std::unique_ptr<bbrSender> newBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_window,
                                        ByteCount max_window) {
  return std::make_unique<bbrSender>(initial_max_datagram_size, initial_window, max_window);
}

// In probe RTT the stored window is bypassed, not overwritten, so it is available again on leaving
// that mode.
ByteCount bbrSender::GetCongestionWindow() {
  if (mode_ == bbrMode::kProbeRtt) return minCongestionWindow_;
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

uint64_t bbrSender::bandwidthForPacer() const {
  // The factor 0.125 turns bits into bytes: 8,000,000 bits per second with a gain of 2 become
  // 2,000,000 bytes per second. The floor below keeps sending possible while the estimate is still
  // 0.
  uint64_t rate =
      sat::U64FromDouble(static_cast<double>(BandwidthEstimate()) * congestionWindowGain_ * 0.125);
  return std::max(rate, kMinPacerBandwidth);
}

// 0 means unmeasured, so the sender's own minimum is preferred, then the connection's statistics,
// then the default.
Duration bbrSender::getMinRtt() const {
  if (minRtt_ != 0) return minRtt_;
  if (rttStats_ && rttStats_->MinRtt() != 0) return rttStats_->MinRtt();
  return kDefaultMinRtt;
}

ByteCount bbrSender::getTargetCongestionWindow(double gain) const {
  // Nanoseconds times bits per second can exceed 64 bits, hence the wider type. 100 ms at
  // 8,000,000 bits per second gives 100,000 bytes, and a gain of 2 doubles that.
  sat::Int128 bdp = static_cast<sat::Int128>(getMinRtt()) * BandwidthEstimate() / 8 / 1'000'000'000;
  ByteCount window = sat::I64FromDouble(static_cast<double>(sat::ToI64(bdp)) * gain);
  // Before a bandwidth sample exists the product is 0, and the initial window takes its place.
  if (window == 0) window = sat::I64FromDouble(static_cast<double>(initialCongestionWindow_) * gain);
  return std::max(window, minCongestionWindow_);
}

void bbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                             bool retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  lastSentPacket_ = number;
  bytesInFlight_ = bytes_in_flight;
  // Remembered until the next congestion event, so that a minimum RTT which expired during idle
  // time doesn't trigger probe RTT at once.
  if (bytes_in_flight == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, retransmittable);
  ByteCount window = GetCongestionWindow();
  // A gap of more than ten datagrams counts as too little data to send: with 1280-byte datagrams,
  // more than 12,800 bytes. Marking after the sampler recorded the packet leaves this packet's
  // snapshot unaffected and makes it the end of the phase.
  if (bytes_in_flight < window && window - bytes_in_flight > sat::Mul(ByteCount{10}, maxDatagramSize_)) {
    sampler_.OnAppLimited();
  }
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
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void bbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacket> acked,
                                    std::span<const LostPacket> lost) {
  // Taken before the sampler runs; the differences later give the bytes this event added.
  ByteCount total_acked_before = sampler_.TotalBytesAcked();
  ByteCount total_lost_before = sampler_.TotalBytesLost();

  ByteCount in_flight = prior_in_flight;
  for (const auto& p : acked) in_flight = sat::Sub(in_flight, p.bytes_acked);
  for (const auto& p : lost) in_flight = sat::Sub(in_flight, p.bytes_lost);
  // A connection never reports more leaving than was in flight; should one,
  // the window arithmetic below still starts from zero, not below it.
  bytesInFlight_ = std::max<ByteCount>(in_flight, 0);

  bool is_round_start = false;
  PacketNumber last_acked = acked.empty() ? -1 : acked.back().packet_number;
  // A round ends when a packet sent after its start is acknowledged. If it ends at 20 and 35 was
  // sent last, acknowledging 21 opens a round that lasts through 35. The last element must carry
  // the highest number.
  if (!acked.empty() && (currentRoundTripEnd_ == -1 || currentRoundTripEnd_ < last_acked)) {
    ++roundTripCount_;
    currentRoundTripEnd_ = lastSentPacket_;
    is_round_start = true;
  }

  bool has_losses = !lost.empty();
  // Before full bandwidth, losses don't start recovery; they only count toward ending startup.
  if (!acked.empty() && isAtFullBandwidth_) {
    // Further losses push the exit point out, so recovery lasts until a packet sent after the
    // latest loss event is acknowledged.
    if (has_losses) endRecoveryAt_ = lastSentPacket_;
    if (AdvanceRecovery(recoveryState_, has_losses, is_round_start, endRecoveryAt_ < last_acked)) {
      // The 0 is a marker that calculateRecoveryWindow replaces before this event ends.
      recoveryWindow_ = 0;
      currentRoundTripEnd_ = lastSentPacket_;
    }
  }

  congestionEventSample summary = sampler_.OnCongestionEvent(event_time, acked, lost, BandwidthEstimate(),
                                                             kInfiniteBandwidth, roundTripCount_);
  if (summary.lastPacketSendState.isValid) lastSampleIsAppLimited_ = summary.lastPacketSendState.isAppLimited;
  // An app-limited sample shows how much was offered, not what the path can carry, so it counts
  // only when it beats the current estimate.
  if (sampler_.TotalBytesAcked() != total_acked_before &&
      !(summary.sampleIsAppLimited && summary.sampleMaxBandwidth <= BandwidthEstimate())) {
    maxBandwidth_.Update(summary.sampleMaxBandwidth, roundTripCount_);
  }

  bool min_rtt_expired = false;
  if (summary.sampleRtt != INT64_MAX) {
    min_rtt_expired = minRtt_ != 0 && event_time > sat::Add(minRttTimestamp_, kMinRttExpiry);
    // An expired minimum is replaced even by a larger sample: 40 ms measured at 5 s gives way to
    // 55 ms at 15.001 s.
    if (min_rtt_expired || summary.sampleRtt < minRtt_ || minRtt_ == 0) {
      minRtt_ = summary.sampleRtt;
      minRttTimestamp_ = event_time;
    }
  }

  ByteCount bytes_lost = sampler_.TotalBytesLost() - total_lost_before;
  if (has_losses) {
    ++numLossEventsInRound_;
    bytesLostInRound_ = sat::Add(bytesLostInRound_, bytes_lost);
  }

  // Needs this event's loss counts and app-limited flag, so it follows both updates.
  if (is_round_start && !isAtFullBandwidth_) checkIfFullBandwidthReached(summary.lastPacketSendState);
  maybeExitStartupOrDrain();
  maybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_acked_before;
  calculateCongestionWindow(bytes_acked);
  calculateRecoveryWindow(bytes_acked, bytes_lost);

  if (!acked.empty()) {
    // Trailing the last acknowledged packet by two keeps the record just below it for a late
    // acknowledgement or loss.
    sampler_.RemoveUpTo(last_acked - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveUpTo(sat::Add(lost.back().packet_number, 1));
  }
  // Cleared last, because the full bandwidth check above judges the round that just ended.
  if (is_round_start) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

void bbrSender::checkIfFullBandwidthReached(const sendTimeState& last_packet_send_state) {
  if (lastSampleIsAppLimited_) return;
  // After 10 Mbit/s the estimate must reach 12.5 Mbit/s; 13 becomes the new baseline, while 12
  // counts as a round without growth.
  Bandwidth target = sat::U64FromDouble(static_cast<double>(bandwidthAtLastRound_) * kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidthAtLastRound_ = BandwidthEstimate();
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  ++roundsWithoutBandwidthGain_;
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_) {
    isAtFullBandwidth_ = true;
    return;
  }
  // Reached only in a round without enough growth. With 500,000 bytes in flight, more than 10,000
  // must have been lost.
  if (numLossEventsInRound_ >= kStartupLossEvents && last_packet_send_state.isValid &&
      last_packet_send_state.bytesInFlight > 0 && bytesLostInRound_ > 0 &&
      bytesLostInRound_ >
          sat::I64FromDouble(kStartupLossRate * static_cast<double>(last_packet_send_state.bytesInFlight))) {
    isAtFullBandwidth_ = true;
  }
}

void bbrSender::maybeExitStartupOrDrain() {
  if (mode_ == bbrMode::kStartup && isAtFullBandwidth_) mode_ = bbrMode::kDrain;
  // A separate test, so one event can pass from startup through drain when in flight already fits
  // one bandwidth-delay product.
  if (mode_ == bbrMode::kDrain && bytesInFlight_ <= getTargetCongestionWindow(1.0)) {
    mode_ = bbrMode::kProbeBandwidth;
  }
}

void bbrSender::maybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exitingQuiescence_ && mode_ != bbrMode::kProbeRtt) {
    mode_ = bbrMode::kProbeRtt;
    // Restarts the exit clock, which may still hold the time of an earlier probe.
    probeRttExit_.at = 0;
  }
  if (mode_ == bbrMode::kProbeRtt) {
    // Repeated on each event here, since the tiny window yields low samples that must not pass for
    // the path's bandwidth.
    sampler_.OnAppLimited();
    if (probeRttExit_.Step(now, is_round_start, bytesInFlight_, minCongestionWindow_ + kProbeRttExitAllowance)) {
      // Renews the minimum's age; otherwise it could still count as expired and bring probe RTT
      // straight back.
      minRttTimestamp_ = now;
      mode_ = isAtFullBandwidth_ ? bbrMode::kProbeBandwidth : bbrMode::kStartup;
    }
  }
  exitingQuiescence_ = false;
}

void bbrSender::calculateCongestionWindow(ByteCount bytes_acked) {
  if (mode_ == bbrMode::kProbeRtt) return;
  ByteCount target = getTargetCongestionWindow(congestionWindowGain_);
  // The extra room covers bursts of acknowledgements, which would otherwise leave the sender
  // waiting at a full window.
  if (isAtFullBandwidth_) target = sat::Add(target, sampler_.MaxAckHeight());
  congestionWindow_ = NextCongestionWindow(congestionWindow_, target, isAtFullBandwidth_, bytes_acked,
                                           sampler_.TotalBytesAcked(), initialCongestionWindow_,
                                           minCongestionWindow_, maxCongestionWindow_);
}

void bbrSender::calculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  // Uses in flight as it stands after this event's acknowledgements and losses; on entry with
  // 60,000 left and 3000 acknowledged, the window becomes 63,000 unless the floor is higher.
  recoveryWindow_ = NextRecoveryWindow(recoveryWindow_, recoveryState_, bytesInFlight_, bytes_acked, bytes_lost,
                                       maxDatagramSize_, minCongestionWindow_);
}

}  // namespace tarvok::transport::tuic::congestion_v2
