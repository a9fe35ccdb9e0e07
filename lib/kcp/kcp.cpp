/*
 * Runs a reliable byte stream over packets that may be lost, repeated or reordered. Send queues
 * data, and Update calls Flush at intervals, which numbers segments, transmits or resends them and
 * packs them into datagrams for TakeOutput. Input handles what the peer sends: acknowledgements
 * free sent segments and steer the timers and window, while data is put in order for Recv. There
 * is no clock inside; the caller passes the time, and sequence numbers and times are compared so
 * that 32-bit wraparound does no harm.
 */
#include "lib/kcp/kcp.h"

#include <algorithm>
#include <utility>

namespace tarvok::lib::kcp {
namespace {

constexpr uint32_t kRtoNoDelay = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kAskSend = 1;
constexpr uint32_t kAskTell = 2;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
// Retransmissions through fast resend before only the timer may resend.
constexpr uint32_t kFastLimit = 5;

// The signed difference keeps order across wraparound: Diff(2, 0xfffffffe) is 4. It holds while
// the two values are less than 2^31 apart.
int32_t Diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Writes 24 bytes, little-endian whatever the host's byte order; out must have room for them.
void EncodeSegmentHeader(const SegmentHeader& h, uint8_t* out) {
  Put32(out, h.conv);
  out[4] = h.cmd;
  out[5] = h.frg;
  out[6] = static_cast<uint8_t>(h.wnd);
  out[7] = static_cast<uint8_t>(h.wnd >> 8);
  Put32(out + 8, h.ts);
  Put32(out + 12, h.sn);
  Put32(out + 16, h.una);
  Put32(out + 20, h.len);
}

std::optional<SegmentHeader> DecodeSegmentHeader(std::span<const uint8_t> b) {
  if (b.size() < kOverhead) return std::nullopt;
  SegmentHeader h;
  h.conv = Get32(b.data());
  h.cmd = b[4];
  h.frg = b[5];
  h.wnd = static_cast<uint16_t>(b[6] | b[7] << 8);
  h.ts = Get32(b.data() + 8);
  h.sn = Get32(b.data() + 12);
  h.una = Get32(b.data() + 16);
  h.len = Get32(b.data() + 20);
  return h;
}

// Reads the first field alone, yet asks for a full header, so anything too short to be a segment
// gives no value.
std::optional<uint32_t> PacketConv(std::span<const uint8_t> packet) {
  if (packet.size() < kOverhead) return std::nullopt;
  return Get32(packet.data());
}

// Limits the settings to usable ranges. Raising mtu_ to at least one byte beyond the overhead
// keeps mss_ at 1 or more; with 0, the loop in Send would never use up its data.
Kcp::Kcp(uint32_t conv, const Settings& s)
    : conv_(conv),
      mtu_(std::max<uint32_t>(s.mtu, kOverhead + s.reserved + 1)),
      reserved_(s.reserved),
      mss_(mtu_ - kOverhead - reserved_),
      snd_wnd_(std::max<uint32_t>(s.snd_wnd, 1)),
      rcv_wnd_(std::max<uint32_t>(s.rcv_wnd, 32)),
      rmt_wnd_(32),
      interval_(std::clamp<uint32_t>(s.interval, 10, 5000)),
      ts_flush_(interval_),
      nodelay_(static_cast<uint32_t>(std::max(s.nodelay, 0))),
      dead_link_(std::max<uint32_t>(s.dead_link, 1)),
      fastresend_(s.resend),
      nocwnd_(s.no_congestion) {
  if (nodelay_ != 0) rx_minrto_ = kRtoNoDelay;
}

// Treats data as a stream and keeps no message boundaries. With mss_ 1000 and 600 bytes in the
// last queued segment, sending 900 adds 400 there and puts 500 in a new one. Nothing is
// transmitted until a flush.
void Kcp::Send(std::span<const uint8_t> data) {
  if (!snd_queue_.empty()) {
    auto& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      size_t n = std::min<size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
    }
  }
  while (!data.empty()) {
    size_t n = std::min<size_t>(mss_, data.size());
    Segment seg;
    seg.data.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(n);
  }
}

size_t Kcp::Recv(std::span<uint8_t> out) {
  // Must be noted before reading, since draining the queue is what reopens a full window.
  bool recover = rcv_queue_.size() >= rcv_wnd_;
  size_t done = 0;
  while (done < out.size() && !rcv_queue_.empty()) {
    auto& front = rcv_queue_.front();
    size_t n = std::min(out.size() - done, front.data.size() - rcv_queue_offset_);
    std::copy_n(front.data.begin() + static_cast<ptrdiff_t>(rcv_queue_offset_), n, out.begin() + static_cast<ptrdiff_t>(done));
    done += n;
    // A segment read only in part stays at the front, and the offset marks where the next call
    // goes on.
    rcv_queue_offset_ += n;
    if (rcv_queue_offset_ == front.data.size()) {
      rcv_queue_.pop_front();
      rcv_queue_offset_ = 0;
    }
  }
  readable_ -= done;
  // The freed places can take segments waiting in rcv_buf_. This runs before the window check
  // below because it may fill the queue again.
  MoveToQueue();
  // The window reopened: tell the peer at the next flush.
  if (recover && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return done;
}

// Moves segments over while they continue the sequence without a gap and the queue has room.
// rcv_nxt_ advances with each, so the una sent to the peer covers only data already queued.
void Kcp::MoveToQueue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().h.sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    readable_ += rcv_buf_.front().data.size();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    rcv_nxt_++;
  }
}

