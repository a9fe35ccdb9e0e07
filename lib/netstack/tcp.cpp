/*
 * Runs one TCP connection as a state machine that does no I/O of its own. Input, OnTimer and the
 * application's calls update the state and set pending flags; TakeOutput then turns these into
 * packets, so it has to run after a change for anything to be sent. Unacknowledged bytes stay in
 * snd_buf_, whose first byte has sequence number buf_seq_, and retransmissions are read from
 * there. On the receiving side, rcv_buf_ holds what is in order and ooo_ holds what lies beyond a
 * hole. The caller supplies the time and calls OnTimer when NextTimer says so.
 */
#include "lib/netstack/tcp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarvok::lib::netstack {

namespace {

// Sequence-number comparisons modulo 2^32 (RFC 9293 3.4).
bool Lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// Meaningful while the two numbers are less than 2^31 apart. Across the wrap, 0xfffffff0 counts as
// before 0x10, because the difference read as signed is -32.
bool Le(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// The 16-bit window field then counts units of 128 bytes: a free buffer of 1 MiB is sent as 8192.
constexpr int kOurWindowScale = 7;
constexpr size_t kKeptRing = 8192;
// RFC 9438 4.1: multiplicative decrease and the cubic constant.
constexpr double kCubicBeta = 0.7;
constexpr double kCubicC = 0.4;
constexpr uint16_t kDefaultPeerMss4 = 536;
constexpr uint16_t kDefaultPeerMss6 = 1220;

}  // namespace

// The early return keeps the subtraction from going below zero and sets a floor of 64. With
// 20-byte IPv4 and TCP headers, an MTU of 1500 gives 1460.
uint16_t MssForMtu(uint32_t mtu, const netip::Addr& addr) {
  const uint32_t headers = (addr.Is4() || addr.Is4In6() ? kIPv4HeaderSize : kIPv6HeaderSize) + kTCPHeaderSize;
  if (mtu <= headers + 64) return 64;
  return static_cast<uint16_t>(std::min<uint32_t>(mtu - headers, 65535 - headers));
}

// Doubles from 4096 until need fits, so 5000 bytes get 8192, and caps the result at limit_. Push
// asks for no more than space() allows, so the cap still covers need.
void TcpEndpoint::Ring::Grow(size_t need) {
  if (need <= buf_.size()) return;
  size_t cap = std::max<size_t>(buf_.size() * 2, 4096);
  while (cap < need) cap *= 2;
  cap = std::min(cap, limit_);
  std::vector<uint8_t> bigger(cap);
  // Straightens the contents to start at index 0, which is why head_ is reset afterwards. With an
  // empty ring the span is empty, and Copy does not reach its modulo by a zero size.
  Copy(0, std::span(bigger).first(size_));
  buf_ = std::move(bigger);
  head_ = 0;
}

// Accepts what fits and returns that count. The loop runs a second time when the free space wraps
// past the end of the storage.
size_t TcpEndpoint::Ring::Push(std::span<const uint8_t> data) {
  const size_t n = std::min(data.size(), space());
  if (n == 0) return 0;
  Grow(size_ + n);
  for (size_t done = 0; done < n;) {
    const size_t at = (head_ + size_) % buf_.size();
    const size_t run = std::min(n - done, buf_.size() - at);
    std::memcpy(buf_.data() + at, data.data() + done, run);
    size_ += run;
    done += run;
  }
  return n;
}

// Reads without consuming, so the sender can copy the same bytes again for a retransmission. The
// caller keeps offset plus out.size() within size().
void TcpEndpoint::Ring::Copy(size_t offset, std::span<uint8_t> out) const {
  for (size_t done = 0; done < out.size();) {
    const size_t at = (head_ + offset + done) % buf_.size();
    const size_t run = std::min(out.size() - done, buf_.size() - at);
    std::memcpy(out.data() + done, buf_.data() + at, run);
    done += run;
  }
}

void TcpEndpoint::Ring::Drop(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
  if (size_ == 0) {
    head_ = 0;
    // A small buffer stays for the next few segments; a large one goes, so
    // an idle connection holds little.
    if (buf_.size() > kKeptRing) std::vector<uint8_t>().swap(buf_);
  }
}

size_t TcpEndpoint::Ring::Pop(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), size_);
  Copy(0, out.first(n));
  Drop(n);
  return n;
}

