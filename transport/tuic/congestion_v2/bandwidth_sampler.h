// The delivery-rate measurement of the BBR sender: per-packet send-time
// counters turned into bandwidth and RTT samples on acknowledgement, and the
// tracker of acknowledgements that arrive in bursts above the estimate.
#pragma once

#include <cstdint>
#include <span>

#include "lib/quic/congestion.h"
#include "transport/tuic/congestion_v2/packet_number_queue.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace tarvok::transport::tuic::congestion_v2 {

using lib::quic::AckedPacket;
using lib::quic::ByteCount;
using lib::quic::Duration;
using lib::quic::LostPacket;
using lib::quic::PacketNumber;
using lib::quic::Time;
// Bits per second; the largest value stands for infinite.
using Bandwidth = uint64_t;
using RoundTripCount = uint64_t;

// Serves as the neutral value in a minimum: a rate or bound that isn't known never lowers the
// other operand.
inline constexpr Bandwidth kInfiniteBandwidth = UINT64_MAX;

// bytes x 10^9 / duration (unsigned, truncating) x 8, saturating.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration duration);

// The totals as they stood when a packet was sent. A default-constructed one, with isValid false,
// means that no state was found.
struct sendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  // Includes the packet itself, as bytesInFlight does.
  ByteCount totalBytesSent = 0;
  // Subtracted from the total at acknowledgement, it gives the bytes delivered while the packet
  // was under way.
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount bytesInFlight = 0;
};

// Besides the snapshot it keeps the last acknowledged packet's send and acknowledgement times as
// known at sending, the starting points of the two rate intervals.
struct connectionStateOnSentPacket {
  Time sentTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0;
  Time lastAckedPacketAckTime = 0;
  sendTimeState sendState;  // the sendTimeState of the record
};

struct extraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta = 0;
  bool operator==(const extraAckedEvent&) const = default;
};

// Returns 1, 0 or -1 as a has more, equal or less extraAcked than b.
int maxExtraAckedEventFunc(const extraAckedEvent& a, const extraAckedEvent& b);

class maxAckHeightTracker {
 public:
  explicit maxAckHeightTracker(RoundTripCount window);
  // Bytes acknowledged beyond what bandwidth would have delivered since the
  // epoch began; feeds the filter when acknowledgements run ahead.
  void Update(Bandwidth bandwidth, RoundTripCount round, Time ack_time, ByteCount bytes_acked);
  // The best value within the filter's window, which is counted in round trips and not in time.
  ByteCount Get() const { return filter_.GetBest().extraAcked; }
  Time EpochStart() const { return aggregationEpochStartTime_; }
  ByteCount EpochBytes() const { return aggregationEpochBytes_; }

 private:
  WindowedFilter<extraAckedEvent, RoundTripCount> filter_;
  // 0 until the first acknowledgement opens an epoch.
  Time aggregationEpochStartTime_ = 0;
  ByteCount aggregationEpochBytes_ = 0;
  // Multiplies the expected bytes; at 1.0 an epoch ends as soon as its bytes are no more than
  // expected.
  double ackAggregationBandwidthThreshold_ = 1.0;
};

// Returned by default where no rate could be formed; stateAtSend.isValid tells the cases apart, as
// a bandwidth of 0 alone does not.
struct bandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = 0;
  Bandwidth sendRate = kInfiniteBandwidth;
  sendTimeState stateAtSend;
};

// The largest bandwidth and smallest nonzero RTT of one event may stem from different packets;
// sampleIsAppLimited belongs to the bandwidth's packet.
struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  Duration sampleRtt = INT64_MAX;  // no sample
  sendTimeState lastPacketSendState;
};

class bandwidthSampler {
 public:
  explicit bandwidthSampler(RoundTripCount max_ack_height_window);

  // bytes_in_flight excludes the packet being sent, and 0 marks a restart from idle.
  void OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool retransmittable);
  congestionEventSample OnCongestionEvent(Time event_time, std::span<const AckedPacket> acked,
                                          std::span<const LostPacket> lost, Bandwidth estimate,
                                          Bandwidth upper_bound, RoundTripCount round);
  void OnAppLimited();
  // After removal, a late acknowledgement of such a packet gives no sample and adds nothing to the
  // acknowledged total.
  void RemoveUpTo(PacketNumber number) { connectionStateMap_.RemoveUpTo(number); }

  ByteCount TotalBytesSent() const { return totalBytesSent_; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  bool IsAppLimited() const { return isAppLimited_; }
  ByteCount MaxAckHeight() const { return maxAckHeightTracker_.Get(); }
  const packetNumberIndexedQueue<connectionStateOnSentPacket>& Queue() const { return connectionStateMap_; }
  const maxAckHeightTracker& Tracker() const { return maxAckHeightTracker_; }

 private:
  sendTimeState onPacketLost(PacketNumber number, ByteCount bytes_lost);
  bandwidthSample onPacketAcknowledged(Time ack_time, PacketNumber number);

  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  // This and the two times below form the reference point copied into each new record. An
  // acknowledgement moves it forward, as does a send from idle.
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  Time lastAckedPacketSentTime_ = 0;
  Time lastAckedPacketAckTime_ = 0;
  PacketNumber lastSentPacket_ = -1;
  PacketNumber lastAckedPacket_ = -1;
  bool isAppLimited_ = false;
  // -1 if limiting was declared before a packet was sent; the next recorded acknowledgement then
  // ends the phase.
  PacketNumber endOfAppLimitedPhase_ = -1;
  packetNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap_;
  maxAckHeightTracker maxAckHeightTracker_;
  // The acknowledged total last passed to the tracker; the difference from the current total is
  // what the next event hands over.
  ByteCount totalBytesAckedAfterLastAckEvent_ = 0;
};

}  // namespace tarvok::transport::tuic::congestion_v2