// Smooths the round trip and derives the resend timeout. With a mean of 100, a variation of 50 and
// a sample of 180, the variation becomes (150 + 80) / 4 = 57, the mean (700 + 180) / 8 = 110, and
// the timeout 110 + 228 = 338 unless interval_ is above 228.
void Kcp::UpdateAck(int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int32_t delta = rtt - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    // Zero stands for no sample yet, so a measured mean must not fall to it.
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  uint32_t rto = static_cast<uint32_t>(rx_srtt_) + std::max<uint32_t>(interval_, 4 * static_cast<uint32_t>(rx_rttval_));
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

// The oldest unacknowledged number, or the next one to be assigned when nothing is in flight.
void Kcp::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().h.sn; }

void Kcp::ParseAck(uint32_t sn) {
  // Ignores numbers already acknowledged or not yet sent.
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->h.sn == sn) {
      snd_buf_.erase(it);
      break;
    }
    // snd_buf_ is sorted by number, so once past sn it cannot follow.
    if (Diff(sn, it->h.sn) < 0) break;
  }
}

// una acknowledges everything below it: a una of 5 drops 3 and 4 and keeps 5. An old value drops
// nothing.
void Kcp::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().h.sn) > 0) snd_buf_.pop_front();
}

// Counts, for each segment older than the acknowledged one, how often it was passed over; Flush
// resends it early once the count is high enough.
void Kcp::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& seg : snd_buf_) {
    if (Diff(sn, seg.h.sn) < 0) break;
    // Only segments sent before the acknowledged one count as skipped.
    if (seg.h.sn != sn && Diff(seg.h.ts, ts) <= 0) seg.fastack++;
  }
}

void Kcp::ParseData(Segment seg) {
  uint32_t sn = seg.h.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  // Searches from the back, so a segment that arrives in order finds its place at once, and
  // rcv_buf_ stays sorted without duplicates.
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->h.sn == sn) return;  // duplicate
    if (Diff(sn, prev->h.sn) > 0) break;
    it = prev;
  }
  rcv_buf_.insert(it, std::move(seg));
  MoveToQueue();
}

uint16_t Kcp::WndUnused() const {
  if (rcv_queue_.size() >= rcv_wnd_) return 0;
  // The header field has 16 bits, so a larger window is announced as 65535.
  return static_cast<uint16_t>(std::min<size_t>(rcv_wnd_ - rcv_queue_.size(), 0xffff));
}

