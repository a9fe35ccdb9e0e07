/*
 * Limits how many bytes a connection may have in flight and paces their departure, growing the
 * window by CUBIC's curve or by NewReno's linear rule. Sending a packet charges the pacer and
 * advances largest_sent_; a loss shrinks the window and records largest_sent_ as the end of
 * recovery; acknowledgements beyond that mark let the window grow again. The pacer reads the same
 * window through a callback, so a change to the window also changes the sending rate.
 */
#include "lib/quic/cubic_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvok::lib::quic {

namespace {

constexpr double kBeta = 0.7;          // CUBIC's multiplicative decrease
constexpr double kCubicC = 0.4;        // CUBIC's scaling constant, segments/s^3
constexpr double kRenoBeta = 0.5;      // NewReno's loss reduction
constexpr ByteCount kMinWindowPackets = 2;
constexpr uint64_t kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();

// Window sizes and thresholds are in bytes, while w_max_ and w_est_ are in segments of
// max_datagram_size_; Segments() converts between them.
class CubicSender final : public SendAlgorithm {
 public:
  // The datagram size is kept at 1 or more because Segments() divides by it, and the maximum
  // window is raised to the two-packet floor so that std::clamp gets ordered bounds. Members
  // initialise in declaration order, so the size must stay declared before the windows and pacer_
  // last. The pacer's callback captures this, so the object must not be copied or moved.
  explicit CubicSender(const CubicSettings& s)
      : reno_(s.reno),
        max_datagram_size_(std::max<ByteCount>(s.max_datagram_size, 1)),
        initial_window_(s.initial_window),
        max_window_(std::max(s.max_window, kMinWindowPackets * max_datagram_size_)),
        window_(std::clamp(s.initial_window, MinWindow(), max_window_)),
        ssthresh_(std::numeric_limits<ByteCount>::max()),
        pacer_(EarlyPacerSettings([this] { return BandwidthEstimate(); }, max_datagram_size_, false)) {}

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < window_; }
  ByteCount GetCongestionWindow() override { return window_; }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  // Both numbers start at -1, so without the first test a new sender would report recovery before
  // any loss.
  bool InRecovery() override { return end_of_recovery_ >= 0 && largest_acked_ <= end_of_recovery_; }
  bool InSlowStart() override { return window_ < ssthresh_; }
  void MaybeExitSlowStart() override {}

  void OnCongestionEvent(PacketNumber number, ByteCount /*lost_bytes*/,
                         ByteCount /*prior_in_flight*/) override {
    // One reduction per round trip: losses of packets sent before the
    // last reduction belong to the same congestion event.
    if (number <= end_of_recovery_) return;
    // With packets up to 95 sent, a loss of 32 sets this to 95: losses of 33 to 95 change nothing
    // more, and 96 is the first that can cut again.
    end_of_recovery_ = largest_sent_;
    if (reno_) {
      window_ = static_cast<ByteCount>(static_cast<double>(window_) * kRenoBeta);
    } else {
      double w = Segments(window_);
      // Fast convergence: a flow whose window shrank since the last loss
      // gives up part of its share.
      w_max_ = w < w_max_ ? w * (1.0 + kBeta) / 2.0 : w;
      // If the last maximum was 100 segments and the window is now 80, w_max_ becomes 80 x 0.85 =
      // 68 and the window 56.
      window_ = static_cast<ByteCount>(static_cast<double>(window_) * kBeta);
    }
    window_ = std::max(window_, MinWindow());
    // Equal values end slow start, since that needs a window strictly below the threshold. The
    // floor has to be applied first, or the threshold could end up below the window's minimum.
    ssthresh_ = window_;
    epoch_start_ = 0;
    reno_acked_ = 0;
  }

  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override {
    // Updated before the early returns, because InRecovery() needs it even when the window does
    // not grow.
    largest_acked_ = std::max(largest_acked_, number);
    if (number <= end_of_recovery_) return;
    if (!CwndLimited(prior_in_flight)) return;
    if (window_ < ssthresh_) {
      window_ = std::min(window_ + acked_bytes, max_window_);
      return;
    }
    if (reno_) {
      reno_acked_ += acked_bytes;
      if (reno_acked_ >= window_) {
        // The old window is subtracted before it grows, and the remainder carries over, so one
        // datagram is added per full window acknowledged.
        reno_acked_ -= window_;
        window_ = std::min(window_ + max_datagram_size_, max_window_);
      }
      return;
    }
    GrowCubic(acked_bytes, event_time);
  }

  void OnPacketSent(Time sent_time, ByteCount /*bytes_in_flight*/, PacketNumber number,
                    ByteCount bytes, bool /*retransmittable*/) override {
    pacer_.SentPacket(sent_time, bytes);
    largest_sent_ = std::max(largest_sent_, number);
  }

  void OnRetransmissionTimeout(bool packets_retransmitted) override {
    // Persistent congestion (RFC 9002 section 7.6.2).
    if (!packets_retransmitted) return;
    window_ = MinWindow();
    ssthresh_ = window_;
    epoch_start_ = 0;
    // With no old maximum, the next CUBIC epoch starts its curve at the current window instead of
    // climbing back to the former peak.
    w_max_ = 0;
    end_of_recovery_ = largest_sent_;
  }

