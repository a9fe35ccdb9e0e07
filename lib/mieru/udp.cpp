/*
 * Turns segments into single sealed datagrams and back, and keeps a session's segments reliable
 * and ordered without touching a socket or a clock. Outgoing bytes go from Push or PushControl
 * into a queue, through Poll into the in-flight map, and leave it when OnAck sees them
 * acknowledged. Incoming segments go through OnSegment into a reorder map and, once the gap before
 * them closes, into the ready queue that Take empties. Stamp joins the directions by writing the
 * receive state into outgoing segments. The caller must Poll after Push, PushControl, OnSegment or
 * Take, since these only change state.
 */
#include "lib/mieru/udp.h"

#include <algorithm>
#include <cstring>

namespace tarvok::lib::mieru {
namespace {

bool IsData(Protocol t) {
  return t == Protocol::kDataClientToServer || t == Protocol::kDataServerToClient;
}
bool IsAck(Protocol t) {
  return t == Protocol::kAckClientToServer || t == Protocol::kAckServerToClient;
}
// Sequence numbers wrap; a before b within half the space.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

// Metadata is sealed under the given nonce and a payload under that nonce plus one. The caller's
// nonce is not advanced, so under one key the nonces of two datagrams must be neither equal nor
// one apart.
Status SealDatagram(crypto::Aead& aead, const Nonce& nonce, Metadata md,
                    std::span<const uint8_t> payload, std::span<const uint8_t> suffix,
                    std::vector<uint8_t>& out) {
  const bool session = IsSessionProtocol(md.type);
  if (payload.size() > (session ? kMaxSessionPayload : kMaxFragment)) {
    return Fail("mieru: payload too large");
  }
  if (suffix.size() > 255) return Fail("mieru: padding too long");
  md.payload_len = static_cast<uint16_t>(payload.size());
  md.prefix_len = 0;
  md.suffix_len = static_cast<uint8_t>(suffix.size());
  Nonce n = nonce;
  // Both size checks come before this first write, so out is unchanged on failure.
  out.insert(out.end(), n.begin(), n.end());
  const auto plain = EncodeMetadata(md);
  size_t at = out.size();
  // The buffer grows before the span is taken, because growing can move it.
  out.resize(at + kMetadataSize + kTagSize);
  (void)aead.Seal(std::span(out).subspan(at), n, plain);
  if (!payload.empty()) {
    IncrementNonce(n);
    at = out.size();
    out.resize(at + payload.size() + kTagSize);
    (void)aead.Seal(std::span(out).subspan(at), n, payload);
  }
  out.insert(out.end(), suffix.begin(), suffix.end());
  return {};
}

// A key's position in aeads_ is the index that Open reports and accepts as a hint, so the
// candidates' order must be kept.
DatagramOpener::DatagramOpener(const std::vector<Key>& candidates) {
  for (const Key& k : candidates) {
    auto a = crypto::Aead::New(crypto::AeadAlgorithm::kAes256Gcm, k);
    aeads_.push_back(std::move(*a));  // a 32-byte key always fits
  }
}

Result<DatagramOpener::Opened> DatagramOpener::Open(std::span<const uint8_t> d, int hint) {
  if (d.size() < kNonceSize + kMetadataSize + kTagSize) return Fail("mieru: short datagram");
  Nonce n{};
  std::memcpy(n.data(), d.data(), kNonceSize);
  const auto sealed = d.subspan(kNonceSize, kMetadataSize + kTagSize);
  std::array<uint8_t, kMetadataSize + kTagSize> plain{};
  int key = -1;
  // Each try reuses plain, so the search must stop at the first success for plain to hold the
  // metadata.
  auto tries = [&](int i) { return static_cast<bool>(aeads_[static_cast<size_t>(i)].Open(plain, n, sealed)); };
  if (hint >= 0 && static_cast<size_t>(hint) < aeads_.size() && tries(hint)) key = hint;
  for (int i = 0; key < 0 && static_cast<size_t>(i) < aeads_.size(); ++i) {
    if (i != hint && tries(i)) key = i;
  }
  if (key < 0) return Fail("mieru: no key opens the segment");
  auto md = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(plain.data(), kMetadataSize));
  if (!md) return Fail(md.error());
  if (IsSessionProtocol(md->type) && md->prefix_len != 0) {
    return Fail("mieru: prefix padding on a session segment");
  }
  // An empty payload has no tag. With 3 payload and 2 suffix bytes, rest must be 0 + 19 + 2 = 21;
  // this equality also keeps the subspan below within the datagram.
  const size_t sealed_payload = md->payload_len == 0 ? 0 : md->payload_len + kTagSize;
  const size_t rest = d.size() - kNonceSize - kMetadataSize - kTagSize;
  if (rest != md->prefix_len + sealed_payload + md->suffix_len) {
    return Fail("mieru: datagram length mismatch");
  }
  Opened o;
  o.key = key;
  o.seg.md = *md;
  if (sealed_payload > 0) {
    IncrementNonce(n);
    o.seg.payload.resize(sealed_payload);
    auto opened = aeads_[static_cast<size_t>(key)].Open(
        o.seg.payload, n, d.subspan(kNonceSize + kMetadataSize + kTagSize + md->prefix_len, sealed_payload));
    if (!opened) return Fail(Errorf("mieru: payload: {}", opened.error()));
    o.seg.payload.resize(*opened);
  }
  return o;
}

UdpSession::UdpSession(bool client, uint32_t id) : client_(client), id_(id) {}

// Queued and in-flight segments together stop at 128, or 163840 bytes of full fragments. Only Push
// checks this; a control segment is queued regardless.
bool UdpSession::SendQueueFull() const { return queue_.size() + inflight_.size() >= 2 * kUdpWindow; }

size_t UdpSession::Push(std::span<const uint8_t> data) {
  if (closing_) return 0;
  size_t taken = 0;
  const auto type = client_ ? Protocol::kDataClientToServer : Protocol::kDataServerToClient;
  while (taken < data.size() && !SendQueueFull()) {
    // For 3000 bytes the pieces are 1280, 1280 and 440, and left is 2, 1 and 0. If the queue fills
    // midway, offering the untaken rest continues the same countdown.
    const size_t n = std::min(kUdpFragment, data.size() - taken);
    // Fragment numbers count down to 0 on the last fragment of one write.
    const size_t left = (data.size() - taken - 1) / kUdpFragment;
    Outgoing o;
    o.md = Metadata{.type = type, .session_id = id_, .seq = next_seq_++,
                    .fragment = static_cast<uint8_t>(std::min<size_t>(left, 255))};
    o.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(taken),
                     data.begin() + static_cast<std::ptrdiff_t>(taken + n));
    queue_.push_back(std::move(o));
    taken += n;
  }
  return taken;
}

