// The early BBR sender ("bbr_quenzo_v1"). Its bandwidth estimate is the
// current window over the smoothed RTT, and its target window multiplies
// nanoseconds by bits per second, so in practice its floor F (datagram size
// x initial window) and ceiling C (datagram size x 10,000) decide the
// window. The CUBIC/NewReno sender uses the same pacer.
#pragma once

#include <memory>

#include "lib/quic/congestion.h"
#include "transport/tuic/congestion/bandwidth_sampler.h"
#include "transport/tuic/congestion/windowed_filter.h"
#include "transport/tuic/congestion_v2/bbr_phases.h"

namespace tarvok::transport::tuic::congestion {

using lib::quic::AckedPacket;
using lib::quic::LostPacket;
using lib::quic::Pacer;
using lib::quic::RttStats;

using congestion_v2::bbrMode;
using congestion_v2::bbrRecoveryState;

// The early pacer, pacing at 1.25 x bandwidth (bits per second in).
Pacer newPacer(std::function<uint64_t()> bits_per_second);

class bbrSender final : public lib::quic::SendAlgorithm {
 public:
  bbrSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window);

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() override { return recoveryState_ != bbrRecoveryState::kNotInRecovery; }
  bool InSlowStart() override { return mode_ == bbrMode::kStartup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;
  bool OffersCongestionEventEx() const override { return true; }
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override;

  // Window / smoothed RTT in bits per second; infinite without an RTT.
  Bandwidth BandwidthEstimate();
  ByteCount GetTargetCongestionWindow(double gain);
  ByteCount Floor() const;    // F
  ByteCount Ceiling() const;  // C

  // For tests and diagnostics.
  bbrMode Mode() const { return mode_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  ByteCount RecoveryWindow() const { return recoveryWindow_; }
  const Pacer& pacer() const { return pacer_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  uint64_t PacerBandwidth();

 private:
  bool UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacket> acked);
  ByteCount UpdateAckAggregationBytes(Time ack_time, ByteCount newly_acked);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain();
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  bbrMode mode_ = bbrMode::kStartup;
  const RttStats* rttStats_ = nullptr;
  ByteCount bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  int64_t roundTripCount_ = 0;
  PacketNumber lastSendPacket_ = 0;
  PacketNumber currentRoundTripEnd_ = 0;
  WindowedFilter maxBandwidth_{10};
  WindowedFilter maxAckHeight_{10};
  Time aggregationEpochStartTime_ = 0;
  ByteCount aggregationEpochBytes_ = 0;
  Duration minRtt_ = 0;
  Time minRttTimestamp_ = 0;
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  double highCwndGain_ = 2.77;
  double congestionWindowGain_ = 1.0;
  double congestionWindowGainConst_ = 2.0;
  int64_t numStartupRtts_ = 3;
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  congestion_v2::ProbeRttExit probeRttExit_;  // exitProbeRttAt and probeRttRoundPassed
  bool lastSampleIsAppLimited_ = false;
  bbrRecoveryState recoveryState_ = bbrRecoveryState::kNotInRecovery;
  PacketNumber endRecoveryAt_ = -1;
  ByteCount recoveryWindow_;
  ByteCount maxDatagramSize_;
  bool logged_shrink_ = false;
  Pacer pacer_;  // last: its first burst reads the estimate, hence the fields above
};

std::unique_ptr<bbrSender> NewBBRSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window);

}  // namespace tarvok::transport::tuic::congestion
