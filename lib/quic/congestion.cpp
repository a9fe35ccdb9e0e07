/*
 * Keeps a connection's round-trip estimates, paces its packets with a token bucket, and holds the
 * congestion controller in force. CongestionHolder hands each controller it installs a pointer to
 * its own RttStats, and its mutex covers both replacement and the Locked view. Pacer takes no lock
 * and asks its bandwidth callback for the rate at each use.
 */
#include "lib/quic/congestion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tarvok::lib::quic {

namespace {

// Stands in for a budget sum that went negative; Budget then caps it, so the result is a full
// burst.
constexpr ByteCount kBudgetOverflow = (int64_t{1} << 62) - 1;
constexpr Time kNever = std::numeric_limits<Time>::max();

__extension__ using Int128 = __int128;

// rate (bytes per second) x d (ns) / 10^9 as bytes. Sound mode keeps the
// exact value and saturates at the signed range; wrapping mode reproduces
// a 64-bit two's-complement product before the division.
ByteCount BytesOver(uint64_t rate, Duration d, bool wrapping) {
  if (wrapping) {
    // Multiplied as unsigned because signed overflow is undefined. At 5 x 10^12 bytes per second
    // over 2 ms the product 10^19 wraps negative, and MaxBurst falls back to its datagram floor.
    auto product = static_cast<int64_t>(rate * static_cast<uint64_t>(d));
    return product / kSecond;
  }
  Int128 exact = static_cast<Int128>(rate) * d / kSecond;
  if (exact > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (exact < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<ByteCount>(exact);
}

}  // namespace

uint16_t NormalizeInitialPacketSize(uint16_t configured) {
  // Must come before the clamp, which would turn 0 into 1200 instead of 1280.
  if (configured == 0) return kDefaultInitialPacketSize;
  return std::clamp(configured, kMinInitialPacketSize, kMaxInitialPacketSize);
}

void RttStats::UpdateRtt(Duration send_delta, Duration ack_delay, bool handshake_confirmed) {
  if (send_delta <= 0) return;
  latest_rtt_ = send_delta;
  if (min_rtt_ == 0 || send_delta < min_rtt_) min_rtt_ = send_delta;
  if (smoothed_rtt_ == 0) {
    smoothed_rtt_ = send_delta;
    rtt_var_ = send_delta / 2;
    return;
  }
  if (ack_delay < 0) ack_delay = 0;
  if (handshake_confirmed) ack_delay = std::min(ack_delay, max_ack_delay_);
  Duration adjusted = send_delta;
  // With a minimum of 40 ms and a delay of 25 ms, a 100 ms sample becomes 75 ms, but a 60 ms
  // sample stays whole because 35 ms would undercut the minimum.
  if (send_delta >= min_rtt_ + ack_delay) adjusted = send_delta - ack_delay;
  // Measured against the old smoothed value, so it comes before the update. From 100 ms smoothed
  // and 50 ms variation, a 140 ms sample gives 47.5 ms and 105 ms.
  Duration deviation = smoothed_rtt_ > adjusted ? smoothed_rtt_ - adjusted : adjusted - smoothed_rtt_;
  rtt_var_ = (3 * rtt_var_ + deviation) / 4;
  smoothed_rtt_ = (7 * smoothed_rtt_ + adjusted) / 8;
}

void RttStats::Reset() {
  // This limit is set from outside, not learned from samples, so it survives.
  Duration keep = max_ack_delay_;
  *this = RttStats{};
  max_ack_delay_ = keep;
}

Pacer::Pacer(PacerSettings settings)
    : settings_(std::move(settings)),
      budget_at_last_sent_(0),
      max_datagram_size_(settings_.initial_max_datagram_size) {
  // Done in the body because MaxBurst reads max_datagram_size_, which is initialized after the
  // budget.
  budget_at_last_sent_ = settings_.initial_budget >= 0 ? settings_.initial_budget : MaxBurst();
}

ByteCount Pacer::MaxBurst() const {
  uint64_t rate = settings_.bandwidth ? settings_.bandwidth() : 0;
  ByteCount timed = BytesOver(rate, settings_.burst_time, settings_.wrapping_products);
  ByteCount floor = settings_.burst_datagrams * max_datagram_size_;
  return std::max(timed, floor);
}

ByteCount Pacer::Budget(Time now) const {
  if (last_sent_time_ == 0) return MaxBurst();
  uint64_t rate = settings_.bandwidth ? settings_.bandwidth() : 0;
  // A time before the last send counts as no time elapsed, so the budget does not shrink.
  Duration elapsed = std::max<Duration>(0, now - last_sent_time_);
  ByteCount refill = BytesOver(rate, elapsed, settings_.wrapping_products);
  ByteCount budget;
  if (settings_.wrapping_products) {
    budget = static_cast<ByteCount>(static_cast<uint64_t>(budget_at_last_sent_) +
                                    static_cast<uint64_t>(refill));
  } else if (__builtin_add_overflow(budget_at_last_sent_, refill, &budget)) {
    budget = -1;
  }
  if (budget < 0) budget = kBudgetOverflow;
  return std::min(budget, MaxBurst());
}

void Pacer::SentPacket(Time sent_time, ByteCount bytes) {
  // Must be read before last_sent_time_ changes, or the refill since the previous packet is lost.
  ByteCount budget = Budget(sent_time);
  // Overspending leaves 0, not a debt.
  budget_at_last_sent_ = bytes > budget ? 0 : budget - bytes;
  last_sent_time_ = sent_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  uint64_t rate = settings_.bandwidth ? settings_.bandwidth() : 0;
  if (rate == 0) return kNever;
  // With no budget left and 1280 byte datagrams, 1000000 bytes per second gives 1.28 ms; ten times
  // that rate gives 0.128 ms, which min_delay raises to 1 ms by default.
  double wait = std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) * 1e9 /
                          static_cast<double>(rate));
  // Checked before the cast, since converting a double outside the 64-bit range is undefined.
  Duration delay = wait >= 9e18 ? kNever - last_sent_time_ : static_cast<Duration>(wait);
  delay = std::max(delay, settings_.min_delay);
  if (delay > kNever - last_sent_time_) return kNever;
  return last_sent_time_ + delay;
}

