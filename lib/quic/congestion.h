// The congestion interface between a QUIC connection and its controller.
//
// A controller decides how much may be in flight (the window) and when the
// next packet may leave (pacing). The connection owns one CongestionHolder;
// every call into the controller happens under the holder's lock, and a
// controller may be replaced while the connection runs (TUIC and Hysteria
// pick theirs after the handshake).
//
// Calls, in the order a connection makes them:
//  - SetRTTStatsProvider: once, by CongestionHolder::Replace, before any
//    other call. The statistics outlive the controller.
//  - Before sending: CanSend(bytes_in_flight) and HasPacingBudget(now). When
//    the window allows but the budget does not, the connection waits until
//    TimeUntilSend(bytes_in_flight) (0 = now). Pacers may round so that
//    this time is at or before now while HasPacingBudget still says no;
//    the connection then waits its timer granularity before asking again.
//  - OnPacketSent for every packet that leaves, ack-eliciting or not. The
//    bytes in flight already include that packet when it is ack-eliciting;
//    `retransmittable` means ack-eliciting.
//  - For every ACK frame that newly acknowledges in-flight packets:
//    MaybeExitSlowStart(); OnPacketAcked per newly acknowledged packet in
//    ascending order; OnCongestionEvent per packet declared lost in
//    ascending order; then, when the controller offers it,
//    OnCongestionEventEx once with both lists. `prior_in_flight` is the
//    bytes in flight before the frame was processed; the event time is
//    when it was processed.
//  - When the loss-detection timer declares packets lost: OnCongestionEvent
//    per lost packet, then OnCongestionEventEx with no acknowledged packets.
//    OnCongestionEventEx is never called with both lists empty.
//  - ECN congestion marks: OnCongestionEvent with 0 bytes lost.
//  - SetMaxDatagramSize only when path MTU discovery has raised the
//    datagram size; a black-hole fallback sends smaller packets without
//    telling the controller (CongestionHolder refuses decreases).
//  - OnRetransmissionTimeout(true) when persistent congestion is declared
//    (RFC 9002 section 7.6); the BBR senders and Brutal ignore it.
//  - InRecovery and InSlowStart are for diagnostics; the connection does not
//    rely on their answers.
//
// Units: byte counts are signed 64-bit; times are the connection's
// monotonic clock in signed 64-bit nanoseconds, 0 meaning "not set";
// durations are nanoseconds; packet numbers are signed 64-bit, -1 meaning
// none. Controllers never read the system clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace tarvok::lib::quic {

using Time = int64_t;
using Duration = int64_t;
using ByteCount = int64_t;
using PacketNumber = int64_t;

inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr Duration kSecond = 1'000'000'000;

// The initial packet size P of a connection: 1280 when the configuration
// leaves it 0, and always within 1200..1452.
inline constexpr uint16_t kDefaultInitialPacketSize = 1280;
inline constexpr uint16_t kMinInitialPacketSize = 1200;
inline constexpr uint16_t kMaxInitialPacketSize = 1452;
uint16_t NormalizeInitialPacketSize(uint16_t configured);

// The connection's round-trip estimates (RFC 9002 section 5). The connection
// feeds samples; controllers only read. Before the first sample every value
// is 0.
class RttStats {
 public:
  // RFC 9002's initial RTT, for timers before the first sample.
  static constexpr Duration kInitialRtt = 333 * kMillisecond;

  Duration LatestRtt() const { return latest_rtt_; }
  Duration MinRtt() const { return min_rtt_; }
  Duration SmoothedRtt() const { return smoothed_rtt_; }
  Duration MeanDeviation() const { return rtt_var_; }
  Duration MaxAckDelay() const { return max_ack_delay_; }
  bool HasSample() const { return latest_rtt_ > 0; }

  // One sample: the time from sending the largest newly acknowledged
  // packet to receiving its ACK, and the ACK's reported delay. The delay
  // is capped by max_ack_delay once the handshake is confirmed and only
  // subtracted while the result stays at or above min_rtt. Non-positive
  // samples are ignored.
  void UpdateRtt(Duration send_delta, Duration ack_delay, bool handshake_confirmed);
  void SetMaxAckDelay(Duration d) { max_ack_delay_ = d; }
  // After a path change the old path's estimates no longer hold.
  void Reset();

 private:
  Duration latest_rtt_ = 0;
  Duration min_rtt_ = 0;
  Duration smoothed_rtt_ = 0;
  Duration rtt_var_ = 0;
  Duration max_ack_delay_ = 25 * kMillisecond;
};

struct AckedPacket {
  PacketNumber packet_number = -1;
  ByteCount bytes_acked = 0;
  // When the ACK arrived; connections report 0 (the event time stands).
  Time receive_time = 0;
};

struct LostPacket {
  PacketNumber packet_number = -1;
  ByteCount bytes_lost = 0;
};

// What a congestion controller answers to the connection. Every call is
// made under the holder's lock, one at a time; controllers take no lock of
// their own and never block.
class SendAlgorithm {
 public:
  SendAlgorithm() = default;
  // Controllers hand their pacer a view of themselves: never copied.
  SendAlgorithm(const SendAlgorithm&) = delete;
  SendAlgorithm& operator=(const SendAlgorithm&) = delete;
  virtual ~SendAlgorithm() = default;