// Handles each segment in a packet in turn. On a false return, the effects of the segments before
// the bad one remain.
bool Kcp::Input(std::span<const uint8_t> data, uint32_t now, bool regular) {
  if (data.size() < kOverhead) return false;
  uint32_t prev_una = snd_una_;
  bool have_max = false;
  uint32_t maxack = 0, latest_ts = 0;
  while (data.size() >= kOverhead) {
    auto h = *DecodeSegmentHeader(data);
    if (h.conv != conv_) return false;
    // The loop condition keeps this subtraction from going below zero, and h.len enters no sum
    // before it is known to fit.
    if (data.size() - kOverhead < h.len) return false;
    if (h.cmd < kCmdPush || h.cmd > kCmdWins) return false;
    auto body = data.subspan(kOverhead, h.len);
    data = data.subspan(kOverhead + h.len);
    // Rebuilt packets may be old: their window and una would go back.
    if (regular) rmt_wnd_ = h.wnd;
    ParseUna(h.una);
    ShrinkBuf();
    switch (h.cmd) {
      case kCmdAck:
        // The peer echoes the timestamp sent to it, so the difference is a round trip. A packet
        // rebuilt from parity arrives late and would distort the sample.
        if (regular && Diff(now, h.ts) >= 0) UpdateAck(Diff(now, h.ts));
        ParseAck(h.sn);
        ShrinkBuf();
        if (!have_max || Diff(h.sn, maxack) > 0) {
          have_max = true;
          maxack = h.sn;
          latest_ts = h.ts;
        }
        break;
      case kCmdPush:
        if (Diff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          // Segments already delivered are acknowledged again, since the first acknowledgement may
          // have been lost. Those beyond the window are not, so the peer will resend them.
          acklist_.emplace_back(h.sn, h.ts);
          if (Diff(h.sn, rcv_nxt_) >= 0) {
            Segment seg;
            seg.h = h;
            seg.data.assign(body.begin(), body.end());
            ParseData(std::move(seg));
          }
        }
        break;
      case kCmdWask:
        probe_ |= kAskTell;
        break;
      default:
        break;
    }
  }
  // Done once with the highest number, so several acknowledgements in one packet count as one
  // skip.
  if (have_max) ParseFastAck(maxack, latest_ts);
  // The window grows only when the oldest unacknowledged number has moved and the peer has room
  // for more.
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // Past the threshold, growth is gradual: with mss 1000 and incr_ 10000, one step adds 100 +
      // 62 bytes, and cwnd_ rises only once incr_ reaches another full segment.
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  return true;
}

void Kcp::Emit(const SegmentHeader& h, std::span<const uint8_t> data) {
  // Closes the packet when the segment would exceed mtu_, which includes the reserved bytes. A
  // packet with no segment yet is not closed.
  if (packet_.size() + kOverhead + data.size() > mtu_ && packet_.size() > reserved_) EndPacket();
  // Leaves zeroed space in front for the layers that later add their headers.
  if (packet_.empty()) packet_.assign(reserved_, 0);
  size_t at = packet_.size();
  packet_.resize(at + kOverhead);
  EncodeSegmentHeader(h, packet_.data() + at);
  packet_.insert(packet_.end(), data.begin(), data.end());
}

void Kcp::EndPacket() {
  if (packet_.size() > reserved_) output_.push_back(std::move(packet_));
  // A moved-from vector has unspecified contents; clearing it makes Emit lay out the reserved
  // bytes again.
  packet_.clear();
}

void Kcp::FlushAcks(uint32_t) {
  SegmentHeader h;
  h.conv = conv_;
  h.cmd = kCmdAck;
  h.wnd = WndUnused();
  h.una = rcv_nxt_;
  for (size_t i = 0; i < acklist_.size(); ++i) {
    auto [sn, ts] = acklist_[i];
    // Segments already delivered in order are covered by una; the last
    // acknowledgement still goes out, for its round-trip sample.
    if (Diff(sn, rcv_nxt_) < 0 && i + 1 != acklist_.size()) continue;
    h.sn = sn;
    h.ts = ts;
    Emit(h, {});
  }
  acklist_.clear();
}

