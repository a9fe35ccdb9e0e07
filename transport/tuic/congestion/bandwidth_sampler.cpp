/*
 * Derives a delivery rate for an acknowledged packet from counters saved when it was sent.
 * OnPacketSent copies the running totals and the last acknowledged packet's times into a record,
 * and OnPacketAcked compares that record with the present totals. The result is the lower of send
 * rate and acknowledgement rate, so a burst on one side alone does not inflate it. A number
 * without a record yields an empty sample, or no change when lost.
 */
#include "transport/tuic/congestion/bandwidth_sampler.h"

#include <algorithm>

#include "lib/quic/saturating.h"
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

namespace tarvok::transport::tuic::congestion {

namespace sat = lib::quic::sat;


void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                                    bool retransmittable) {
  lastSendPacket_ = number;
  if (!retransmittable) return;
  totalBytesSent_ = sat::Add(totalBytesSent_, bytes);
  // Sending from idle moves both reference points to this packet, which keeps the idle gap out of
  // the rates. Its own send interval is then zero, so the acknowledgement rate decides.
  if (bytes_in_flight == 0) {
    lastAckedPacketAckTime_ = sent_time;
    lastAckedPacketSentTime_ = sent_time;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  if (connectionStats_.contains(number)) return;  // a number sent twice keeps its first record
  ConnectionStateOnSentPacket r;
  r.packetNumber = number;
  r.sendTime = sent_time;
  r.size = bytes;
  r.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  r.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  r.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  r.sendTimeState = SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_};
  connectionStats_.emplace(number, r);
}

void BandwidthSampler::OnCongestionEvent(PacketNumber number) {
  auto it = connectionStats_.find(number);
  if (it == connectionStats_.end()) return;
  totalBytesLost_ = sat::Add(totalBytesLost_, it->second.size);
  connectionStats_.erase(it);
}

BandwidthSample BandwidthSampler::OnPacketAcked(Time ack_time, PacketNumber number) {
  auto it = connectionStats_.find(number);
  if (it == connectionStats_.end()) return BandwidthSample{};
  // The inner step holds a reference into the map, so the erase must come after it.
  BandwidthSample sample = onPacketAckedInner(ack_time, number, it->second);
  connectionStats_.erase(it);
  return sample;
}

BandwidthSample BandwidthSampler::onPacketAckedInner(Time ack_time, PacketNumber number,
                                                     const ConnectionStateOnSentPacket& r) {
  totalBytesAcked_ = sat::Add(totalBytesAcked_, r.size);
  totalBytesSentAtLastAckedPacket_ = r.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = r.sendTime;
  lastAckedPacketAckTime_ = ack_time;
  if (isAppLimited_ && endOfAppLimitedPhase_ < number) isAppLimited_ = false;
  // Time 0 means no reference point existed at send; the totals above still advance.
  if (r.lastAckedPacketSentTime == 0) return BandwidthSample{};
  Bandwidth send_rate = kInfiniteBandwidth;
  if (r.sendTime > r.lastAckedPacketSentTime) {
    send_rate = congestion_v2::BandwidthFromDelta(r.sendTimeState.totalBytesSent - r.totalBytesSentAtLastAckedPacket,
                     r.sendTime - r.lastAckedPacketSentTime);
  }
  if (ack_time <= r.lastAckedPacketAckTime) return BandwidthSample{};
  // The acked total already includes this packet: 1200 bytes sent from idle and acknowledged 50 ms
  // later count as 1200 bytes over 50 ms.
  Bandwidth ack_rate = congestion_v2::BandwidthFromDelta(totalBytesAcked_ - r.sendTimeState.totalBytesAcked, ack_time - r.lastAckedPacketAckTime);
  BandwidthSample s;
  s.bandwidth = std::min(send_rate, ack_rate);
  s.rtt = ack_time - r.sendTime;
  s.stateAtSend = r.sendTimeState;
  s.stateAtSend.isValid = true;
  return s;
}

}  // namespace tarvok::transport::tuic::congestion