// buf_seq_ starts one past iss because the SYN takes the first sequence number. The window starts
// at ten segments and is set again once the peer's MSS is known.
TcpEndpoint::TcpEndpoint(netip::AddrPort local, netip::AddrPort remote, TcpOptions options, uint32_t iss)
    : local_(std::move(local)),
      remote_(std::move(remote)),
      opt_(options),
      iss_(iss),
      snd_una_(iss),
      snd_nxt_(iss),
      snd_max_(iss),
      snd_buf_(options.send_buffer),
      buf_seq_(iss + 1),
      cwnd_(10u * options.mss),
      rto_(options.initial_rto),
      rcv_buf_(options.receive_buffer) {}

bool TcpEndpoint::Established() const {
  return state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait ||
         state_ == TcpState::kFinWait1 || state_ == TcpState::kFinWait2;
}

void TcpEndpoint::AcceptSyn(const TCPSegment& syn, Time now) {
  Touch();
  irs_ = syn.seq;
  rcv_nxt_ = syn.seq + 1;
  const uint16_t peer_mss = syn.mss ? syn.mss : (remote_.Addr().Is4() ? kDefaultPeerMss4 : kDefaultPeerMss6);
  send_mss_ = std::min(opt_.mss, peer_mss);
  // A negative value means the peer sent no scale option. Scaling needs both sides, so ours then
  // stays 0 too.
  if (syn.window_scale >= 0) {
    snd_wscale_ = syn.window_scale;
    rcv_wscale_ = kOurWindowScale;
  }
  sack_ok_ = syn.sack_permitted;
  snd_wnd_ = syn.window;  // never scaled in a SYN
  cwnd_ = 10u * send_mss_;
  state_ = TcpState::kSynReceived;
  // Only marks the SYN as due. TakeOutput builds it, and Segment adds the ACK because the state is
  // no longer kSynSent.
  syn_pending_ = true;
  ArmRto(now);
}

void TcpEndpoint::Connect(Time now) {
  Touch();
  state_ = TcpState::kSynSent;
  syn_pending_ = true;
  ArmRto(now);
}

void TcpEndpoint::ArmRto(Time now) { rto_deadline_ = now + rto_; }

// Leaves rcv_buf_ alone, so bytes already received can still be read, and leaves rst_pending_
// alone, so a queued RST still goes out.
void TcpEndpoint::EnterClosed() {
  state_ = TcpState::kClosed;
  rto_deadline_.reset();
  time_wait_deadline_.reset();
  ooo_.clear();
  ooo_bytes_ = 0;
}

uint32_t TcpEndpoint::ReceiveWindow() const {
  const size_t used = rcv_buf_.size();
  return static_cast<uint32_t>(opt_.receive_buffer > used ? opt_.receive_buffer - used : 0);
}

// Records the window in bytes before scaling; Read compares against it to decide whether the peer
// needs an update. The shift rounds down, so with scaling fewer than 128 free bytes are announced
// as 0.
uint16_t TcpEndpoint::AdvertisedWindow() {
  const uint32_t wnd = ReceiveWindow();
  last_window_ = wnd;
  return static_cast<uint16_t>(std::min<uint32_t>(wnd >> rcv_wscale_, 65535));
}

size_t TcpEndpoint::Write(std::span<const uint8_t> data) {
  Touch();
  // After a FIN is queued its sequence number is fixed, so further bytes would have no place
  // before it.
  if (fin_queued_ || state_ == TcpState::kClosed || state_ == TcpState::kTimeWait) return 0;
  return snd_buf_.Push(data);
}

size_t TcpEndpoint::WriteSpace() const { return WriteClosed() ? 0 : snd_buf_.space(); }

size_t TcpEndpoint::Read(std::span<uint8_t> out) {
  Touch();
  const uint32_t before = ReceiveWindow();
  const size_t n = rcv_buf_.Pop(out);
  // A window that opens from nearly closed is announced at once, or the
  // peer waits for its persist timer.
  const uint32_t after = ReceiveWindow();
  if (n > 0 && Established() && (last_window_ < send_mss_ || after - last_window_ >= opt_.receive_buffer / 4) &&
      after > before) {
    ack_pending_ = true;
  }
  return n;
}

void TcpEndpoint::Close(Time now) {
  Touch();
  if (state_ == TcpState::kClosed) return;
  if (!rcv_buf_.empty() || ooo_bytes_ > 0) {
    Abort();
    return;
  }
  Shutdown(now);
}