void UdpSession::PushControl(Protocol type, std::vector<uint8_t> payload, uint8_t status) {
  if (type == Protocol::kCloseSessionRequest || type == Protocol::kCloseSessionResponse) {
    // A repeated close is ignored, so a caller may ask for it on every pass without using up
    // sequence numbers.
    if (closing_) return;
    closing_ = true;
  }
  Outgoing o;
  o.md = Metadata{.type = type, .session_id = id_, .seq = next_seq_++, .status = status};
  o.payload = std::move(payload);
  queue_.push_back(std::move(o));
}

// Segments waiting in ready_ count as used, so a reader that does not Take closes the window.
uint16_t UdpSession::FreeWindow() const {
  const size_t used = reorder_.size() + ready_.size();
  return static_cast<uint16_t>(used >= kUdpWindow ? 0 : kUdpWindow - used);
}

void UdpSession::ResendHead() {
  if (inflight_.empty()) return;
  Flight& f = inflight_.begin()->second;
  f.due = 0;  // Poll sends it now
}

void UdpSession::OnAck(uint32_t unack, uint16_t window, int64_t now_ms, bool pure) {
  peer_window_ = window;
  const bool advanced = unack != last_unack_;
  if (!advanced) {
    // Only pure acknowledgements count, since a peer busy sending data repeats the same number
    // without any loss. With 5 to 9 in flight and 5 lost, the third repeat of 5 resends it and
    // sets recover_ to 10 if nothing is queued.
    if (pure && !inflight_.empty() && ++dup_acks_ == 3 && !recover_) {
      recover_ = next_seq_;
      ResendHead();
    }
  } else {
    last_unack_ = unack;
    dup_acks_ = 0;
  }
  // A closed window answers the probe: the peer lives, it only reads
  // slowly, so the probe's tries start again.
  if (window == 0) {
    for (auto& [seq, f] : inflight_) f.tries = std::min(f.tries, 1);
  }
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    if (!Before(it->first, unack)) {
      ++it;
      continue;
    }
    // Round trips only from segments sent once, whose ack is unambiguous.
    if (it->second.tries == 1) {
      const int64_t rtt = now_ms - it->second.sent_at;
      // A first round trip of 40 ms gives a timeout of 100; a next one of 80 gives (280 + 80) / 8
      // = 45 and so 110.
      srtt_ = srtt_ < 0 ? rtt : (7 * srtt_ + rtt) / 8;
      rto_ = std::clamp<int64_t>(2 * srtt_ + 20, 50, 2000);
    }
    it = inflight_.erase(it);
  }
  // This follows the erasing loop, so that ResendHead picks the first segment still
  // unacknowledged.
  if (recover_) {
    if (Before(unack, *recover_)) {
      if (advanced) ResendHead();
    } else {
      recover_.reset();
    }
  }
}

