/*
 * Simulates one bulk transfer over a virtual link to exercise a congestion controller, with a
 * clock that jumps from event to event instead of sleeping. Run picks the earliest queued arrival
 * or timer and calls its handler. TrySend asks the controller for leave and puts datagrams on the
 * link; their arrival makes the receiver queue ACKs, and OnAck feeds RTT, acknowledgements and
 * losses back to the controller before sending more. Both ends live in one object and draw from
 * one seeded generator, so adding or moving a random draw changes the whole run.
 */
#include "tests/quicsim/link_sim.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <set>

namespace tarvok::tests::quicsim {

namespace {

using lib::quic::AckedPacket;
using lib::quic::CongestionHolder;
using lib::quic::kMillisecond;
using lib::quic::kSecond;
using lib::quic::LostPacket;
using lib::quic::PacketNumber;
using lib::quic::RttStats;

constexpr Time kStart = kSecond;
// Marks a timer that is not armed. As the largest Time it drops out of the std::min in Run, but
// nothing may be added to it, or it overflows.
constexpr Time kNone = std::numeric_limits<Time>::max();
constexpr Duration kGranularity = kMillisecond;
constexpr PacketNumber kPacketThreshold = 3;
// The receiver remembers numbers down to its largest minus this: with 1000 the largest, 744 stays
// and 743 is forgotten.
constexpr size_t kAckRangeSpan = 256;
constexpr uint64_t kMaxEvents = 20'000'000;

struct Datagram {
  PacketNumber number;
  int64_t chunk;
  ByteCount bytes;
};

struct AckFrame {
  std::vector<PacketNumber> numbers;  // ascending
  Duration ack_delay;
};

struct Event {
  Time at;
  uint64_t seq;
  bool to_receiver;
  Datagram data;
  AckFrame ack;
  // With std::greater this puts the earliest event on top of the queue; seq lets events of the
  // same instant leave in the order they were pushed.
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

struct SentPacket {
  int64_t chunk;
  ByteCount bytes;
  Time sent;
};

class Simulation {
 public:
  Simulation(CongestionHolder& holder, const LinkSettings& link, TransferSettings transfer)
      : holder_(holder), link_(link), transfer_(std::move(transfer)), rng_(link.seed) {
    // Rounds up, so a short last chunk counts: 10,000 bytes in packets of 1,200 make 9 chunks, the
    // last of 400 bytes.
    chunks_ = (transfer_.bytes + transfer_.packet_size - 1) / transfer_.packet_size;
    acked_.assign(static_cast<size_t>(chunks_), false);
    received_.assign(static_cast<size_t>(chunks_), false);
    // RunHooks walks the list with a single index and stops at the first hook not yet due, so the
    // list must be in time order.
    std::sort(transfer_.at.begin(), transfer_.at.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  TransferResult Run() {
    now_ = kStart;
    result_.min_window = std::numeric_limits<ByteCount>::max();
    TrySend();
    uint64_t events = 0;
    while (acked_count_ < chunks_ && events++ < kMaxEvents) {
      // The loss and probe deadlines are worked out anew each turn, because they follow the
      // current RTT estimate and the packets outstanding.
      Time next = std::min({events_.empty() ? kNone : events_.top().at, pacing_wake_, LossTime(),
                            PtoTime(), ack_timer_, batch_read_});
      if (next == kNone || next > kStart + transfer_.time_limit) break;
      // A falling RTT estimate can put a deadline in the past; the clock must not run backwards.
      now_ = std::max(now_, next);
      // Hooks do not wake the loop: one set for a quiet moment runs at the next event or timer,
      // just before its handler.
      RunHooks();
      // One handler runs per turn, and whatever else is due waits for the next turn at the same
      // clock value. Queued arrivals go first, so an ACK landing exactly at a loss or probe
      // deadline is counted before that timer is considered.
      if (!events_.empty() && events_.top().at <= now_) {
        Event e = events_.top();
        events_.pop();
        if (e.to_receiver) {
          Arrive(e.data);
        } else {
          OnAck(e.ack);
        }
      } else if (batch_read_ <= now_) {
        ReadBatch();
      } else if (ack_timer_ <= now_) {
        SendAck();
      } else if (LossTime() <= now_) {
        OnLossTimer();
      } else if (PtoTime() <= now_) {
        OnPto();
      } else if (pacing_wake_ <= now_) {
        pacing_wake_ = kNone;
        TrySend();
      }
    }
    result_.completed = acked_count_ == chunks_;
    // The window is sampled only in OnAck, so without a useful ACK the starting value is still
    // there.
    if (result_.min_window == std::numeric_limits<ByteCount>::max()) result_.min_window = 0;
    return result_;
  }

 private:
  double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  void RunHooks() {
    while (hook_ < transfer_.at.size() && transfer_.at[hook_].first <= now_) {
      transfer_.at[hook_].second();
      ++hook_;
    }
  }

  // The sender's next piece of data: a lost chunk first, then new data.
  int64_t NextChunk() {
    while (!retransmit_.empty() && acked_[static_cast<size_t>(retransmit_.front())]) retransmit_.pop_front();
    // The chunk stays queued here; TrySend removes it only after the window and the pacer have let
    // it go.
    if (!retransmit_.empty()) return retransmit_.front();
    return next_chunk_ < chunks_ ? next_chunk_ : -1;
  }

  ByteCount ChunkBytes(int64_t chunk) const {
    return std::min(transfer_.packet_size, transfer_.bytes - chunk * transfer_.packet_size);
  }

  void TrySend() {
    for (;;) {
      int64_t chunk = NextChunk();
      if (chunk < 0) return;
      auto cc = holder_.Lock();
      ByteCount window = cc->GetCongestionWindow();
      if (!cc->CanSend(in_flight_)) return;
      if (!cc->HasPacingBudget(now_)) {
        Time t = cc->TimeUntilSend(in_flight_);
        // A pacer may answer "now" while still short of a full datagram.
        pacing_wake_ = t == kNone ? kNone : std::max(t, now_ + 1000);
        // Models a pacing timer that fires late, by a random time of up to timer_late.
        if (pacing_wake_ != kNone && link_.timer_late > 0) {
          pacing_wake_ += static_cast<Duration>(Uniform() * static_cast<double>(link_.timer_late));
        }
        return;
      }
      // CanSend agreed although the window is already full. Probes from OnPto do not pass here and
      // so are not counted as overruns.
      if (in_flight_ >= window) result_.window_overrun = true;
      if (!retransmit_.empty() && retransmit_.front() == chunk) {
        retransmit_.pop_front();
      } else {
        ++next_chunk_;
      }
      SendPacket(cc, chunk);
    }
  }

  // Each transmission takes a new packet number, even for data sent before, so several numbers can
  // carry one chunk. The controller is told an in-flight total that includes this packet. A
  // datagram the link then drops stays in sent_ and in flight until it is declared lost.
  void SendPacket(const CongestionHolder::Locked& cc, int64_t chunk) {
    ByteCount bytes = ChunkBytes(chunk);
    PacketNumber number = next_number_++;
    in_flight_ += bytes;
    result_.max_in_flight = std::max(result_.max_in_flight, in_flight_);
    sent_[number] = SentPacket{chunk, bytes, now_};
    last_ack_eliciting_ = now_;
    cc->OnPacketSent(now_, in_flight_, number, bytes, true);
    ++result_.packets_sent;
    Transmit(Datagram{number, chunk, bytes});
  }

  void Transmit(const Datagram& d) {
    if (Uniform() < link_.loss) {
      ++result_.link_drops;
      return;
    }
    Time depart = now_;
    if (link_.rate > 0) {
      Time start = std::max(now_, link_free_);
      // The queue is not stored but derived from how long the link stays busy. At 1,250,000 bytes
      // per second, a link busy for another 8 ms holds 10,000 bytes; a datagram that would lift
      // this over queue_limit is dropped.
      ByteCount backlog = static_cast<ByteCount>(
          static_cast<double>(start - now_) * static_cast<double>(link_.rate) / 1e9);
      if (backlog + d.bytes > link_.queue_limit) {
        ++result_.link_drops;
        return;
      }
      depart = start + static_cast<Duration>(static_cast<double>(d.bytes) * 1e9 /
                                             static_cast<double>(link_.rate));
      link_free_ = depart;
    }
    Time arrive = depart + link_.delay;
    // The extra delay leaves link_free_ alone, so later datagrams can overtake this one.
    if (Uniform() < link_.reorder) arrive += link_.reorder_extra;
    events_.push(Event{arrive, seq_++, true, d, {}});
  }

  // Receiver.
  void Arrive(const Datagram& d) {
    if (link_.receive_batch <= 0) {
      OnDatagram(d, true);
      return;
    }
    batch_.push_back(d);
    // Only the first datagram of a batch sets the read time; later ones must not push it back.
    if (batch_read_ == kNone) batch_read_ = now_ + link_.receive_batch;
  }

  void ReadBatch() {
    batch_read_ = kNone;
    bool ack_now = false;
    // OnDatagram stands left of the || so that it runs for every datagram, even once an ACK is
    // due. The batch then yields one ACK at most.
    for (const Datagram& d : batch_) ack_now = OnDatagram(d, false) || ack_now;
    batch_.clear();
    if (ack_now) SendAck();
  }

  // Returns whether an ACK is due at once; sends it when ack_at_once.
  bool OnDatagram(const Datagram& d, bool ack_at_once) {
    bool in_order = d.number == largest_received_ + 1;
    if (d.number > largest_received_) {
      largest_received_ = d.number;
      largest_received_at_ = now_;
    }
    received_numbers_.insert(d.number);
    while (!received_numbers_.empty() && *received_numbers_.begin() + PacketNumber{kAckRangeSpan} < largest_received_) {
      received_numbers_.erase(received_numbers_.begin());
    }
    received_[static_cast<size_t>(d.chunk)] = true;
    ++unacked_received_;
    if (!in_order || unacked_received_ >= 2) {
      if (ack_at_once) SendAck();
      return true;
    }
    // An armed timer is left as it is, so the delay counts from the first datagram still waiting
    // for an ACK.
    if (ack_timer_ == kNone) ack_timer_ = now_ + transfer_.max_ack_delay;
    return false;
  }

  void SendAck() {
    ack_timer_ = kNone;
    unacked_received_ = 0;
    if (received_numbers_.empty()) return;
    ++result_.acks_sent;
    // A lost ACK is not sent again; the next one lists all remembered numbers and so makes up for
    // it.
    if (Uniform() < link_.ack_loss) return;
    AckFrame frame{{received_numbers_.begin(), received_numbers_.end()}, now_ - largest_received_at_};
    events_.push(Event{now_ + link_.delay, seq_++, false, {}, std::move(frame)});
  }

  // Sender: loss detection.
  Duration LossDelay() {
    auto cc = holder_.Lock();
    const RttStats& rtt = cc.Rtt();
    Duration base = std::max(rtt.SmoothedRtt(), rtt.LatestRtt());
    if (base == 0) base = RttStats::kInitialRtt;
    // Example: a smoothed RTT of 40 ms and a latest of 48 ms give 54 ms.
    return std::max(base * 9 / 8, kGranularity);
  }

  Time LossTime() {
    if (largest_acked_ < 0) return kNone;
    Time earliest = kNone;
    for (const auto& [number, p] : sent_) {
      if (number >= largest_acked_) break;
      earliest = std::min(earliest, p.sent);
    }
    return earliest == kNone ? kNone : earliest + LossDelay();
  }

  // The probe deadline counts from the last send and doubles with each probe in a row, up to 1024
  // times. With a smoothed RTT of 40 ms, a deviation of 5 ms and a 25 ms ACK delay it is 85 ms,
  // and 340 ms after two probes.
  Time PtoTime() {
    if (sent_.empty()) return kNone;
    auto cc = holder_.Lock();
    const RttStats& rtt = cc.Rtt();
    Duration srtt = rtt.SmoothedRtt() > 0 ? rtt.SmoothedRtt() : RttStats::kInitialRtt;
    Duration var = rtt.SmoothedRtt() > 0 ? rtt.MeanDeviation() : RttStats::kInitialRtt / 2;
    Duration pto = srtt + std::max(4 * var, kGranularity) + transfer_.max_ack_delay;
    return last_ack_eliciting_ + (pto << std::min(pto_count_, 10));
  }

  std::vector<LostPacket> DetectLost() {
    std::vector<LostPacket> lost;
    Duration delay = LossDelay();
    for (auto it = sent_.begin(); it != sent_.end() && it->first < largest_acked_;) {
      // Lost by number or by age: with 10 the largest acknowledged, 7 is lost at once, while 8
      // must first outlive the delay. A later ACK for a removed packet is ignored by OnAck.
      if (it->first + kPacketThreshold <= largest_acked_ || it->second.sent + delay <= now_) {
        lost.push_back(LostPacket{it->first, it->second.bytes});
        in_flight_ -= it->second.bytes;
        if (!acked_[static_cast<size_t>(it->second.chunk)]) retransmit_.push_back(it->second.chunk);
        it = sent_.erase(it);
      } else {
        ++it;
      }
    }
    result_.packets_lost += lost.size();
    return lost;
  }

  void OnAck(const AckFrame& frame) {
    std::vector<AckedPacket> acked;
    ByteCount prior = in_flight_;
    PacketNumber largest = frame.numbers.back();
    bool largest_new = false;
    Time largest_sent = 0;
    for (PacketNumber n : frame.numbers) {
      auto it = sent_.find(n);
      // ACKs repeat old numbers, so those already settled are skipped.
      if (it == sent_.end()) continue;
      acked.push_back(AckedPacket{n, it->second.bytes, 0});
      if (n == largest) {
        largest_new = true;
        largest_sent = it->second.sent;
      }
    }
    if (acked.empty()) return;
    largest_acked_ = std::max(largest_acked_, largest);
    // Only a newly acknowledged largest packet gives an RTT sample, and it is taken before
    // DetectLost so that the loss delay already reflects it.
    if (largest_new) {
      holder_.Lock().Rtt().UpdateRtt(now_ - largest_sent, frame.ack_delay, true);
    }
    for (const auto& a : acked) {
      auto it = sent_.find(a.packet_number);
      in_flight_ -= it->second.bytes;
      auto chunk = static_cast<size_t>(it->second.chunk);
      // Another packet may have delivered this chunk already; counting it twice would end the run
      // early.
      if (!acked_[chunk]) {
        acked_[chunk] = true;
        ++acked_count_;
      }
      sent_.erase(it);
    }
    std::vector<LostPacket> lost = DetectLost();
    {
      auto cc = holder_.Lock();
      cc->MaybeExitSlowStart();
      // All calls get the in-flight total from before this ACK, with acknowledgements reported
      // ahead of losses.
      for (const auto& a : acked) cc->OnPacketAcked(a.packet_number, a.bytes_acked, prior, now_);
      for (const auto& l : lost) cc->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
      if (cc->OffersCongestionEventEx()) cc->OnCongestionEventEx(prior, now_, acked, lost);
      ByteCount window = cc->GetCongestionWindow();
      result_.min_window = std::min(result_.min_window, window);
      result_.max_window = std::max(result_.max_window, window);
    }
    pto_count_ = 0;
    if (acked_count_ == chunks_) {
      result_.finish = now_;
      return;
    }
    TrySend();
  }

  void OnLossTimer() {
    ByteCount prior = in_flight_;
    std::vector<LostPacket> lost = DetectLost();
    if (!lost.empty()) {
      auto cc = holder_.Lock();
      for (const auto& l : lost) cc->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
      if (cc->OffersCongestionEventEx()) cc->OnCongestionEventEx(prior, now_, {}, lost);
    }
    TrySend();
  }

  // A probe: the oldest outstanding data again, ignoring window and pacer.
  void OnPto() {
    ++pto_count_;
    last_ack_eliciting_ = now_;
    auto cc = holder_.Lock();
    for (int i = 0; i < 2 && !sent_.empty(); ++i) {
      auto it = sent_.begin();
      // The second probe takes the next-oldest packet. If only packet 7 was outstanding, that is
      // the first probe, 8, so both carry the same chunk. The originals stay outstanding.
      std::advance(it, std::min<size_t>(static_cast<size_t>(i), sent_.size() - 1));
      SendPacket(cc, it->second.chunk);
    }
  }

  CongestionHolder& holder_;
  LinkSettings link_;
  TransferSettings transfer_;
  std::mt19937_64 rng_;
  TransferResult result_;
  Time now_ = 0;
  size_t hook_ = 0;
  uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  Time link_free_ = 0;

  int64_t chunks_ = 0;
  int64_t next_chunk_ = 0;
  int64_t acked_count_ = 0;
  std::vector<bool> acked_;
  // May hold a chunk twice, when two packets carrying it were both lost.
  std::deque<int64_t> retransmit_;
  // Ordered by number, which the early stops in LossTime and DetectLost rely on; in_flight_ is the
  // sum of the bytes held here.
  std::map<PacketNumber, SentPacket> sent_;
  PacketNumber next_number_ = 0;
  PacketNumber largest_acked_ = -1;
  ByteCount in_flight_ = 0;
  Time pacing_wake_ = kNone;
  Time last_ack_eliciting_ = 0;
  int pto_count_ = 0;

  std::vector<bool> received_;
  std::set<PacketNumber> received_numbers_;
  PacketNumber largest_received_ = -1;
  Time largest_received_at_ = 0;
  int unacked_received_ = 0;
  Time ack_timer_ = kNone;
  std::vector<Datagram> batch_;
  Time batch_read_ = kNone;
};

}  // namespace

// The clock and packet numbers start afresh on each call, while the caller's controller keeps
// whatever state the run leaves in it.
TransferResult RunTransfer(CongestionHolder& holder, const LinkSettings& link, TransferSettings transfer) {
  Simulation sim(holder, link, std::move(transfer));
  return sim.Run();
}

}  // namespace tarvok::tests::quicsim