  void SetMaxDatagramSize(ByteCount size) override {
    // Only path MTU discovery changes the size, and only upward.
    if (size <= max_datagram_size_) return;
    // A window still at its initial value keeps its packet count: 40,064 bytes at 1252 become
    // 44,800 at 1400, both 32 packets. Must run before max_datagram_size_ is overwritten.
    if (window_ == initial_window_) window_ = std::min(initial_window_ * size / max_datagram_size_, max_window_);
    max_datagram_size_ = size;
    window_ = std::max(window_, MinWindow());
    pacer_.SetMaxDatagramSize(size);
  }

  void SetRTTStatsProvider(const RttStats* stats) override { rtt_ = stats; }
  Time TimeUntilSend(ByteCount /*bytes_in_flight*/) override { return pacer_.TimeUntilSend(); }

 private:
  ByteCount MinWindow() const { return kMinWindowPackets * max_datagram_size_; }
  double Segments(ByteCount bytes) const {
    return static_cast<double>(bytes) / static_cast<double>(max_datagram_size_);
  }

  // Growth only counts while the window is what limits sending; an
  // application that sends little must not inflate it.
  bool CwndLimited(ByteCount prior_in_flight) const {
    // Half is enough in slow start because the window doubles while one flight is acknowledged:
    // with 32 packets in flight, the last acknowledgement already meets a window of 63.
    if (window_ < ssthresh_) return 2 * prior_in_flight >= window_;
    return prior_in_flight + 3 * max_datagram_size_ >= window_;
  }

  uint64_t BandwidthEstimate() const {
    if (!rtt_ || rtt_->SmoothedRtt() <= 0) return kInfiniteBandwidth;
    auto srtt = static_cast<uint64_t>(rtt_->SmoothedRtt());
    auto window = static_cast<uint64_t>(window_);
    // Srtt is in nanoseconds and the result in bits per second: 40,064 bytes over 100 ms give
    // 400,640 bytes/s, or 3,205,120 bits/s.
    return window * uint64_t{1'000'000'000} / srtt * 8;
  }

  void GrowCubic(ByteCount acked_bytes, Time now) {
    Duration rtt = rtt_ && rtt_->SmoothedRtt() > 0 ? rtt_->SmoothedRtt() : RttStats::kInitialRtt;
    double w = Segments(window_);
    if (epoch_start_ == 0) {
      epoch_start_ = now;
      if (w_max_ <= w) {
        k_ = 0;
        w_max_ = w;
      } else {
        // K is the time the curve needs to return to w_max_. After a cut from 64 to 44.8 segments
        // it is cbrt(19.2 / 0.4), about 3.6 s.
        k_ = std::cbrt((w_max_ - w) / kCubicC);
      }
      w_est_ = w;
    }
    // Adding one RTT aims at the window the curve will have a round trip from now.
    double t = static_cast<double>(now - epoch_start_ + rtt) / 1e9;
    double target = kCubicC * std::pow(t - k_, 3.0) + w_max_;
    // The TCP-friendly estimate (RFC 8312 section 4.2), advanced per ack.
    w_est_ += 3.0 * (1.0 - kBeta) / (1.0 + kBeta) * Segments(acked_bytes) / w;
    target = std::max(target, w_est_);
    target = std::min(target, 1.5 * w);
    if (target > w) {
      // Spreads the step over a window of acknowledgements: at 50 segments with a target of 51,
      // each 1252-byte acknowledgement adds 25 bytes.
      double grow = (target - w) / w * static_cast<double>(acked_bytes);
      window_ = std::min(window_ + static_cast<ByteCount>(grow), max_window_);
    }
  }

  bool reno_;
  ByteCount max_datagram_size_;
  ByteCount initial_window_;
  ByteCount max_window_;
  ByteCount window_;
  ByteCount ssthresh_;
  // Not owned; null until SetRTTStatsProvider is called, and it must stay valid while the sender
  // uses it.
  const RttStats* rtt_ = nullptr;
  PacketNumber largest_sent_ = -1;
  PacketNumber largest_acked_ = -1;
  PacketNumber end_of_recovery_ = -1;
  ByteCount reno_acked_ = 0;
  // Zero means no growth epoch is running; GrowCubic then starts one and recomputes k_ and w_est_.
  Time epoch_start_ = 0;
  double w_max_ = 0;
  double k_ = 0;
  double w_est_ = 0;
  Pacer pacer_;
};

}  // namespace

// Dividing first keeps even the largest estimate from wrapping, since an eighth of the 64-bit
// range times 5 still fits.
uint64_t EarlyPacerBandwidth(uint64_t bits_per_second) { return bits_per_second / 8 * 5 / 4; }

PacerSettings EarlyPacerSettings(std::function<uint64_t()> bits_per_second,
                                 ByteCount initial_max_datagram_size, bool wrapping_products) {
  PacerSettings s;
  s.initial_budget = -1;
  s.initial_max_datagram_size = initial_max_datagram_size;
  s.wrapping_products = wrapping_products;
  // Holds the function rather than a number, so each call works from the estimate at that moment.
  s.bandwidth = [f = std::move(bits_per_second)] { return EarlyPacerBandwidth(f()); };
  return s;
}

std::unique_ptr<SendAlgorithm> NewCubicSender(const CubicSettings& settings) {
  return std::make_unique<CubicSender>(settings);
}

std::unique_ptr<SendAlgorithm> NewDefaultSender(uint16_t initial_packet_size) {
  ByteCount p = NormalizeInitialPacketSize(initial_packet_size);
  return NewCubicSender({.reno = false, .max_datagram_size = p, .initial_window = 32 * p,
                         .max_window = 20000 * p});
}

}  // namespace tarvok::lib::quic