// Packs acknowledgements first, then window probes, then data, so that small segments share
// packets with larger ones.
void Kcp::Flush(uint32_t now, bool ack_only) {
  FlushAcks(now);
  if (ack_only) {
    EndPacket();
    return;
  }
  SegmentHeader h;
  h.conv = conv_;
  h.wnd = WndUnused();
  h.una = rcv_nxt_;

  // With the peer's window closed, its reopening notice could be lost, so it is asked at growing
  // intervals. The first pass only sets the timer at 7000; the waits then become 10500, 15750 and
  // so on up to 120000.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      if (probe_wait_ < kProbeInit) probe_wait_ = kProbeInit;
      probe_wait_ += probe_wait_ / 2;
      if (probe_wait_ > kProbeLimit) probe_wait_ = kProbeLimit;
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & kAskSend) {
    h.cmd = kCmdWask;
    Emit(h, {});
  }
  if (probe_ & kAskTell) {
    h.cmd = kCmdWins;
    Emit(h, {});
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // Admits numbers from snd_una_ up to snd_una_ + cwnd: with 10 and 4, those are 10 to 13.
  // Segments join snd_buf_ in number order, which the acknowledgement scans depend on.
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.h.conv = conv_;
    seg.h.cmd = kCmdPush;
    seg.h.ts = now;
    seg.h.sn = snd_nxt_++;
    seg.h.una = rcv_nxt_;
    seg.resendts = now;
    seg.rto = rx_rto_;
    snd_buf_.push_back(std::move(seg));
  }

  uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  // Without nodelay the first timeout gets an extra eighth: a timeout of 200 fires after 225.
  uint32_t rtomin = nodelay_ == 0 ? (rx_rto_ >> 3) : 0;
  bool change = false, lost = false;
  for (auto& seg : snd_buf_) {
    bool needsend = false;
    if (seg.xmit == 0) {
      needsend = true;
      seg.xmit++;
      seg.rto = rx_rto_;
      seg.resendts = now + seg.rto + rtomin;
    } else if (Diff(now, seg.resendts) >= 0) {
      needsend = true;
      seg.xmit++;
      if (nodelay_ == 0) {
        seg.rto += std::max(seg.rto, rx_rto_);
      } else {
        uint32_t step = nodelay_ < 2 ? seg.rto : rx_rto_;
        seg.rto += step / 2;
      }
      seg.rto = std::min(seg.rto, kRtoMax);
      seg.resendts = now + seg.rto;
      lost = true;
    } else if (seg.fastack >= resent) {
      if (seg.xmit <= kFastLimit) {
        needsend = true;
        seg.xmit++;
        seg.fastack = 0;
        seg.resendts = now + seg.rto;
        change = true;
      }
    }
    if (needsend) {
      // Refreshed on each transmission, so a resent segment carries the current window and una,
      // and its echoed time measures this sending.
      seg.h.ts = now;
      seg.h.wnd = h.wnd;
      seg.h.una = rcv_nxt_;
      seg.h.len = static_cast<uint32_t>(seg.data.size());
      Emit(seg.h, seg.data);
      if (seg.xmit >= dead_link_) dead_ = true;
    }
  }
  EndPacket();

  // An early resend shows that packets still get through, so the window is roughly halved: 20 in
  // flight and a resend count of 2 give a threshold of 10 and a window of 12.
  if (change) {
    uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  // A timeout weighs more and comes last, so it overrides the step above and starts again from one
  // segment.
  if (lost) {
    ssthresh_ = std::max(cwnd_ / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

void Kcp::Update(uint32_t now) {
  if (updated_ == 0) {
    updated_ = 1;
    ts_flush_ = now;
  }
  int32_t slap = Diff(now, ts_flush_);
  // A clock jump of 10000 or more in either direction restarts the schedule, instead of stalling
  // or catching up.
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = now;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    // Missed turns are skipped: with interval 10, a flush due at 100 but called at 135 runs once,
    // and the next is due at 145.
    if (Diff(now, ts_flush_) >= 0) ts_flush_ = now + interval_;
    Flush(now);
  }
}

// Gives the time Update is next worth calling: the nearest of the next flush, the earliest resend
// and one interval. At 100, with a flush due at 107 and a resend at 104, it returns 104.
uint32_t Kcp::Check(uint32_t now) const {
  if (updated_ == 0) return now;
  uint32_t ts_flush = ts_flush_;
  if (Diff(now, ts_flush) >= 10000 || Diff(now, ts_flush) < -10000) ts_flush = now;
  if (Diff(now, ts_flush) >= 0) return now;
  int32_t tm_flush = Diff(ts_flush, now);
  int32_t tm_packet = 0x7fffffff;
  for (const auto& seg : snd_buf_) {
    int32_t d = Diff(seg.resendts, now);
    if (d <= 0) return now;
    tm_packet = std::min(tm_packet, d);
  }
  int32_t minimal = std::min({tm_packet, tm_flush, static_cast<int32_t>(interval_)});
  return now + static_cast<uint32_t>(minimal);
}

std::vector<std::vector<uint8_t>> Kcp::TakeOutput() {
  // Closes a packet still being filled, so it leaves with this batch.
  EndPacket();
  return std::exchange(output_, {});
}

}  // namespace tarvok::lib::kcp
