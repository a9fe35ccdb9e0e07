// Brutal: sends at the bandwidth the Hysteria server grants, raising the
// rate by the inverse of the measured acknowledgement rate to make up for
// loss. No slow start, no recovery: the window is target x RTT x 1.5 / ack
// rate and the pacer does the rest.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/quic/congestion.h"

namespace tarvok::transport::hysteria::congestion {

using lib::quic::AckedPacket;
using lib::quic::ByteCount;
using lib::quic::LostPacket;
using lib::quic::PacketNumber;
using lib::quic::Time;

struct pktInfo {
  int64_t Timestamp = 0;
  uint64_t AckCount = 0;
  uint64_t LossCount = 0;
};

inline constexpr ByteCount kWindowWithoutRtt = 10240;

class BrutalSender final : public lib::quic::SendAlgorithm {
 public:
  // bps: the target in bytes per second. A target of 0 sends nothing
  // useful (callers refuse such a grant); it never divides by zero and
  // keeps the window at its 10,240-byte floor.
  explicit BrutalSender(ByteCount bps);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override {
    maxDatagramSize_ = size;
    pacer_.SetMaxDatagramSize(size);
  }
  void SetRTTStatsProvider(const lib::quic::RttStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool OffersCongestionEventEx() const override { return true; }
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override;

  // The pacing rate: target / ack rate, bytes per second.
  uint64_t getBandwidth() const;
  double AckRate() const { return ackRate_; }
  const lib::quic::Pacer& pacer() const { return pacer_; }

 private:
  const lib::quic::RttStats* rttStats_ = nullptr;
  ByteCount bps_;
  ByteCount maxDatagramSize_;
  lib::quic::Pacer pacer_;
  std::array<pktInfo, 5> pktInfoSlots_{};
  double ackRate_ = 1.0;
};

std::unique_ptr<BrutalSender> NewBrutalSender(ByteCount bps);

// What the Hysteria client core calls after a successful hello: a
// controller for the server's receive bandwidth in bytes per second.
using CongestionFactory = std::function<std::unique_ptr<lib::quic::SendAlgorithm>(uint64_t ref_bps)>;
CongestionFactory BrutalCongestionFactory();

}  // namespace tarvok::transport::hysteria::congestion
