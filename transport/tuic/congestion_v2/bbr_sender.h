// The BBR sender of TUIC and Hysteria2 connections ("bbr", "bbr_quenzo_v2"):
// it models the path's bottleneck bandwidth and minimum RTT and derives the
// window from their product; pacing runs at twice the estimate.
#pragma once

#include <memory>

#include "lib/quic/congestion.h"
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "transport/tuic/congestion_v2/bbr_phases.h"

namespace tarvok::transport::tuic::congestion_v2 {

using lib::quic::Pacer;
using lib::quic::RttStats;

// The smallest window the sender works with, room for four 1280-byte datagrams.
// GetCongestionWindow returns exactly this during probe RTT.
inline constexpr ByteCount kMinCongestionWindow = 5120;
// Keeps pacing moving while the estimate is still 0: a 1280-byte packet then costs 1280 / 65,536
// s, about 19.5 ms.
inline constexpr uint64_t kMinPacerBandwidth = 65'536;  // bytes per second

// State changes arrive through OnPacketSent and OnCongestionEventEx. The inline methods take no
// lock, so calls on one sender must not overlap.
class bbrSender final : public lib::quic::SendAlgorithm {
 public:
  bbrSender(ByteCount initial_max_datagram_size, ByteCount initial_window, ByteCount max_window);

  // The comparison is strict and ignores the size of the next packet: with a window of 5120, 5119
  // bytes in flight still admit a full datagram, while 5120 admit none.
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  // Asks for a whole datagram's worth of budget, so with a maximum of 1252 a budget of 1251 still
  // holds the sender back.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() override { return recoveryState_ != bbrRecoveryState::kNotInRecovery; }
  bool InSlowStart() override { return mode_ == bbrMode::kStartup; }
  void MaybeExitSlowStart() override {}
  // Empty, like OnPacketAcked below: acknowledgements and losses count only when they come through
  // OnCongestionEventEx, which takes both for one event together.
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  // The pointer is borrowed, so the statistics must outlive the sender; it is null until this is
  // called.
  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool OffersCongestionEventEx() const override { return true; }
  // prior_in_flight is the amount before the packets of this event are taken off. Either span may
  // be empty; a loss timer brings losses only.
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override;

  // Bytes per second: twice the estimate, at least 64 KiB/s.
  uint64_t bandwidthForPacer() const;
  // In bits per second, unlike bandwidthForPacer: an estimate of 100,000,000 here becomes
  // 25,000,000 bytes per second there. It is 0 until a valid sample arrives.
  Bandwidth BandwidthEstimate() const { return maxBandwidth_.GetBest(); }
  // Gain times bandwidth times minimum RTT: 100 Mbit/s over 50 ms is 625,000 bytes, so a gain of 2
  // gives 1,250,000. Without an estimate the initial window stands in for the product.
  ByteCount getTargetCongestionWindow(double gain) const;

  // For tests and diagnostics.
  bbrMode Mode() const { return mode_; }
  bbrRecoveryState RecoveryState() const { return recoveryState_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  Duration MinRtt() const { return minRtt_; }
  RoundTripCount RoundTrips() const { return roundTripCount_; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  ByteCount MaxCongestionWindow() const { return maxCongestionWindow_; }
  const Pacer& pacer() const { return pacer_; }
  const bandwidthSampler& sampler() const { return sampler_; }

 private:
  Duration getMinRtt() const;
  void checkIfFullBandwidthReached(const sendTimeState& last_packet_send_state);
  void maybeExitStartupOrDrain();
  void maybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void calculateCongestionWindow(ByteCount bytes_acked);
  void calculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  const RttStats* rttStats_ = nullptr;
  Pacer pacer_;
  bbrMode mode_ = bbrMode::kStartup;
  bandwidthSampler sampler_;
  RoundTripCount roundTripCount_ = 0;
  // Packet numbers start at 0, so -1 marks that nothing has been sent.
  PacketNumber lastSentPacket_ = -1;
  PacketNumber currentRoundTripEnd_ = -1;
  uint64_t numLossEventsInRound_ = 0;
  ByteCount bytesLostInRound_ = 0;
  // Ages by round trips rather than by clock time, so an old peak expires only as rounds advance.
  WindowedFilter<Bandwidth, RoundTripCount> maxBandwidth_;
  // 0 means that no RTT sample has been taken yet.
  Duration minRtt_ = 0;
  Time minRttTimestamp_ = 0;
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  ByteCount maxCongestionWindow_;
  ByteCount minCongestionWindow_ = kMinCongestionWindow;
  double congestionWindowGain_ = 2.0;
  int64_t numStartupRtts_ = 3;
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  ProbeRttExit probeRttExit_;  // exitProbeRttAt and probeRttRoundPassed
  bool lastSampleIsAppLimited_ = false;
  bbrRecoveryState recoveryState_ = bbrRecoveryState::kNotInRecovery;
  PacketNumber endRecoveryAt_ = -1;
  ByteCount recoveryWindow_;
  // Never shrinks: after 1252, a call with 1200 is refused and one with 1400 is accepted.
  ByteCount maxDatagramSize_;
  ByteCount bytesInFlight_ = 0;
  bool logged_shrink_ = false;
};

// Initial maximum datagram size, initial and maximum window in bytes.
std::unique_ptr<bbrSender> newBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_window,
                                        ByteCount max_window);

}  // namespace tarvok::transport::tuic::congestion_v2