CongestionHolder::CongestionHolder(uint16_t configured_packet_size,
                                   std::unique_ptr<SendAlgorithm> first)
    : initial_packet_size_(NormalizeInitialPacketSize(configured_packet_size)) {
  if (!first) first = NewDefaultSender(initial_packet_size_);
  first->SetRTTStatsProvider(&rtt_);
  current_ = std::move(first);
}

void CongestionHolder::Replace(std::unique_ptr<SendAlgorithm> next) {
  if (!next) return;
  // Declared outside the locked block so that the old controller's destructor runs after the mutex
  // is released.
  std::unique_ptr<SendAlgorithm> old;
  {
    std::lock_guard lock(mu_);
    next->SetRTTStatsProvider(&rtt_);
    if (raised_datagram_size_ > initial_packet_size_) next->SetMaxDatagramSize(raised_datagram_size_);
    old = std::exchange(current_, std::move(next));
  }
}

bool CongestionHolder::Locked::RaiseMaxDatagramSize(ByteCount size) const {
  // raised_datagram_size_ is 0 until the first raise, so the initial size sets the floor: from
  // 1280, 1400 is forwarded once and a second 1400 is refused.
  ByteCount floor = std::max<ByteCount>(holder_->raised_datagram_size_, holder_->initial_packet_size_);
  if (size <= floor) return false;
  holder_->raised_datagram_size_ = size;
  holder_->current_->SetMaxDatagramSize(size);
  return true;
}

}  // namespace tarvok::lib::quic
