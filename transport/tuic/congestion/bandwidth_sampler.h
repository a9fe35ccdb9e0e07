// The early sender's delivery-rate sampler: one record per ack-eliciting
// packet in a hash map, removed when the packet is acknowledged or lost.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "lib/quic/congestion.h"

namespace tarvok::transport::tuic::congestion {

using lib::quic::ByteCount;
using lib::quic::Duration;
using lib::quic::PacketNumber;
using lib::quic::Time;
using Bandwidth = uint64_t;  // bits per second

inline constexpr Bandwidth kInfiniteBandwidth = UINT64_MAX;
inline constexpr Duration kInfiniteRtt = INT64_MAX;

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packetNumber = 0;
  Time sendTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0;
  Time lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = kInfiniteRtt;
  SendTimeState stateAtSend;
};

class BandwidthSampler {
 public:
  void OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool retransmittable);
  // A lost packet: its record leaves and its size counts as lost.
  void OnCongestionEvent(PacketNumber number);
  BandwidthSample OnPacketAcked(Time ack_time, PacketNumber number);
  // Drops a record without counting it (a packet that will never be
  // reported again).
  void Forget(PacketNumber number) { connectionStats_.erase(number); }
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSendPacket_;
  }

  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  bool IsAppLimited() const { return isAppLimited_; }
  size_t Records() const { return connectionStats_.size(); }

 private:
  BandwidthSample onPacketAckedInner(Time ack_time, PacketNumber number, const ConnectionStateOnSentPacket& r);

  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  Time lastAckedPacketSentTime_ = 0;
  Time lastAckedPacketAckTime_ = 0;
  PacketNumber lastSendPacket_ = 0;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = 0;
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> connectionStats_;
};

}  // namespace tarvok::transport::tuic::congestion