  // Whether a packet may be sent with this many bytes in flight.
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  // Whether the pacer allows a full-sized packet at now.
  virtual bool HasPacingBudget(Time now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  // A packet declared lost (or an ECN congestion mark with 0 bytes).
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes,
                                 ByteCount prior_in_flight) = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes,
                             ByteCount prior_in_flight, Time event_time) = 0;
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number,
                            ByteCount bytes, bool retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The statistics live as long as the connection; never null.
  virtual void SetRTTStatsProvider(const RttStats* stats) = 0;
  // When the next packet may leave: 0 for now, else a point in time.
  virtual Time TimeUntilSend(ByteCount bytes_in_flight) = 0;

  // The extended interface: controllers that model the whole ACK frame
  // answer true and get OnCongestionEventEx after the per-packet calls.
  virtual bool OffersCongestionEventEx() const { return false; }
  // Both lists ascending by packet number.
  virtual void OnCongestionEventEx(ByteCount /*prior_in_flight*/, Time /*event_time*/,
                                   std::span<const AckedPacket> /*acked*/,
                                   std::span<const LostPacket> /*lost*/) {}
};

// A token-bucket pacer: a budget that refills at the controller's bandwidth
// up to a burst, spent by each packet sent. The pacers of the BBR senders,
// the CUBIC/NewReno sender and Brutal differ only in these settings.
struct PacerSettings {
  // Budget before the first packet; a negative value means "the maximum
  // burst at creation".
  ByteCount initial_budget = -1;
  ByteCount initial_max_datagram_size = 1280;
  // The pacing rate in bytes per second, read afresh at every use.
  std::function<uint64_t()> bandwidth;
  // How 64-bit products that leave the range behave: saturate (sound), or
  // wrap modulo 2^64 as signed values, which some senders' published
  // figures depend on (their burst collapses to the datagram floor).
  bool wrapping_products = false;
  // The burst is this long at the pacing rate, and at least this many
  // datagrams.
  Duration burst_time = 2 * kMillisecond;
  ByteCount burst_datagrams = 10;
  // A paced wait is never shorter than this.
  Duration min_delay = kMillisecond;
};

class Pacer {
 public:
  explicit Pacer(PacerSettings settings);

  // The larger of burst_time's worth at the current rate and
  // burst_datagrams full-sized datagrams.
  ByteCount MaxBurst() const;
  // The budget at now: the maximum burst before any packet, else the budget
  // left after the last packet plus what the rate has refilled since,
  // capped at the maximum burst.
  ByteCount Budget(Time now) const;
  void SentPacket(Time sent_time, ByteCount bytes);
  // 0 when a full-sized datagram fits the budget left, else the time the
  // rate refills it (at least min_delay after the last send). With a rate of
  // 0 the budget never refills: the answer is the largest time.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }
  Time LastSentTime() const { return last_sent_time_; }

 private:
  PacerSettings settings_;
  ByteCount budget_at_last_sent_;
  ByteCount max_datagram_size_;
  Time last_sent_time_ = 0;
};

// The default controller of a connection nobody re-configures: CUBIC with
// 32 x P initial and 20000 x P maximum window (lib/quic/cubic_sender.h).
std::unique_ptr<SendAlgorithm> NewDefaultSender(uint16_t initial_packet_size);

// The connection's congestion state: the lock, the RTT statistics, the
// initial packet size and the controller in force.
class CongestionHolder {
 public:
  // configured_packet_size is normalized (NormalizeInitialPacketSize);
  // first null installs NewDefaultSender.
  explicit CongestionHolder(uint16_t configured_packet_size,
                            std::unique_ptr<SendAlgorithm> first = nullptr);
  CongestionHolder(const CongestionHolder&) = delete;
  CongestionHolder& operator=(const CongestionHolder&) = delete;

  uint16_t InitialPacketSize() const { return initial_packet_size_; }

  // Installs next under the lock: its first call is SetRTTStatsProvider,
  // then SetMaxDatagramSize when path MTU discovery has raised the size
  // above the initial packet size. The old controller is destroyed before
  // Replace returns; nothing reaches it afterwards. A null next is ignored.
  void Replace(std::unique_ptr<SendAlgorithm> next);

  // The connection's side: every call into the controller goes through a
  // Locked view, which holds the lock for its lifetime.
  class Locked {
   public:
    SendAlgorithm* operator->() const { return holder_->current_.get(); }
    SendAlgorithm& operator*() const { return *holder_->current_; }
    RttStats& Rtt() const { return holder_->rtt_; }
    // Forwards a larger datagram size to the controller; a size that is
    // not larger than the last one forwarded (or than the initial packet
    // size) is dropped, so no controller ever sees a decrease. Returns
    // whether it was forwarded.
    bool RaiseMaxDatagramSize(ByteCount size) const;

   private:
    friend class CongestionHolder;
    explicit Locked(CongestionHolder* h) : holder_(h), lock_(h->mu_) {}
    CongestionHolder* holder_;
    std::unique_lock<std::mutex> lock_;
  };
  Locked Lock() { return Locked(this); }

 private:
  std::mutex mu_;
  RttStats rtt_;
  uint16_t initial_packet_size_;
  ByteCount raised_datagram_size_ = 0;
  std::unique_ptr<SendAlgorithm> current_;
};

}  // namespace tarvok::lib::quic