void UdpSession::OnSegment(const Segment& seg, int64_t now_ms) {
  const Metadata& md = seg.md;
  heard_at_ = now_ms;
  if (IsData(md.type) || IsAck(md.type)) OnAck(md.unack_seq, md.window, now_ms, IsAck(md.type));
  // Acknowledgements are not themselves acknowledged, or two idle ends would answer each other
  // forever.
  if (IsAck(md.type)) return;
  ack_owed_ = true;
  // Unsigned subtraction keeps the distance right across the wrap; with rcv_next_ at 10, sequences
  // 10 to 73 pass.
  if (Before(md.seq, rcv_next_) || md.seq - rcv_next_ >= kUdpWindow) return;
  if (reorder_.size() + ready_.size() >= kUdpWindow) return;
  reorder_.try_emplace(md.seq, seg);
  // With 4 and 5 held and 3 expected, the arrival of 3 moves all three to ready_ and leaves
  // rcv_next_ at 6.
  for (auto it = reorder_.find(rcv_next_); it != reorder_.end(); it = reorder_.find(rcv_next_)) {
    ready_.push_back(std::move(it->second));
    reorder_.erase(it);
    ++rcv_next_;
  }
}

std::optional<Segment> UdpSession::Take() {
  if (ready_.empty()) return std::nullopt;
  // This must be read before the pop, which frees a slot.
  const bool was_full = FreeWindow() == 0;
  Segment s = std::move(ready_.front());
  ready_.pop_front();
  // A reopened window is told at once, or a sender waiting on it stalls.
  if (was_full) ack_owed_ = true;
  return s;
}

// Runs at each sending, so a resent segment carries the current receive state instead of the one
// it first left with. The session form has no place for these fields.
void UdpSession::Stamp(Metadata& md) const {
  if (IsSessionProtocol(md.type)) return;
  md.unack_seq = rcv_next_;
  md.window = FreeWindow();
}

Result<std::vector<Outgoing>> UdpSession::Poll(int64_t now_ms) {
  std::vector<Outgoing> out;
  bool carried_ack = false;
  if (heard_at_ < 0) heard_at_ = now_ms;
  for (auto& [seq, f] : inflight_) {
    if (f.due > now_ms) continue;
    if (f.tries >= kUdpMaxTries && now_ms - heard_at_ >= kUdpSilenceMs) {
      return Fail("mieru: peer does not acknowledge");
    }
    ++f.tries;
    f.sent_at = now_ms;
    // The wait is rto_ after the first send, twice that after the second and four times from the
    // third on.
    f.due = now_ms + (rto_ << std::min(f.tries - 1, 2));
    Stamp(f.seg.md);
    carried_ack |= !IsSessionProtocol(f.seg.md.type);
    out.push_back(f.seg);
  }
  // A window of 0 still lets one segment through, so that the reopened
  // window is learnt from its acknowledgement.
  const size_t window = std::max<size_t>(std::min(peer_window_, kUdpWindow), inflight_.empty() ? 1 : 0);
  while (!queue_.empty() && inflight_.size() < window) {
    Outgoing o = std::move(queue_.front());
    queue_.pop_front();
    Stamp(o.md);
    carried_ack |= !IsSessionProtocol(o.md.type);
    // The wire gets a copy, because the Flight keeps the segment for resending.
    out.push_back(o);
    inflight_.emplace(o.md.seq, Flight{std::move(o), now_ms, now_ms + rto_, 1});
  }
  // Session segments cannot carry the receive state, so sending only those still calls for a
  // separate acknowledgement. It shows next_seq_ without using it up and is not kept for
  // resending.
  if (ack_owed_ && !carried_ack) {
    Outgoing a;
    a.md = Metadata{.type = client_ ? Protocol::kAckClientToServer : Protocol::kAckServerToClient,
                    .session_id = id_, .seq = next_seq_};
    Stamp(a.md);
    out.push_back(std::move(a));
  }
  ack_owed_ = false;
  return out;
}

// Covers retransmission timers alone; after ResendHead it returns 0, meaning poll at once.
std::optional<int64_t> UdpSession::NextTimer() const {
  std::optional<int64_t> t;
  for (const auto& [seq, f] : inflight_) {
    if (!t || f.due < *t) t = f.due;
  }
  return t;
}

}  // namespace tarvok::lib::mieru
