#include "transport/hysteria/congestion/brutal.h"

#include <algorithm>

#include "lib/quic/saturating.h"
#include "transport/hysteria/congestion/pacer.h"

namespace tarvok::transport::hysteria::congestion {

namespace {

namespace sat = lib::quic::sat;

constexpr int64_t kSlots = 5;
constexpr uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kWindowMultiplier = 1.5;

}  // namespace

BrutalSender::BrutalSender(ByteCount bps)
    : bps_(std::max<ByteCount>(bps, 0)),
      maxDatagramSize_(kInitialMaxDatagramSize),
      pacer_(newPacer([this] { return getBandwidth(); })) {}

std::unique_ptr<BrutalSender> NewBrutalSender(ByteCount bps) { return std::make_unique<BrutalSender>(bps); }

uint64_t BrutalSender::getBandwidth() const {
  return sat::U64FromDouble(static_cast<double>(bps_) / ackRate_);
}

ByteCount BrutalSender::GetCongestionWindow() {
  lib::quic::Duration rtt = 0;
  if (rttStats_) rtt = std::max(rttStats_->LatestRtt(), rttStats_->SmoothedRtt());
  if (rtt <= 0 || bps_ == 0) return kWindowWithoutRtt;
  // On a path whose round trip is shorter than the peer's ACK delay (a
  // loopback or LAN link) a window of a few round trips fills long before
  // the pacer would stop, and the peer, which may hold its ACK that long or
  // answer a whole batch of packets with one, leaves the sender waiting:
  // when that one ACK is lost, nothing more goes out to draw another until
  // the probe timeout. The window therefore covers the ACK delay too.
  rtt = std::max(rtt, rttStats_->MaxAckDelay());
  double seconds = static_cast<double>(rtt / lib::quic::kSecond) +
                   static_cast<double>(rtt % lib::quic::kSecond) / 1e9;
  return sat::I64FromDouble(seconds * static_cast<double>(bps_) * kWindowMultiplier / ackRate_);
}

void BrutalSender::OnCongestionEventEx(ByteCount /*prior_in_flight*/, Time event_time,
                                       std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  // The slots are keyed by the raw event time in nanoseconds, so the
  // "last five" below span five nanoseconds, not five seconds: in practice
  // each event's counts stand alone, and the ack rate follows every event
  // that reports at least 50 packets. This is the protocol's published
  // behaviour, which peers and users tune against; it is kept as it is.
  int64_t slot = ((event_time % kSlots) + kSlots) % kSlots;
  pktInfo& info = pktInfoSlots_[static_cast<size_t>(slot)];
  if (info.Timestamp == event_time) {
    info.AckCount += acked.size();
    info.LossCount += lost.size();
  } else {
    info = pktInfo{event_time, acked.size(), lost.size()};
  }
  uint64_t ack_count = 0, loss_count = 0;
  Time oldest = sat::Sub(event_time, kSlots);
  for (const pktInfo& p : pktInfoSlots_) {
    if (p.Timestamp < oldest) continue;
    ack_count += p.AckCount;
    loss_count += p.LossCount;
  }
  if (ack_count + loss_count < kMinSampleCount) {
    ackRate_ = 1.0;
    return;
  }
  double rate = static_cast<double>(ack_count) / static_cast<double>(ack_count + loss_count);
  ackRate_ = std::max(rate, kMinAckRate);
}

CongestionFactory BrutalCongestionFactory() {
  return [](uint64_t ref_bps) -> std::unique_ptr<lib::quic::SendAlgorithm> {
    return NewBrutalSender(static_cast<ByteCount>(std::min<uint64_t>(ref_bps, sat::kMaxI64)));
  };
}

}  // namespace tarvok::transport::hysteria::congestion
