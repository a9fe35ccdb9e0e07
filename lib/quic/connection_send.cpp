// Connection output: which packets to build, what goes in them, and how
// they leave (coalesced, padded, protected, recorded for recovery).
#include <algorithm>
#include <array>
#include <span>

#include "lib/quic/connection_internal.h"

namespace tarvok::lib::quic {
namespace {

// One packet assembled but not yet protected.
struct Assembled {
  Space space;
  Bytes bytes;  // header and plaintext
  size_t pn_offset = 0;
  size_t pn_len = 0;
  bool zero_rtt = false;
  bool long_header = true;
  SentPacket record;
};

// Frames shorter than this are not worth a packet of their own.
constexpr size_t kMinRoom = 24;

void PatchLongLength(Assembled& a) {
  if (a.long_header) (void)PatchLength(a.bytes, a.pn_offset, kAeadTagSize);
}

}  // namespace

bool Connection::SpaceHasPending(Space space) const {
  const Level& l = LevelOf(space);
  if (l.discarded) return false;
  const bool can_write = l.write.has_value() || (space == Space::kApplication && is_client_ && zero_rtt_keys_);
  if (!can_write) return false;
  if (l.write && l.acks.AckPending() && l.acks.AckDeadline() && *l.acks.AckDeadline() <= last_activity_) return true;
  if (l.crypto_send.HasPending(UINT64_MAX)) return true;
  if (probes_pending_ > 0 && probe_space_ == space) return true;
  if (space != Space::kApplication) return false;
  if (!l.write && !streams_.HasPending()) return false;
  return handshake_done_pending_ || ping_pending_ || !new_id_pending_.empty() || !retire_pending_.empty() ||
         !datagrams_out_.empty() || !responses_pending_.empty() || (challenge_ && !challenge_->sent) ||
         streams_.HasPending() ||
         (mtu_probe_pending_ && handshake_confirmed_ && !mtu_probe_in_flight_ && mtu_target_ > max_datagram_size_);
}

bool Connection::SpaceHasCrypto(Space space) const {
  const Level& l = LevelOf(space);
  return !l.discarded && l.write && l.crypto_send.HasPending(UINT64_MAX);
}

size_t Connection::SendLimit() const {
  if (address_validated_) return SIZE_MAX;
  const uint64_t allowed = 3 * amp_received_;
  return allowed > amp_sent_ ? static_cast<size_t>(allowed - amp_sent_) : 0;
}

bool Connection::AmplificationBlocked() const { return SendLimit() < kMinRoom + 20; }

std::optional<OutDatagram> Connection::Send(Time now) {
  if (closed_ || draining_) return std::nullopt;
  last_activity_ = std::max(last_activity_, now);
  if (closing_ && !close_pending_) return std::nullopt;
  auto d = BuildDatagram(now);
  if (closing_) close_pending_ = false;
  return d;
}

std::optional<OutDatagram> Connection::BuildDatagram(Time now) {
  if (AmplificationBlocked()) return std::nullopt;
  size_t limit = std::min(max_datagram_size_, SendLimit());

  bool cc_allows = probes_pending_ > 0 || closing_;
  if (!cc_allows) {
    auto cc = cc_->Lock();
    cc_allows = cc->CanSend(recovery_.BytesInFlight()) && cc->HasPacingBudget(now);
  }
  // A path MTU probe travels alone, padded to the size it tries.
  bool mtu_probe = false;
  if (mtu_probe_pending_ && cc_allows && handshake_confirmed_ && !mtu_probe_in_flight_ &&
      mtu_target_ > max_datagram_size_ && LevelOf(Space::kApplication).write) {
    mtu_probe = true;
    limit = std::min(mtu_target_, SendLimit());
    mtu_probe_pending_ = false;
  }

  // At most one packet per space; held here, not allocated per datagram.
  std::array<Assembled, kSpaces> slots;
  size_t count = 0;
  size_t used = 0;
  for (Space space : {Space::kInitial, Space::kHandshake, Space::kApplication}) {
    if (mtu_probe && space != Space::kApplication) continue;
    if (!mtu_probe && !SpaceHasPending(space) && !(closing_ && LevelOf(space).write)) continue;
    Level& l = LevelOf(space);
    if (l.discarded) continue;
    const bool zero_rtt = space == Space::kApplication && !l.write && is_client_ && zero_rtt_keys_.has_value();
    DirectionKeys* keys = zero_rtt ? &*zero_rtt_keys_ : (l.write ? &*l.write : nullptr);
    if (!keys) continue;
    // After close, one packet in the highest space we have keys for, plus
    // the handshake spaces while the peer may lack 1-RTT keys.
    if (closing_ && space == Space::kInitial && LevelOf(Space::kHandshake).write && handshake_complete_) continue;

    Assembled a;
    a.space = space;
    a.zero_rtt = zero_rtt;
    // The space's buffer from the last datagram, with room for the whole
    // packet and its tag: no allocation while frames are written.
    a.bytes = std::move(send_bufs_[static_cast<size_t>(space)]);
    a.bytes.clear();
    a.bytes.reserve(limit - used + kAeadTagSize);
    const uint64_t pn = l.next_pn;
    a.pn_len = PacketNumberLength(pn, recovery_.LargestAcked(space));
    const uint64_t truncated = pn & ((uint64_t{1} << (8 * a.pn_len)) - 1);
    if (space == Space::kApplication && !zero_rtt) {
      a.long_header = false;
      a.pn_offset = WriteShortHeader(a.bytes, peer_id_, key_phase_, false, truncated, a.pn_len);
    } else {
      LongHeaderFields f;
      f.type = space == Space::kInitial ? PacketType::kInitial
                                        : (space == Space::kHandshake ? PacketType::kHandshake : PacketType::kZeroRTT);
      f.dcid = peer_id_;
      f.scid = initial_scid_;
      if (space == Space::kInitial && is_client_) f.token = retry_token_;
      a.pn_offset = WriteLongHeader(a.bytes, f, truncated, a.pn_len);
    }
    const size_t header = a.bytes.size();
    if (used + header + kAeadTagSize + kMinRoom > limit) break;
    const size_t room = limit - used - header - kAeadTagSize;
    Bytes& p = a.bytes;
    auto left = [&] { return room - std::min(room, p.size() - header); };
    SentFrames& sent = a.record.frames;
    bool eliciting = false;

    if (closing_) {
      ConnectionCloseFrame c = *close_frame_;
      // Before 1-RTT keys an application close shows as a transport
      // APPLICATION_ERROR without its reason (RFC 9000 10.2.3).
      if (c.application && space != Space::kApplication) {
        c = ConnectionCloseFrame{false, static_cast<uint64_t>(TransportError::kApplicationError), 0, ""};
      }
      if (c.reason.size() > left() / 2) c.reason.resize(left() / 2);
      WriteFrame(p, c);
    } else {
      // An ACK goes out when one is due, and rides along on packets sent
      // anyway (below); it never makes a packet on its own account.
      auto write_ack = [&] {
        if (!l.write || !l.acks.HasRanges()) return;
        std::vector<AckRange> ranges(l.acks.Ranges().begin(), l.acks.Ranges().end());
        const uint64_t delay_us = static_cast<uint64_t>(l.acks.AckDelay(now) / 1000) >> kAckDelayExponent;
        if (WriteAckFrame(p, ranges, space == Space::kApplication ? delay_us : 0, left())) {
          sent.push_back(SentAck{ranges.front().largest});
          l.acks.OnAckSent();
        }
      };
      bool acked = false;
      if (l.acks.AckPending() && l.acks.AckDeadline() && *l.acks.AckDeadline() <= now) {
        write_ack();
        acked = true;
      }
      // A probe carries nothing that would have to be sent again.
      if (cc_allows && !mtu_probe) {
        while (l.crypto_send.HasPending(UINT64_MAX) && left() > 1 + 8 + 2 + 1) {
          auto chunk = l.crypto_send.Next(left() - (1 + 8 + 2), UINT64_MAX);
          if (!chunk) break;
          WriteFrame(p, CryptoFrame{chunk->offset, l.crypto_send.View(*chunk)});
          sent.push_back(SentCrypto{space, *chunk});
          eliciting = true;
        }
        if (space == Space::kApplication) {
          const bool one_rtt = !zero_rtt;
          if (one_rtt && handshake_done_pending_ && left() >= 1) {
            WriteFrame(p, HandshakeDoneFrame{});
            sent.push_back(SentHandshakeDone{});
            handshake_done_pending_ = false;
            eliciting = true;
          }
          while (one_rtt && !responses_pending_.empty() && left() >= 9) {
            WriteFrame(p, PathResponseFrame{responses_pending_.front().first});
            responses_pending_.pop_front();
            eliciting = true;
          }
          if (one_rtt && challenge_ && !challenge_->sent && left() >= 9) {
            WriteFrame(p, PathChallengeFrame{challenge_->data});
            challenge_->sent = true;
            eliciting = true;
          }
          while (one_rtt && !new_id_pending_.empty() && left() >= 1 + 8 + 8 + 1 + 20 + 16) {
            const uint64_t seq = new_id_pending_.back();
            new_id_pending_.pop_back();
            auto it = std::find_if(local_ids_.begin(), local_ids_.end(),
                                   [seq](const auto& e) { return e.first == seq; });
            if (it == local_ids_.end()) continue;
            WriteFrame(p, NewConnectionIDFrame{seq, 0, it->second, StatelessResetToken(reset_key_, it->second)});
            sent.push_back(SentNewConnectionID{seq});
            eliciting = true;
          }
          while (one_rtt && !retire_pending_.empty() && left() >= 9) {
            const uint64_t seq = retire_pending_.back();
            retire_pending_.pop_back();
            WriteFrame(p, RetireConnectionIDFrame{seq});
            sent.push_back(SentRetireConnectionID{seq});
            eliciting = true;
          }
          while (!datagrams_out_.empty() && datagrams_out_.front().size() + 3 <= left()) {
            WriteFrame(p, DatagramFrame{datagrams_out_.front()});
            datagrams_out_.pop_front();
            eliciting = true;
          }
          // Datagrams that can no longer fit (the path shrank) are dropped.
          if (!datagrams_out_.empty() && datagrams_out_.front().size() + 3 > room) datagrams_out_.pop_front();
          const size_t before = sent.size();
          streams_.WriteFrames(p, left(), sent);
          if (sent.size() != before || p.size() > header + 64) eliciting = eliciting || sent.size() != before;
          if (ping_pending_ && !eliciting && left() >= 1) {
            WriteFrame(p, PingFrame{});
            eliciting = true;
          }
          ping_pending_ = false;
        }
      }
      if (probes_pending_ > 0 && probe_space_ == space && !eliciting && left() >= 1) {
        WriteFrame(p, PingFrame{});
        eliciting = true;
      }
      if (mtu_probe && left() >= 1) {
        if (!eliciting) WriteFrame(p, PingFrame{});
        eliciting = true;
        a.record.mtu_probe = true;
      }
      if (eliciting && !acked && l.acks.HasNews()) write_ack();
    }
    if (p.size() == header) {  // nothing to say in this space
      send_bufs_[static_cast<size_t>(space)] = std::move(p);
      continue;
    }
    if (probes_pending_ > 0 && probe_space_ == space && eliciting) --probes_pending_;
    a.record.ack_eliciting = eliciting;
    a.record.pn = pn;
    l.next_pn = pn + 1;
    used += p.size() + kAeadTagSize;
    slots[count++] = std::move(a);
    if (mtu_probe) break;
  }
  if (count == 0) return std::nullopt;
  const std::span<Assembled> packets(slots.data(), count);

  // Padding: the header sample needs 4 bytes after the packet number; a
  // datagram with a client's Initial, or a server's ack-eliciting Initial,
  // is at least 1200 bytes; an MTU probe fills its size.
  bool has_initial = false, initial_eliciting = false;
  for (const Assembled& a : packets) {
    if (a.space == Space::kInitial) {
      has_initial = true;
      initial_eliciting = a.record.ack_eliciting;
    }
  }
  size_t target = 0;
  if (has_initial && (is_client_ || initial_eliciting)) target = std::min(limit, std::max<size_t>(kMinInitialDatagram, 0));
  if (mtu_probe) target = limit;
  for (Assembled& a : packets) {
    const size_t body = a.bytes.size() - a.pn_offset;
    if (body < 4) a.bytes.resize(a.pn_offset + 4, 0);
  }
  size_t total = 0;
  for (const Assembled& a : packets) total += a.bytes.size() + kAeadTagSize;
  if (target > total) {
    Assembled& last = packets.back();
    last.bytes.resize(last.bytes.size() + (target - total), 0);
    last.record.in_flight = true;
  }

  OutDatagram out;
  out.path = challenge_ && challenge_->path == path_ ? challenge_->path : path_;
  if (packets.size() > 1) out.data.reserve(std::max(total, target));
  for (Assembled& a : packets) {
    PatchLongLength(a);
    const size_t at = out.data.size();
    a.bytes.resize(a.bytes.size() + kAeadTagSize);
    Level& l = LevelOf(a.space);
    DirectionKeys& keys = a.zero_rtt ? *zero_rtt_keys_ : *l.write;
    if (auto st = ProtectPacket(a.bytes, a.pn_offset, a.pn_len, a.record.pn, keys); !st) {
      FailConnection({TransportError::kInternalError, 0, st.error().Message()});
      return std::nullopt;
    }
    if (packets.size() == 1) {
      // A datagram of one packet is that packet's buffer, sealed in place:
      // no copy (the space gets a new buffer next time, as the datagram
      // would otherwise have).
      out.data = std::move(a.bytes);
    } else {
      out.data.insert(out.data.end(), a.bytes.begin(), a.bytes.end());
      send_bufs_[static_cast<size_t>(a.space)] = std::move(a.bytes);
    }
    a.record.time = now;
    a.record.bytes = out.data.size() - at;
    a.record.in_flight = a.record.in_flight || a.record.ack_eliciting;
    ++stats_.packets_sent;
    if (a.space == Space::kApplication && !a.zero_rtt) ++packets_in_phase_;
    if (a.record.mtu_probe) mtu_probe_in_flight_ = true;
    if (a.record.ack_eliciting) {
      last_ack_eliciting_sent_ = now;
      if (!sent_eliciting_since_recv_) ResetIdleTimer(now);
      sent_eliciting_since_recv_ = true;
    }
    recovery_.OnPacketSent(a.space, std::move(a.record));
  }
  stats_.bytes_sent += out.data.size();
  if (!address_validated_) amp_sent_ += out.data.size();
  // The client is done with Initial keys once it sends a Handshake packet.
  if (is_client_ && std::any_of(packets.begin(), packets.end(),
                                [](const Assembled& a) { return a.space == Space::kHandshake; })) {
    DiscardLevel(Space::kInitial);
  }
  // The second probe of a handshake space carries the same data again when
  // the first held all of it: either may be the one that arrives.
  if (probes_pending_ > 0 && probe_space_ != Space::kApplication &&
      std::any_of(packets.begin(), packets.end(), [this](const Assembled& a) { return a.space == probe_space_; }) &&
      !SpaceHasCrypto(Space::kInitial) && !SpaceHasCrypto(Space::kHandshake)) {
    ResendHandshakeData();
  }
  if (handshake_confirmed_ && packets_in_phase_ >= cfg_->key_update_interval && !key_update_pending_ack_) {
    (void)UpdateKeys();
  }
  return out;
}

}  // namespace tarvok::lib::quic