void TcpEndpoint::Shutdown(Time now) {
  Touch();
  if (state_ == TcpState::kClosed || fin_queued_) return;
  // The handshake has had no answer yet, so the connection ends without sending a FIN or RST.
  if (state_ == TcpState::kSynSent) {
    EnterClosed();
    return;
  }
  fin_queued_ = true;
  // Stays right as ACKs arrive, since buf_seq_ advances by as much as the buffer shrinks, and
  // Write takes nothing more.
  fin_seq_ = buf_seq_ + static_cast<uint32_t>(snd_buf_.size());
  if (state_ == TcpState::kEstablished || state_ == TcpState::kSynReceived) {
    state_ = TcpState::kFinWait1;
  } else if (state_ == TcpState::kCloseWait) {
    state_ = TcpState::kLastAck;
  }
  if (!rto_deadline_) ArmRto(now);
}

void TcpEndpoint::Abort() {
  Touch();
  if (state_ == TcpState::kClosed) return;
  // Set beside EnterClosed because TakeOutput looks at this flag before it looks for kClosed.
  if (state_ != TcpState::kSynSent) rst_pending_ = true;
  EnterClosed();
}

// Smooths the round-trip time as RFC 6298 does. A first sample of 100 ms gives a variance of 50 ms
// and a timeout of 300 ms; a second of 60 ms gives 95, 47.5 and 285 ms. The result is then held
// between min_rto and max_rto.
void TcpEndpoint::RttSample(Time r) {
  if (srtt_.count() == 0) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    // rttvar_ is updated from the old srtt_, so these two assignments must keep their order.
    const Time diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  // The clock granularity G is taken as 1 ms.
  rto_ = std::clamp(srtt_ + std::max<Time>(std::chrono::milliseconds(1), 4 * rttvar_), opt_.min_rto, opt_.max_rto);
}

// Works out the new threshold but leaves cwnd_ to the caller, since a timeout and a fast
// retransmit set it differently. With an old maximum of 100 segments, a loss at 80 sets w_max_ to
// 68.
void TcpEndpoint::CubicOnLoss() {
  const double cwnd = static_cast<double>(cwnd_) / send_mss_;
  // Fast convergence: a flow that lost before reaching its old maximum
  // leaves room for newcomers.
  w_max_ = cwnd < w_max_ ? cwnd * (1 + kCubicBeta) / 2 : cwnd;
  epoch_start_.reset();
  ssthresh_ = std::max(static_cast<uint32_t>(cwnd_ * kCubicBeta), 2u * send_mss_);
}

void TcpEndpoint::CubicOnAck(uint32_t acked, Time now) {
  const double mss = send_mss_;
  const double cwnd = cwnd_ / mss;
  // The first ACK after a loss starts a new curve. From 70 segments with w_max_ at 100, cubic_k_
  // is the cube root of 30 / 0.4, about 4.2 seconds to get back to 100.
  if (!epoch_start_) {
    epoch_start_ = now;
    cubic_k_ = cwnd < w_max_ ? std::cbrt((w_max_ - cwnd) / kCubicC) : 0;
    if (cwnd >= w_max_) w_max_ = cwnd;
    w_est_ = cwnd;
  }
  const double t = std::chrono::duration<double>(now - *epoch_start_ + srtt_).count();
  double target = kCubicC * std::pow(t - cubic_k_, 3) + w_max_;
  // Grows by about 0.53 segments per window of acknowledged data, as a Reno flow with this
  // decrease factor would. Taking the larger target keeps CUBIC from falling behind it.
  w_est_ += 3 * (1 - kCubicBeta) / (1 + kCubicBeta) * (acked / mss) / cwnd;
  target = std::max(target, w_est_);
  // At most 1.5 times the window per RTT (RFC 9438 4.2).
  target = std::min(target, 1.5 * cwnd);
  if (target > cwnd) {
    // Spreads the increase over a window's worth of ACKs; the minimum of one byte keeps small
    // steps from rounding to nothing.
    const double grow = (target - cwnd) / cwnd * acked;
    cwnd_ += std::max<uint32_t>(1, static_cast<uint32_t>(grow));
  }
}

// True only if a single block covers the whole range. With a block 1000 to 3000, 1460 bytes at
// 1460 are covered, but the same length at 2000 ends at 3460 and is not.
bool TcpEndpoint::Sacked(uint32_t seq, uint32_t len) const {
  auto it = peer_sack_.upper_bound(seq);
  if (it == peer_sack_.begin()) return false;
  --it;
  return Le(it->first, seq) && Le(seq + len, it->second);
}

