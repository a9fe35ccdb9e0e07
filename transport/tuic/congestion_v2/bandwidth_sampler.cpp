/*
 * Turns sent, acknowledged and lost packets into bandwidth and RTT samples. Sending stores a
 * snapshot of the running totals under the packet number; the acknowledgement looks it up and
 * divides the growth in bytes since then by the time passed. A congestion event handles losses
 * first, then acknowledgements, and condenses them into one summary. The bytes newly acknowledged
 * then go to the tracker, which measures how far acknowledgements run ahead of the estimate.
 * Packets must be recorded as sent before their event arrives, because an unknown number yields no
 * sample.
 */
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <algorithm>

#include "lib/quic/saturating.h"

namespace tarvok::transport::tuic::congestion_v2 {

namespace sat = lib::quic::sat;

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration duration) {
  if (duration <= 0 || bytes <= 0) return 0;
  // Dividing before the conversion to bits truncates to whole bytes per second: 1200 bytes in 10
  // ms give 120,000 bytes, so 960,000 bits per second.
  uint64_t per_second = sat::Mul(static_cast<uint64_t>(bytes), uint64_t{1'000'000'000}) /
                        static_cast<uint64_t>(duration);
  return sat::Mul(per_second, uint64_t{8});
}

int maxExtraAckedEventFunc(const extraAckedEvent& a, const extraAckedEvent& b) {
  // Only extraAcked is ranked; events that differ just in bytes or time count as equal.
  return a.extraAcked > b.extraAcked ? 1 : (a.extraAcked == b.extraAcked ? 0 : -1);
}

maxAckHeightTracker::maxAckHeightTracker(RoundTripCount window)
    : filter_(window, maxExtraAckedEventFunc) {}

void maxAckHeightTracker::Update(Bandwidth bandwidth, RoundTripCount round, Time ack_time,
                                 ByteCount bytes_acked) {
  // A start time of 0 means no epoch yet, so the first acknowledgement only opens one and feeds
  // nothing to the filter.
  if (aggregationEpochStartTime_ == 0) {
    aggregationEpochBytes_ = bytes_acked;
    aggregationEpochStartTime_ = ack_time;
    return;
  }
  Duration elapsed = ack_time - aggregationEpochStartTime_;
  // The 128-bit product keeps bandwidth times nanoseconds from overflowing. At 8,000,000 bits per
  // second, 1 ms gives 1000 expected bytes.
  ByteCount expected = sat::ToI64(static_cast<sat::Int128>(bandwidth) * elapsed / 8'000'000'000);
  // The test uses the bytes gathered before this acknowledgement. Once they no longer exceed the
  // expectation the burst is over, and this acknowledgement opens the next epoch.
  if (aggregationEpochBytes_ <= sat::I64FromDouble(ackAggregationBandwidthThreshold_ * static_cast<double>(expected))) {
    aggregationEpochBytes_ = bytes_acked;
    aggregationEpochStartTime_ = ack_time;
    return;
  }
  aggregationEpochBytes_ = sat::Add(aggregationEpochBytes_, bytes_acked);
  // With 3000 bytes gathered, 1500 new and 1000 expected, the extra is 3500.
  filter_.Update(extraAckedEvent{sat::Sub(aggregationEpochBytes_, expected), aggregationEpochBytes_, elapsed},
                 round);
}

bandwidthSampler::bandwidthSampler(RoundTripCount max_ack_height_window)
    : maxAckHeightTracker_(max_ack_height_window) {}

void bandwidthSampler::OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool retransmittable) {
  lastSentPacket_ = number;
  if (!retransmittable) return;
  totalBytesSent_ = sat::Add(totalBytesSent_, bytes);
  // Nothing was in flight, so the reference point moves to this send; otherwise the idle time
  // would count in the next sample's intervals and lower its rate.
  if (bytes_in_flight == 0) {
    lastAckedPacketAckTime_ = sent_time;
    lastAckedPacketSentTime_ = sent_time;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  connectionStateOnSentPacket record;
  record.sentTime = sent_time;
  record.size = bytes;
  record.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  record.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  record.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  record.sendState = sendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_,
                                       sat::Add(bytes_in_flight, bytes)};
  (void)connectionStateMap_.Emplace(number, record);
}

void bandwidthSampler::OnAppLimited() {
  isAppLimited_ = true;
  // The phase lasts until a packet sent after this one is acknowledged.
  endOfAppLimitedPhase_ = lastSentPacket_;
}

sendTimeState bandwidthSampler::onPacketLost(PacketNumber number, ByteCount bytes_lost) {
  // Lost bytes count even when the packet has no record, unlike acknowledged bytes, which are
  // added only for a recorded packet.
  totalBytesLost_ = sat::Add(totalBytesLost_, bytes_lost);
  const connectionStateOnSentPacket* record = connectionStateMap_.GetEntry(number);
  if (!record) return sendTimeState{};
  sendTimeState state = record->sendState;
  state.isValid = true;
  return state;
}

bandwidthSample bandwidthSampler::onPacketAcknowledged(Time ack_time, PacketNumber number) {
  lastAckedPacket_ = number;
  const connectionStateOnSentPacket* record = connectionStateMap_.GetEntry(number);
  if (!record) return bandwidthSample{};
  // The total must grow before the acknowledgement rate is computed below, so that the rate
  // includes this packet's own bytes.
  totalBytesAcked_ = sat::Add(totalBytesAcked_, record->size);
  totalBytesSentAtLastAckedPacket_ = record->sendState.totalBytesSent;
  lastAckedPacketSentTime_ = record->sentTime;
  lastAckedPacketAckTime_ = ack_time;
  if (isAppLimited_ && (endOfAppLimitedPhase_ == -1 || endOfAppLimitedPhase_ < number)) isAppLimited_ = false;
  if (record->lastAckedPacketSentTime == 0) return bandwidthSample{};
  Bandwidth send_rate = kInfiniteBandwidth;
  // A packet sent at the reference time itself has no send interval; its rate stays infinite and
  // the acknowledgement rate decides alone.
  if (record->sentTime > record->lastAckedPacketSentTime) {
    send_rate = BandwidthFromDelta(record->sendState.totalBytesSent - record->totalBytesSentAtLastAckedPacket,
                                   record->sentTime - record->lastAckedPacketSentTime);
  }
  // Without time between the two acknowledgements no rate can be formed. The totals above stay
  // updated although the sample is invalid.
  if (ack_time <= record->lastAckedPacketAckTime) return bandwidthSample{};
  Bandwidth ack_rate = BandwidthFromDelta(totalBytesAcked_ - record->sendState.totalBytesAcked,
                                          ack_time - record->lastAckedPacketAckTime);
  bandwidthSample sample;
  // The lower rate wins, so acknowledgements arriving bunched together cannot raise the sample
  // above the rate of sending.
  sample.bandwidth = std::min(send_rate, ack_rate);
  sample.rtt = ack_time - record->sentTime;
  sample.sendRate = send_rate;
  sample.stateAtSend = record->sendState;
  sample.stateAtSend.isValid = true;
  return sample;
}

congestionEventSample bandwidthSampler::OnCongestionEvent(Time event_time, std::span<const AckedPacket> acked,
                                                          std::span<const LostPacket> lost, Bandwidth estimate,
                                                          Bandwidth upper_bound, RoundTripCount round) {
  congestionEventSample event;
  sendTimeState last_lost_state;
  PacketNumber last_lost = -1;
  for (const LostPacket& p : lost) {
    sendTimeState state = onPacketLost(p.packet_number, p.bytes_lost);
    if (state.isValid) {
      last_lost_state = state;
      last_lost = p.packet_number;
    }
  }
  // A loss-only event leaves the tracker and the sample fields at their defaults.
  if (acked.empty()) {
    event.lastPacketSendState = last_lost_state;
    return event;
  }
  sendTimeState last_acked_state;
  PacketNumber last_acked = -1;
  for (const AckedPacket& p : acked) {
    bandwidthSample sample = onPacketAcknowledged(event_time, p.packet_number);
    if (!sample.stateAtSend.isValid) continue;
    last_acked_state = sample.stateAtSend;
    last_acked = p.packet_number;
    if (sample.rtt != 0 && sample.rtt < event.sampleRtt) event.sampleRtt = sample.rtt;
    if (sample.bandwidth > event.sampleMaxBandwidth) {
      event.sampleMaxBandwidth = sample.bandwidth;
      event.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
    }
  }
  if (!last_lost_state.isValid) {
    event.lastPacketSendState = last_acked_state;
  } else if (!last_acked_state.isValid) {
    event.lastPacketSendState = last_lost_state;
  } else {
    // The state of the higher packet number is the more recent one.
    event.lastPacketSendState = last_lost > last_acked ? last_lost_state : last_acked_state;
  }
  // The ack event's end: the tracker sees the newly acknowledged bytes.
  Bandwidth b = std::min(std::max(estimate, event.sampleMaxBandwidth), upper_bound);
  ByteCount newly = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  // Zero when none of the acknowledged packets had a record; the tracker then keeps its epoch
  // unchanged.
  if (newly != 0) {
    totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
    maxAckHeightTracker_.Update(b, round, lastAckedPacketAckTime_, newly);
  }
  return event;
}

}  // namespace tarvok::transport::tuic::congestion_v2