void TcpEndpoint::ProcessAck(const TCPSegment& seg, Time now) {
  const uint32_t ack = seg.ack;
  if (Lt(snd_max_, ack)) {
    ack_pending_ = true;  // acknowledges what was never sent
    return;
  }
  if (sack_ok_) {
    for (const auto& b : seg.sack) {
      // Skips blocks that are already acknowledged, reach past what was sent, or are empty. For a
      // left edge already known, only a longer block changes the entry.
      if (Le(b.right, snd_una_) || Lt(snd_max_, b.right) || !Lt(b.left, b.right)) continue;
      auto [it, fresh] = peer_sack_.emplace(b.left, b.right);
      if (!fresh && Lt(it->second, b.right)) it->second = b.right;
    }
  }
  const uint32_t window = static_cast<uint32_t>(seg.window) << snd_wscale_;
  if (Lt(snd_una_, ack)) {
    uint32_t acked = ack - snd_una_;
    // The SYN and FIN each take one sequence number but no buffer byte.
    if (Lt(snd_una_, buf_seq_) && Le(buf_seq_, ack + 0)) {
      syn_pending_ = false;
      acked -= 1;
    }
    // A FIN counted in acked has no byte here, and the minimum leaves it out: with 1000 bytes
    // buffered, an ACK covering them and the FIN gives 1001, and 1000 are dropped.
    size_t data = std::min<size_t>(acked, snd_buf_.size());
    snd_buf_.Drop(data);
    buf_seq_ += static_cast<uint32_t>(data);
    snd_una_ = ack;
    // After a timeout snd_nxt_ is moved back, and an ACK for data sent before that can overtake
    // it. Without this step Flight() would wrap to a huge number.
    if (Lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    for (auto it = peer_sack_.begin(); it != peer_sack_.end() && Le(it->second, snd_una_);) it = peer_sack_.erase(it);
    if (rtt_timing_ && Le(rtt_seq_, ack)) {
      rtt_timing_ = false;
      RttSample(now - rtt_start_);
    }
    retransmits_ = 0;
    dupacks_ = 0;
    if (in_recovery_) {
      if (Le(recover_, ack)) {
        in_recovery_ = false;
        // Recovery is over, so the inflation added for duplicate ACKs is taken off again.
        cwnd_ = std::max(ssthresh_, 2u * send_mss_);
      } else {
        // A partial ACK: the next hole goes out at once (RFC 6582).
        retransmit_una_ = true;
        // Takes off what left the network and adds one segment for the retransmission: 20000 with
        // 2920 acknowledged and an MSS of 1460 becomes 18540.
        cwnd_ = cwnd_ > acked ? cwnd_ - acked + send_mss_ : send_mss_;
      }
    } else if (cwnd_ < ssthresh_) {
      // Slow start: each ACK adds what it covers, up to one segment.
      cwnd_ += std::min<uint32_t>(static_cast<uint32_t>(acked), send_mss_);
    } else {
      CubicOnAck(static_cast<uint32_t>(acked), now);
    }
    snd_wnd_ = window;
    if (Flight() > 0) {
      // The timer starts over for the data still in flight; with none left it is switched off.
      ArmRto(now);
    } else {
      rto_deadline_.reset();
    }
    // The FIN occupies fin_seq_, so the ACK that covers it is one higher. This decides how our
    // side of the close moves on.
    if (fin_queued_ && snd_una_ == fin_seq_ + 1) {
      if (state_ == TcpState::kFinWait1) state_ = TcpState::kFinWait2;
      if (state_ == TcpState::kClosing) {
        state_ = TcpState::kTimeWait;
        time_wait_deadline_ = now + opt_.time_wait;
      }
      if (state_ == TcpState::kLastAck) EnterClosed();
      rto_deadline_.reset();
    }
    return;
  }
  // A peer answering window probes is alive: probing goes on however long
  // its window stays shut.
  if (window == 0 && snd_wnd_ == 0) retransmits_ = 0;
  // ack == snd_una_: a duplicate when it carries nothing else.
  if (seg.payload.empty() && !(seg.flags & (kSYN | kFIN)) && window == snd_wnd_ && Flight() > 0) {
    // The third duplicate is taken as a loss. A window of 20 segments drops to about 14, plus 3
    // for the segments the duplicates show have left the network.
    if (++dupacks_ == 3 && !in_recovery_) {
      CubicOnLoss();
      cwnd_ = ssthresh_ + 3u * send_mss_;
      in_recovery_ = true;
      // Recovery lasts until everything sent up to now is acknowledged; an ACK short of this point
      // reveals another hole.
      recover_ = snd_max_;
      retransmit_una_ = true;
      // An ACK that follows a retransmission does not tell which copy it answers, so the running
      // measurement is given up.
      rtt_timing_ = false;
    } else if (dupacks_ > 3 || in_recovery_) {
      // Each further duplicate means another segment has left the network, so one more may enter.
      cwnd_ += send_mss_;
    }
  }
  snd_wnd_ = window;
}

// Moves stored pieces to rcv_buf_ until it meets a hole. Pieces may overlap: with rcv_nxt_ at
// 1500, one covering 1000 to 2000 gives only its last 500 bytes, and one wholly received is just
// removed.
void TcpEndpoint::DeliverInOrder() {
  for (auto it = ooo_.begin(); it != ooo_.end();) {
    const uint32_t seq = it->first;
    const auto& bytes = it->second;
    const uint32_t end = seq + static_cast<uint32_t>(bytes.size());
    if (Lt(rcv_nxt_, seq)) break;
    if (Lt(rcv_nxt_, end)) {
      const size_t skip = rcv_nxt_ - seq;
      const size_t pushed = rcv_buf_.Push(std::span(bytes).subspan(skip));
      rcv_nxt_ += static_cast<uint32_t>(pushed);
    }
    ooo_bytes_ -= bytes.size();
    it = ooo_.erase(it);
  }
  // A FIN that came early takes effect once the data before it is complete.
  if (ooo_fin_ && *ooo_fin_ == rcv_nxt_) {
    ooo_fin_.reset();
    OnFinReceived();
  }
}

void TcpEndpoint::OnFinReceived() {
  if (fin_received_) return;
  fin_received_ = true;
  // The FIN takes a sequence number, so the ACK that follows covers it.
  rcv_nxt_ += 1;
  ack_pending_ = true;
  switch (state_) {
    case TcpState::kSynReceived:
    case TcpState::kEstablished:
      state_ = TcpState::kCloseWait;
      break;
    case TcpState::kFinWait1:
      // Input runs ProcessAck first, which moves on to kFinWait2 if our FIN was acknowledged.
      // Being here still means that ACK is outstanding.
      state_ = TcpState::kClosing;
      break;
    case TcpState::kFinWait2:
      // The deadline is not set here; Input sets it after ProcessData returns.
      state_ = TcpState::kTimeWait;
      break;
    default:
      break;
  }
}

void TcpEndpoint::ProcessData(const TCPSegment& seg) {
  uint32_t seq = seg.seq;
  std::span<const uint8_t> data = seg.payload;
  // What lies before rcv_nxt was received already.
  if (Lt(seq, rcv_nxt_)) {
    const uint32_t skip = rcv_nxt_ - seq;
    if (skip >= data.size()) {
      data = {};
    } else {
      data = data.subspan(skip);
    }
    seq = rcv_nxt_;
  }
  const uint32_t wnd = ReceiveWindow();
  // Cuts the data at the right edge of the window. With a window of 3000 and data starting 2000
  // past rcv_nxt_, 1000 bytes may stay. The inner minimum keeps the unsigned subtraction from
  // wrapping.
  if (data.size() > wnd - std::min<uint32_t>(wnd, seq - rcv_nxt_)) {
    data = data.first(wnd - std::min<uint32_t>(wnd, seq - rcv_nxt_));
  }
  if (!data.empty()) {
    ack_pending_ = true;
    if (seq == rcv_nxt_) {
      const size_t pushed = rcv_buf_.Push(data);
      rcv_nxt_ += static_cast<uint32_t>(pushed);
      DeliverInOrder();
    } else if (ooo_bytes_ + data.size() <= opt_.receive_buffer) {
      // Pieces are keyed by their start; when two share one, the longer is kept and ooo_bytes_
      // grows by the difference.
      auto [it, fresh] = ooo_.emplace(seq, std::vector<uint8_t>(data.begin(), data.end()));
      if (fresh) {
        ooo_bytes_ += data.size();
      } else if (it->second.size() < data.size()) {
        ooo_bytes_ += data.size() - it->second.size();
        it->second.assign(data.begin(), data.end());
      }
    }
  }
  if (seg.flags & kFIN) {
    // Computed from the segment as sent, not from the trimmed data. If the window cut bytes off,
    // the FIN lies beyond rcv_nxt_ and is not taken too early.
    const uint32_t fin = seg.seq + static_cast<uint32_t>(seg.payload.size());
    ack_pending_ = true;
    if (fin == rcv_nxt_) {
      OnFinReceived();
    } else if (Lt(rcv_nxt_, fin)) {
      ooo_fin_ = fin;
    }
  }
}

// Handles kSynSent apart, since rcv_nxt_ is not known there. In the other states the order
// matters: RST, then SYN, then the window check, then the ACK, and data last.
void TcpEndpoint::Input(const TCPSegment& seg, Time now) {
  Touch();
  if (state_ == TcpState::kClosed) return;
  if (state_ == TcpState::kSynSent) {
    if (seg.flags & kACK) {
      // Only our SYN can have been acknowledged at this point. Any other number is answered with a
      // RST, except when the segment is a RST itself.
      if (seg.ack != iss_ + 1) {
        if (!(seg.flags & kRST)) rst_pending_ = true;
        return;
      }
      if (seg.flags & kRST) {
        reset_ = true;
        EnterClosed();
        return;
      }
    }
    // A RST without an ACK ends here and is ignored, because nothing ties it to our SYN.
    if (!(seg.flags & kSYN) || (seg.flags & kRST)) return;
    irs_ = seg.seq;
    rcv_nxt_ = seg.seq + 1;
    const uint16_t peer_mss = seg.mss ? seg.mss : (remote_.Addr().Is4() ? kDefaultPeerMss4 : kDefaultPeerMss6);
    send_mss_ = std::min(opt_.mss, peer_mss);
    cwnd_ = 10u * send_mss_;
    if (seg.window_scale >= 0) {
      snd_wscale_ = seg.window_scale;
      rcv_wscale_ = kOurWindowScale;
    }
    sack_ok_ = seg.sack_permitted;
    snd_wnd_ = seg.window;
    if (seg.flags & kACK) {
      snd_una_ = seg.ack;
      syn_pending_ = false;
      if (rtt_timing_) {
        rtt_timing_ = false;
        RttSample(now - rtt_start_);
      }
      retransmits_ = 0;
      rto_deadline_.reset();
      state_ = TcpState::kEstablished;
    } else {
      state_ = TcpState::kSynReceived;  // simultaneous open
    }
    ack_pending_ = true;
    return;
  }

  // Acceptability of the sequence number (RFC 9293 3.10.7.4).
  const uint32_t wnd = ReceiveWindow();
  const uint32_t len = static_cast<uint32_t>(seg.payload.size()) + ((seg.flags & (kSYN | kFIN)) ? 1 : 0);
  bool acceptable;
  if (len == 0) {
    // With the window shut, an empty segment must sit exactly at rcv_nxt_. One that carries data
    // is refused below, but the ACK it triggers tells a probing peer the current window.
    acceptable = wnd == 0 ? seg.seq == rcv_nxt_ : (Le(rcv_nxt_, seg.seq) && Lt(seg.seq, rcv_nxt_ + wnd));
  } else {
    acceptable = wnd != 0 && ((Le(rcv_nxt_, seg.seq) && Lt(seg.seq, rcv_nxt_ + wnd)) ||
                              (Le(rcv_nxt_, seg.seq + len - 1) && Lt(seg.seq + len - 1, rcv_nxt_ + wnd)));
  }
  if (seg.flags & kRST) {
    // Only an exact match resets; one merely in the window gets a challenge
    // ACK (RFC 5961 3.2).
    if (seg.seq == rcv_nxt_) {
      reset_ = true;
      EnterClosed();
    } else if (acceptable) {
      ack_pending_ = true;
    }
    return;
  }
  if (seg.flags & kSYN) {
    // A retransmitted SYN while our SYN-ACK is unanswered: send it again.
    if (state_ == TcpState::kSynReceived && seg.seq == irs_) {
      // Brings snd_nxt_ back to iss_, which together with syn_pending_ makes TakeOutput send the
      // SYN-ACK again.
      snd_nxt_ = snd_una_;
      return;
    }
    ack_pending_ = true;  // challenge ACK (RFC 5961 4.2)
    return;
  }
  if (!acceptable) {
    ack_pending_ = true;
    return;
  }
  if (!(seg.flags & kACK)) return;
  if (state_ == TcpState::kSynReceived) {
    if (!(Lt(snd_una_, seg.ack) && Le(seg.ack, snd_max_))) {
      rst_pending_ = true;
      return;
    }
    state_ = fin_queued_ ? TcpState::kFinWait1 : TcpState::kEstablished;
  }
  // Must come before the data: an ACK and a FIN in one segment then go through kFinWait2 to
  // kTimeWait and not into kClosing.
  ProcessAck(seg, now);
  if (state_ == TcpState::kClosed) return;
  // The peer's FIN was taken in these states, so no new data can follow it.
  if (state_ != TcpState::kCloseWait && state_ != TcpState::kClosing && state_ != TcpState::kLastAck &&
      state_ != TcpState::kTimeWait) {
    ProcessData(seg);
  } else if (seg.flags & kFIN) {
    ack_pending_ = true;  // a retransmitted FIN
  }
  // Sets the deadline on entry to kTimeWait and renews it when a later segment gets this far.
  if (state_ == TcpState::kTimeWait) time_wait_deadline_ = now + opt_.time_wait;
}

void TcpEndpoint::OnTimer(Time now) {
  Touch();
  if (time_wait_deadline_ && *time_wait_deadline_ <= now) {
    EnterClosed();
    return;
  }
  if (!rto_deadline_ || *rto_deadline_ > now) return;
  // An ACK that advances resets the count, so this limits expiries without progress: with the
  // default of 12, the thirteenth gives up.
  if (++retransmits_ > opt_.max_retransmits) {
    reset_ = true;
    rst_pending_ = state_ != TcpState::kSynSent;
    EnterClosed();
    return;
  }
  // Go back to the oldest unacknowledged byte with one segment of window
  // (RFC 5681 3.1); the SACK scoreboard keeps what the peer holds.
  CubicOnLoss();
  // Comes after CubicOnLoss, which derives the threshold from the window as it was before the
  // timeout.
  cwnd_ = send_mss_;
  in_recovery_ = false;
  dupacks_ = 0;
  rtt_timing_ = false;
  snd_nxt_ = snd_una_;
  // Doubles the wait on each expiry: 1, 2, 4, 8, 16, 32, then 60 seconds with the default options.
  rto_ = std::min(rto_ * 2, opt_.max_rto);
  ArmRto(now);
}

std::optional<Time> TcpEndpoint::NextTimer() const {
  if (time_wait_deadline_ && rto_deadline_) return std::min(*time_wait_deadline_, *rto_deadline_);
  if (time_wait_deadline_) return time_wait_deadline_;
  return rto_deadline_;
}

// Joins stored pieces that touch or overlap, so 1000 to 2000 and 2000 to 3000 are reported as one
// block. Only the first three blocks in map order are reported.
std::vector<SackBlock> TcpEndpoint::SackBlocks() const {
  std::vector<SackBlock> out;
  if (!sack_ok_) return out;
  for (const auto& [seq, bytes] : ooo_) {
    const uint32_t end = seq + static_cast<uint32_t>(bytes.size());
    if (!out.empty() && Le(seq, out.back().right)) {
      if (Lt(out.back().right, end)) out.back().right = end;
    } else {
      if (out.size() == 3) break;
      out.push_back({seq, end});
    }
  }
  return out;
}

void TcpEndpoint::Segment(uint32_t seq, uint8_t flags, std::span<const uint8_t> payload,
                          std::vector<std::vector<uint8_t>>& out) {
  TCPHeader h;
  h.seq = seq;
  h.flags = flags;
  if (flags & kSYN) {
    h.mss = opt_.mss;
    // The window in a SYN is never scaled, hence the cap at what 16 bits hold.
    h.window = static_cast<uint16_t>(std::min<size_t>(ReceiveWindow(), 65535));
    last_window_ = h.window;
    // Our own SYN offers scaling; a SYN-ACK includes it only if the peer's SYN did.
    if (state_ == TcpState::kSynSent || rcv_wscale_ > 0) h.window_scale = kOurWindowScale;
    h.sack_permitted = state_ == TcpState::kSynSent || sack_ok_;
  } else {
    h.window = AdvertisedWindow();
    h.sack = SackBlocks();
  }
  // Everything except the opening SYN carries an ACK, which is why sending any segment clears
  // ack_pending_ below.
  if (state_ != TcpState::kSynSent || !(flags & kSYN)) {
    h.flags |= kACK;
    h.ack = rcv_nxt_;
  }
  out.push_back(BuildTCP(local_, remote_, h, payload));
  ack_pending_ = false;
}

// Builds what is due, in order of precedence: a RST alone, then the SYN, then a fast
// retransmission, then the send loop, and a bare ACK if no segment carried it.
std::vector<std::vector<uint8_t>> TcpEndpoint::TakeOutput(Time now) {
  // Cleared first, so the next change calls the hook again.
  touched_ = false;
  std::vector<std::vector<uint8_t>> out;
  if (rst_pending_) {
    rst_pending_ = false;
    TCPHeader h;
    h.seq = snd_nxt_;
    h.ack = rcv_nxt_;
    h.flags = kRST | kACK;
    out.push_back(BuildTCP(local_, remote_, h, {}));
    return out;
  }
  if (state_ == TcpState::kClosed) return out;
  // snd_nxt_ equals iss_ before the first SYN and again after a timeout, so this one branch sends
  // both.
  if (syn_pending_ && snd_nxt_ == iss_) {
    Segment(iss_, kSYN, {}, out);
    snd_nxt_ = iss_ + 1;
    if (Lt(snd_max_, snd_nxt_)) snd_max_ = snd_nxt_;
    if (retransmits_ == 0 && !rtt_timing_) {
      rtt_timing_ = true;
      rtt_seq_ = snd_nxt_;
      rtt_start_ = now;
    }
    if (!rto_deadline_) ArmRto(now);
    return out;
  }
  // Data written early waits in the buffer until the handshake is done.
  if (state_ == TcpState::kSynSent || state_ == TcpState::kSynReceived) {
    if (ack_pending_ && state_ == TcpState::kSynReceived) Segment(snd_nxt_, 0, {}, out);
    return out;
  }
  if (retransmit_una_) {
    retransmit_una_ = false;
    // Resends one segment from the front of the buffer and leaves snd_nxt_ alone, so new data
    // carries on from where it was.
    const size_t len = std::min<size_t>(send_mss_, snd_buf_.size());
    if (len > 0) {
      std::vector<uint8_t> bytes(len);
      snd_buf_.Copy(0, bytes);
      Segment(snd_una_, 0, bytes, out);
      ArmRto(now);
    } else if (fin_queued_ && snd_una_ == fin_seq_) {
      Segment(snd_una_, kFIN, {}, out);
    }
  }
  // New data and go-back-N retransmissions, within both windows.
  for (;;) {
    const uint32_t window = std::min(cwnd_, std::max<uint32_t>(snd_wnd_, 0));
    const uint32_t flight = Flight();
    // Index of the next byte in the buffer. Once the FIN is sent it is one past the size, and the
    // check below turns that into nothing unsent.
    const uint32_t offset = snd_nxt_ - buf_seq_;
    const size_t unsent = offset <= snd_buf_.size() ? snd_buf_.size() - offset : 0;
    const bool fin_due = fin_queued_ && snd_nxt_ == fin_seq_;
    if (unsent == 0 && !fin_due) break;
    uint32_t room = window > flight ? window - flight : 0;
    // The peer's window is shut with nothing in flight: probe it with one
    // byte when the retransmission timer fires (the persist timer).
    if (room == 0 && flight == 0 && snd_wnd_ == 0) {
      if (!rto_deadline_) ArmRto(now);
      // OnTimer raises retransmits_, so zero means the timer has not fired yet and the probe must
      // wait.
      if (retransmits_ == 0) break;
      room = 1;
    }
    if (room == 0 && unsent > 0) break;
    size_t len = std::min<size_t>({unsent, send_mss_, room});
    // Avoid silly segments: hold a small tail while data is in flight.
    if (len < send_mss_ && len < unsent && flight > 0) break;
    // snd_nxt_ is behind snd_max_ only while going over old ground after a timeout; ranges the
    // peer reported holding are stepped over.
    if (len > 0 && Lt(snd_nxt_, snd_max_) && Sacked(snd_nxt_, static_cast<uint32_t>(len))) {
      snd_nxt_ += static_cast<uint32_t>(len);
      continue;
    }
    std::vector<uint8_t> bytes(len);
    snd_buf_.Copy(offset, bytes);
    // The FIN rides on the last data segment if there is room for its sequence number. Otherwise
    // the next pass sends it alone, and with no data left it goes even when room is 0.
    const bool with_fin = fin_queued_ && snd_nxt_ + len == fin_seq_ && (len < room || len == 0);
    if (len == 0 && !with_fin) break;
    Segment(snd_nxt_, with_fin ? kFIN : 0, bytes, out);
    const bool fresh = !Lt(snd_nxt_, snd_max_);
    // Times one new segment at a time, and none while a timeout is unresolved.
    if (fresh && !rtt_timing_ && retransmits_ == 0 && len > 0) {
      rtt_timing_ = true;
      rtt_seq_ = snd_nxt_ + static_cast<uint32_t>(len);
      rtt_start_ = now;
    }
    snd_nxt_ += static_cast<uint32_t>(len) + (with_fin ? 1 : 0);
    if (Lt(snd_max_, snd_nxt_)) snd_max_ = snd_nxt_;
    if (!rto_deadline_) ArmRto(now);
    if (with_fin) break;
  }
  // Sends a bare ACK only if nothing above has carried it.
  if (ack_pending_) Segment(snd_nxt_, 0, {}, out);
  return out;
}

}  // namespace tarvok::lib::netstack
