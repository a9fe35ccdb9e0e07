// Connection input: datagrams into packets, packets into frames, frames
// into state.
#include <algorithm>

#include "lib/quic/connection_internal.h"

namespace tarvok::lib::quic {
namespace {

namespace ft = frame_type;

}  // namespace

// Turns a received datagram into connection state. Receive walks the coalesced packets,
// ReceivePacket removes their protection, and HandleFrames passes each parsed frame to
// HandleFrame, which updates streams, recovery, TLS or the ID lists. A packet that cannot be
// opened is dropped quietly, while a violation inside an authenticated one travels back as a
// status and fails the connection. A packet number is recorded for acknowledgement only after its
// frames were handled. The closed, draining and closing flags are checked between packets and
// frames, because handling one frame can end the connection.
void Connection::Receive(ByteView datagram, const Path& path, Time now) {
  if (closed_) return;
  last_activity_ = std::max(last_activity_, now);
  stats_.bytes_received += datagram.size();
  if (!address_validated_) amp_received_ += datagram.size();
  if (draining_) return;
  if (closing_) {
    // Answer what still arrives with the close again, not more often than
    // the packets come in.
    close_pending_ = true;
    return;
  }
  // Short headers carry no ID length, so the parser has to be told how long our own IDs are. The
  // clamp must agree with the length used when IDs are issued, or short packets would be split at
  // the wrong byte.
  const size_t own_len = std::clamp<size_t>(cfg_->connection_id_length, 4, kMaxConnectionIDLength);
  bool any = false;
  size_t off = 0;
  while (off < datagram.size() && !closed_) {
    ByteView rest = datagram.subspan(off);
    auto h = ParseHeader(rest, own_len);
    if (!h) break;
    if (h->type == PacketType::kVersionNegotiation) {
      if (is_client_ && !received_any_) OnVersionNegotiation(*h);
      break;
    }
    // The remainder of the datagram is given up too, since the length of a packet in another
    // version cannot be relied on to find the next one.
    if ((h->first & 0x80) && h->version != kVersion1) break;
    if (h->type == PacketType::kRetry) {
      if (is_client_) OnRetry(rest, *h);
      break;
    }
    off += h->packet_size;
    // ReceivePacket returns nothing, so a change in this counter is how the loop learns that a
    // packet was authenticated. Duplicates and undecryptable packets leave it alone.
    const uint64_t before = stats_.packets_received;
    bool eliciting = false;
    ReceivePacket(rest.first(h->packet_size), *h, path, now, eliciting);
    any = any || stats_.packets_received != before;
  }
  // The peer showed that some of our handshake data did not reach it: send
  // it again now rather than at the probe timeout, a bounded number of
  // times so that two endpoints never keep answering each other.
  constexpr int kMaxEarlyResends = 2;
  // ResendHandshakeData stands last so that it runs only when the other conditions hold, and a
  // resend is counted only if it reports success. The flag is cleared below either way, so a hint
  // does not carry over to a later datagram.
  if (peer_missed_crypto_ && !closed_ && !closing_ && !handshake_confirmed_ && early_resends_ < kMaxEarlyResends &&
      ResendHandshakeData()) {
    ++early_resends_;
  }
  peer_missed_crypto_ = false;
  // A stateless reset is built to look like an ordinary short header packet, so the token is
  // compared only after no packet in the datagram could be accepted.
  if (!any && !closed_ && IsStatelessReset(datagram)) {
    Terminate(CloseReason{CloseReason::Kind::kStatelessReset, true});
  }
}

// Compares the last 16 bytes with the token of each peer ID still held; IDs that came without a
// token are skipped. The comparison takes constant time so that timing does not reveal how much of
// a token matched.
bool Connection::IsStatelessReset(ByteView datagram) const {
  if (datagram.size() < 21) return false;
  ByteView tail = datagram.last(16);
  for (const auto& p : peer_ids_) {
    if (p->reset_token && crypto::ConstantTimeEqual(*p->reset_token, tail)) return true;
  }
  return false;
}

void Connection::OnVersionNegotiation(const Header& h) {
  // Only an answer to our own first packet counts, and never one that
  // lists the version we used (that would be forged or stale).
  if (h.dcid != initial_scid_ || h.scid != original_dcid_) return;
  if (std::find(h.versions.begin(), h.versions.end(), kVersion1) != h.versions.end()) return;
  Terminate(CloseReason{CloseReason::Kind::kVersionNegotiation, true});
}

// Accepts at most one Retry, and only before any packet was authenticated. The integrity check
// covers the destination ID we first chose, which ties the Retry to our own Initial.
void Connection::OnRetry(ByteView datagram, const Header& h) {
  if (got_retry_ || received_any_ || h.token.empty() || h.scid == original_dcid_) return;
  if (!VerifyRetry(datagram, h, original_dcid_)) return;
  // Keys are derived before any member changes, so a failure here leaves the connection as if the
  // Retry had not arrived. The server's new ID is the input, because it becomes the destination ID
  // of our next Initials.
  auto keys = DeriveInitialKeys(kVersion1, h.scid);
  if (!keys) return;
  got_retry_ = true;
  retry_scid_ = h.scid;
  peer_id_ = h.scid;
  retry_token_.assign(h.token.begin(), h.token.end());
  Level& l = LevelOf(Space::kInitial);
  l.read.emplace(std::move(keys->server));
  l.write.emplace(std::move(keys->client));
  // Everything sent so far goes again under the new keys and token.
  for (const SentPacket& p : recovery_.ResetSpace(Space::kInitial)) {
    for (const SentFrame& f : p.frames) {
      if (const auto* c = std::get_if<SentCrypto>(&f)) l.crypto_send.OnLost(c->chunk);
    }
  }
}

// Opens one packet and applies it. The order matters: nothing that outlasts the call may depend on
// the packet's content until Open has authenticated it, apart from the missing-keys hint and the
// cached next read keys.
void Connection::ReceivePacket(ByteView packet, const Header& h, const Path& path, Time now, bool& eliciting) {
  const Space space = SpaceOf(h.type);
  Level& l = LevelOf(space);
  if (l.discarded) return;
  DirectionKeys* keys = nullptr;
  // 0-RTT has its own keys although it shares the application Level; only a server that holds them
  // reads such packets.
  if (h.type == PacketType::kZeroRTT) {
    if (is_client_ || !zero_rtt_keys_) return;
    keys = &*zero_rtt_keys_;
  } else if (l.read) {
    keys = &*l.read;
  }
  // Packets that arrive before their keys are dropped: the peer sends
  // them again. Before the handshake completes that means the peer's
  // earlier packets (with what opens these) were lost.
  if (!keys) {
    if (!handshake_complete_ && h.type != PacketType::kZeroRTT) peer_missed_crypto_ = true;
    return;
  }
  // A client's Initial must fill its datagram to 1200 bytes; smaller ones
  // are dropped without a word (RFC 9000 14.1).
  Bytes& work = recv_work_;
  // Header protection and payload are removed in place, so this works on a copy and leaves the
  // caller's datagram untouched. The frames parsed below are views into this buffer, which the
  // next packet overwrites; what must live longer has to be copied.
  work.assign(packet.begin(), packet.end());
  auto opened = RemoveHeaderProtection(work, h.pn_offset, keys->header);
  if (!opened) return;
  // The header carries only the low bytes of the number, and the largest one received picks the
  // full value nearest to what is expected. With 1000 as the largest and a single byte 0xea, the
  // result is 1002.
  const uint64_t pn = DecodePacketNumber(l.acks.Largest(), opened->truncated_pn, opened->pn_len);
  if (l.acks.Seen(pn)) return;
  const size_t header_len = h.pn_offset + opened->pn_len;
  Result<size_t> plain = Fail(ErrDecryptionFailed());
  bool new_phase = false;
  // A flipped phase bit has two readings. A number below the start of the current phase is a late
  // packet under the previous keys; anything else is tried as an update by the peer. If
  // recv_phase_start_ is 50, packet 47 goes to prev_read_ and packet 53 to next_read_.
  if (h.type == PacketType::kOneRTT && ((opened->first & 0x04) != 0) != key_phase_) {
    if (prev_read_ && pn < recv_phase_start_) {
      plain = prev_read_->Open(work, header_len, pn);
    } else {
      // The next keys stay cached when opening fails, so a stream of bogus packets with a flipped
      // bit costs one derivation, not one each.
      if (!next_read_) {
        if (auto next = keys->packet.Next()) next_read_.emplace(std::move(*next));
      }
      if (next_read_) {
        plain = next_read_->Open(work, header_len, pn);
        new_phase = plain.has_value();
      }
    }
  } else {
    plain = keys->packet.Open(work, header_len, pn);
    // Reordering can deliver an earlier packet of this phase later, so the start moves down to the
    // lowest number these keys have opened.
    if (plain && h.type == PacketType::kOneRTT) recv_phase_start_ = std::min(recv_phase_start_, pn);
  }
  if (!plain) return;
  ++stats_.packets_received;
  received_any_ = true;
  // These bits are under header protection and covered by the AEAD, so they are judged only after
  // Open succeeded; before that, a corrupted packet could close the connection. The form bit is
  // not masked, so the original first byte can tell which mask applies.
  const uint8_t reserved = (h.first & 0x80) ? (opened->first & 0x0c) : (opened->first & 0x18);
  if (reserved != 0) return FailConnection({TransportError::kProtocolViolation, 0, "reserved header bits set"});
  if (new_phase) {
    // The peer updated its keys: follow with ours (RFC 9001 6.2).
    if (!handshake_confirmed_ || key_update_pending_ack_) {
      return FailConnection({TransportError::kKeyUpdateError, 0, "key update too early"});
    }
    Level& app = LevelOf(Space::kApplication);
    // The write keys are derived before anything is swapped, so a failure does not leave the two
    // directions in different phases.
    auto w = app.write->packet.Next();
    if (!w) return FailConnection({TransportError::kInternalError, 0, "key update failed"});
    prev_read_.emplace(std::move(app.read->packet));
    // The old read keys get a deadline three probe timeouts away, which leaves time for packets
    // delayed or reordered across the update.
    prev_read_drop_ = now + 3 * recovery_.Pto(Space::kApplication);
    app.read->packet = std::move(*next_read_);
    next_read_.reset();
    app.write->packet = std::move(*w);
    key_phase_ = !key_phase_;
    // The next packet we send is the first under the new write keys; OnPacketAcked compares
    // against this number to see whether the peer has acknowledged the current phase.
    first_pn_in_phase_ = LevelOf(Space::kApplication).next_pn;
    recv_phase_start_ = pn;
    packets_in_phase_ = 0;
    ++stats_.key_updates;
  }
  if (is_client_ && h.type == PacketType::kInitial && peer_ids_.empty()) {
    // The server's first packet names the ID it wants.
    peer_id_ = h.scid;
    auto first = std::make_unique<PeerID>();
    first->id = h.scid;
    peer_ids_.push_back(std::move(first));
  }
  if (!is_client_ && peer_ids_.empty()) {
    auto first = std::make_unique<PeerID>();
    first->id = peer_id_;
    peer_ids_.push_back(std::move(first));
  }
  if (!is_client_ && h.type == PacketType::kHandshake) {
    // A Handshake packet proves the client's address; the server has no
    // more use for Initial keys.
    address_validated_ = true;
    DiscardLevel(Space::kInitial);
  }
  ByteView payload(work.data() + header_len, *plain);
  if (payload.empty()) return FailConnection({TransportError::kProtocolViolation, 0, "packet without frames"});
  bool ack_eliciting = false;
  // A failure returns before the number is recorded, so a packet with a bad frame is not
  // acknowledged.
  if (auto st = HandleFrames(h.type, space, payload, path, now, &ack_eliciting); !st) {
    return FailConnection(st.error());
  }
  // Looked up again because handling the frames can discard the very level the packet came in on.
  if (!LevelOf(space).discarded) LevelOf(space).acks.OnReceived(pn, ack_eliciting, now);
  eliciting = eliciting || ack_eliciting;
  ResetIdleTimer(now);
  sent_eliciting_since_recv_ = false;
  // A server follows a client that moved (NAT rebinding or migration): it
  // answers on the new path and checks it with a challenge. A client that
  // moved on purpose names a new ID of ours there; answering with the ID
  // of the old path would let an observer link both paths (RFC 9000 9.5),
  // so the answers take a fresh ID of the client's too. A NAT rebinding
  // keeps the ID, and so do we. Without a spare the old one stays.
  if (!is_client_ && space == Space::kApplication && handshake_confirmed_ &&
      static_cast<int64_t>(pn) >= LevelOf(space).acks.Largest()) {
    // Only the newest packet gets here, so a delayed one from the old address cannot pull the path
    // back. The number was recorded above, hence the comparison with Largest includes equality.
    if (path != path_) {
      if (!path_local_id_.empty() && h.dcid != path_local_id_) (void)UseFreshPeerID();
      ValidatePath(path, now);
    }
    path_local_id_ = h.dcid;
  }
  AnnounceNewStreams();
}

// Pushes one event for each stream ordinal between the count already announced and the count the
// peer has opened. With 2 announced and 5 opened, ordinals 2, 3 and 4 are reported; a second call
// with no new streams reports none.
void Connection::AnnounceNewStreams() {
  for (bool bidi : {true, false}) {
    uint64_t& announced = bidi ? announced_bidi_ : announced_uni_;
    const uint64_t opened = streams_.PeerOpened(bidi);
    // Implicitly opened streams are announced too, each once.
    for (; announced < opened; ++announced) {
      PushEvent(Event{Event::Kind::kStreamOpened, streams_.PeerStreamID(announced, bidi)});
    }
  }
}

TransportStatus Connection::HandleFrames(PacketType type, Space space, ByteView payload, const Path& path, Time now,
                                         bool* ack_eliciting) {
  {
    // The inner block releases the congestion controller before frames are handled, since an ACK
    // can lead to OnPacketAcked, which takes the same lock.
    auto cc = cc_->Lock();
    streams_.Tick(now, cc.Rtt().SmoothedRtt());
  }
  Reader r(payload);
  while (!r.Empty()) {
    uint64_t type_code = 0;
    auto f = ParseFrame(r, &type_code);
    if (!f) return Violation(TransportError::kFrameEncodingError, f.error().Message(), type_code);
    if (!FrameAllowedIn(type_code, type)) {
      return Violation(TransportError::kProtocolViolation, "frame not allowed in this packet type", type_code);
    }
    if (AckEliciting(type_code)) *ack_eliciting = true;
    if (auto st = HandleFrame(*f, type_code, space, path, now); !st) return st;
    // Later frames in the packet are ignored once the connection is ending. That is not an error,
    // so the status stays good.
    if (closed_ || draining_ || closing_) break;
  }
  return {};
}

// Dispatches on the parsed frame type. Frames without a branch need no action here, but they have
// already counted as ack-eliciting where that applies.
TransportStatus Connection::HandleFrame(const Frame& frame, uint64_t type, Space space, const Path& path, Time now) {
  if (const auto* ack = std::get_if<AckFrame>(&frame)) return OnAckFrame(*ack, space, now);
  if (const auto* c = std::get_if<CryptoFrame>(&frame)) return OnCrypto(*c, space, now);
  if (const auto* s = std::get_if<StreamFrame>(&frame)) return streams_.OnStream(*s);
  if (const auto* f = std::get_if<ResetStreamFrame>(&frame)) return streams_.OnResetStream(*f);
  if (const auto* f = std::get_if<StopSendingFrame>(&frame)) return streams_.OnStopSending(*f);
  if (const auto* f = std::get_if<MaxDataFrame>(&frame)) {
    streams_.OnMaxData(*f);
    return {};
  }
  if (const auto* f = std::get_if<MaxStreamDataFrame>(&frame)) return streams_.OnMaxStreamData(*f);
  if (const auto* f = std::get_if<MaxStreamsFrame>(&frame)) return streams_.OnMaxStreams(*f);
  if (const auto* f = std::get_if<StreamDataBlockedFrame>(&frame)) return streams_.OnStreamDataBlocked(*f);
  if (const auto* f = std::get_if<NewConnectionIDFrame>(&frame)) return OnNewConnectionID(*f);
  if (const auto* f = std::get_if<RetireConnectionIDFrame>(&frame)) return OnRetireConnectionID(*f);
  if (const auto* f = std::get_if<PathChallengeFrame>(&frame)) {
    // Beyond four waiting challenges the oldest gives way, so a flood cannot grow the queue. Each
    // entry keeps the path it came in on, because the response belongs there.
    if (responses_pending_.size() >= kMaxPendingResponses) responses_pending_.pop_front();
    responses_pending_.emplace_back(f->data, path);
    return {};
  }
  if (const auto* f = std::get_if<PathResponseFrame>(&frame)) {
    // A response that does not match is ignored and not treated as an error: it may answer an
    // earlier challenge that has since been replaced.
    if (challenge_ && crypto::ConstantTimeEqual(challenge_->data, f->data)) challenge_.reset();
    return {};
  }
  if (const auto* f = std::get_if<ConnectionCloseFrame>(&frame)) {
    CloseReason r{f->application ? CloseReason::Kind::kApplication : CloseReason::Kind::kTransport, true,
                  f->error_code, f->frame_type, f->reason};
    EnterDraining(std::move(r));
    return {};
  }
  if (std::holds_alternative<HandshakeDoneFrame>(frame)) {
    if (!is_client_) return Violation(TransportError::kProtocolViolation, "HANDSHAKE_DONE from a client", type);
    if (!handshake_confirmed_) {
      handshake_confirmed_ = true;
      recovery_.SetHandshakeConfirmed();
      DiscardLevel(Space::kHandshake);
    }
    return {};
  }
  if (std::holds_alternative<NewTokenFrame>(frame)) {
    if (!is_client_) return Violation(TransportError::kProtocolViolation, "NEW_TOKEN from a client", type);
    return {};
  }
  if (const auto* f = std::get_if<DatagramFrame>(&frame)) {
    if (!cfg_->datagrams) return Violation(TransportError::kProtocolViolation, "datagrams were not offered", type);
    // The 3 bytes stand for frame overhead on top of the data. With an announced size of 1200,
    // 1197 bytes of data pass and 1198 are refused.
    if (f->data.size() + 3 > cfg_->max_datagram_frame_size) {
      return Violation(TransportError::kProtocolViolation, "datagram frame above the announced size", type);
    }
    if (datagrams_in_.size() >= kMaxQueuedDatagrams) datagrams_in_.pop_front();
    datagrams_in_.emplace_back(f->data.begin(), f->data.end());
    PushEvent(Event{Event::Kind::kDatagram});
    return {};
  }
  // PADDING, PING, DATA_BLOCKED, STREAMS_BLOCKED: nothing to do.
  (void)now;
  return {};
}

TransportStatus Connection::OnAckFrame(const AckFrame& f, Space space, Time now) {
  Level& l = LevelOf(space);
  // next_pn is the first number not yet used, so with next_pn at 5 an ACK may name at most packet
  // 4.
  if (f.Largest() >= l.next_pn) {
    return Violation(TransportError::kProtocolViolation, "ACK of a packet never sent", ft::kAck);
  }
  Duration delay = 0;
  if (space == Space::kApplication) {
    // Until the peer's parameters are known, the protocol's default exponent applies. Initial and
    // Handshake ACKs keep a delay of zero.
    const uint64_t exponent = have_peer_params_ ? peer_params_.ack_delay_exponent : kAckDelayExponent;
    // The bound is tested before the shift so that a huge value cannot overflow. A field of 100
    // with exponent 3 gives 800 microseconds, and the factor 1000 below turns that into 800000
    // Duration units.
    const uint64_t us = f.ack_delay < (uint64_t{1} << 40) ? f.ack_delay << exponent : uint64_t{1} << 40;
    delay = static_cast<Duration>(std::min<uint64_t>(us, 1ull << 40)) * 1000;
  }
  Recovery::AckOutcome out;
  if (auto st = recovery_.OnAck(space, f, delay, now, out); !st) return st;
  for (const SentPacket& p : out.acked) OnPacketAcked(space, p);
  OnPacketsLost(out.lost);
  return {};
}

// Settles what one acknowledged packet carried: a probe can raise the datagram size, a key phase
// can be confirmed, and each frame record goes back to the buffer or tracker that sent it.
void Connection::OnPacketAcked(Space space, const SentPacket& p) {
  Level& l = LevelOf(space);
  if (p.mtu_probe) {
    mtu_probe_in_flight_ = false;
    if (p.bytes > max_datagram_size_) {
      max_datagram_size_ = p.bytes;
      raised_size_ = p.bytes;
      black_hole_ptos_ = 0;
      auto cc = cc_->Lock();
      cc.RaiseMaxDatagramSize(static_cast<ByteCount>(p.bytes));
    }
  }
  if (space == Space::kApplication && key_update_pending_ack_ && p.pn >= first_pn_in_phase_) {
    key_update_pending_ack_ = false;
  }
  if (raised_size_ > 0 && p.ack_eliciting) black_hole_ptos_ = 0;
  for (const SentFrame& f : p.frames) {
    if (const auto* c = std::get_if<SentCrypto>(&f)) {
      // The record names its own space, and its level may be gone by now; a discarded level's send
      // buffer is left alone.
      if (!LevelOf(c->space).discarded) LevelOf(c->space).crypto_send.OnAcked(c->chunk);
    } else if (const auto* a = std::get_if<SentAck>(&f)) {
      // The peer has seen our ACK up to this number, so the tracker can stop repeating the older
      // ranges.
      if (!l.discarded) l.acks.OnAckAcked(a->largest);
    } else {
      streams_.OnAcked(f);
    }
  }
}

// Sends nothing itself: it puts lost content back into buffers and pending lists, from which later
// packets are built. Frames are queued again by content, not as copies of the old packet.
void Connection::OnPacketsLost(const std::vector<SentPacket>& lost) {
  for (const SentPacket& p : lost) {
    ++stats_.packets_lost;
    if (p.mtu_probe) {
      // The path does not carry that size: stay where we are.
      mtu_probe_in_flight_ = false;
      // Setting the target to the size in use leaves no larger size to probe for.
      mtu_target_ = max_datagram_size_;
    }
    for (const SentFrame& f : p.frames) {
      if (const auto* c = std::get_if<SentCrypto>(&f)) {
        if (!LevelOf(c->space).discarded) LevelOf(c->space).crypto_send.OnLost(c->chunk);
      } else if (std::holds_alternative<SentHandshakeDone>(f)) {
        handshake_done_pending_ = true;
      } else if (const auto* n = std::get_if<SentNewConnectionID>(&f)) {
        new_id_pending_.push_back(n->sequence);
      } else if (const auto* r = std::get_if<SentRetireConnectionID>(&f)) {
        retire_pending_.push_back(r->sequence);
      } else {
        streams_.OnLost(f);
      }
    }
  }
}

// Reassembles handshake bytes for one level and feeds TLS the contiguous part. Secrets, outgoing
// data and alerts come back through Hooks during the feed, before the results are examined below.
TransportStatus Connection::OnCrypto(const CryptoFrame& f, Space space, Time now) {
  Level& l = LevelOf(space);
  // Handshake data we had already: the peer sent it again, so it has not
  // heard from us.
  if (space != Space::kApplication && !f.data.empty() && f.offset + f.data.size() <= l.crypto_recv.ReadOffset()) {
    peer_missed_crypto_ = true;
  }
  // The window is measured from what TLS has consumed, not from what has arrived, which bounds the
  // data held behind a gap to 64 KiB.
  if (f.offset + f.data.size() > l.crypto_recv.ReadOffset() + kMaxCryptoBuffer) {
    return Violation(TransportError::kCryptoBufferExceeded, "too much handshake data ahead", ft::kCrypto);
  }
  if (auto st = l.crypto_recv.Insert(f.offset, f.data, false); !st) {
    return Violation(TransportError::kProtocolViolation, st.error().Message(), ft::kCrypto);
  }
  // Nothing is readable while a gap remains at the read offset; the bytes wait in the buffer for
  // the missing piece.
  if (l.crypto_recv.Readable() == 0) return {};
  Bytes data(l.crypto_recv.Readable());
  l.crypto_recv.Read(data);
  auto fed = tls_->FeedHandshake(TLSLevelOf(space), data, TLSNow(now));
  if (!fed) {
    const uint64_t alert = hooks_->alert_.value_or(80);  // internal_error
    return Violation(static_cast<TransportError>(static_cast<uint64_t>(TransportError::kCryptoErrorBase) + alert),
                     fed.error().Message(), ft::kCrypto);
  }
  // The parameters are applied once, as soon as TLS exposes them, and before completion is
  // handled, so bad values fail the connection first.
  if (!have_peer_params_ && !tls_->PeerTransportParameters().empty()) {
    if (auto st = OnPeerParameters(); !st) return st;
  }
  if (tls_->HandshakeComplete() && !handshake_complete_) OnHandshakeDone(now);
  return {};
}

// Stores an ID the peer offers for our use and retires those below its threshold. A repeated frame
// for an ID still held changes nothing, but the same sequence with another ID is a violation.
TransportStatus Connection::OnNewConnectionID(const NewConnectionIDFrame& f) {
  if (peer_id_.empty()) {
    return Violation(TransportError::kProtocolViolation, "NEW_CONNECTION_ID to a zero-length ID", ft::kNewConnectionID);
  }
  for (const auto& p : peer_ids_) {
    if (p->sequence == f.sequence) {
      if (p->id != f.id) {
        return Violation(TransportError::kProtocolViolation, "connection ID sequence reused", ft::kNewConnectionID);
      }
      return {};
    }
  }
  if (f.sequence < f.retire_prior_to) {
    retire_pending_.push_back(f.sequence);
  } else {
    auto p = std::make_unique<PeerID>();
    p->sequence = f.sequence;
    p->id = f.id;
    p->reset_token = f.reset_token;
    peer_ids_.push_back(std::move(p));
  }
  // Retire what the peer asks us to, moving off the current ID if needed.
  for (auto it = peer_ids_.begin(); it != peer_ids_.end();) {
    if ((*it)->sequence < f.retire_prior_to) {
      retire_pending_.push_back((*it)->sequence);
      it = peer_ids_.erase(it);
    } else {
      ++it;
    }
  }
  // The ID in use was among those retired, so sending moves to the oldest remaining entry; the ID
  // and its sequence must change together.
  if (peer_id_seq_ < f.retire_prior_to && !peer_ids_.empty()) {
    peer_id_ = peer_ids_.front()->id;
    peer_id_seq_ = peer_ids_.front()->sequence;
  }
  // Counted after retirement so that a replacement fits. With a limit of 2 and IDs 0 and 1 held, a
  // frame adding 2 and retiring below 1 ends with two IDs and passes.
  if (peer_ids_.size() > std::max<uint64_t>(2, own_params_.active_connection_id_limit)) {
    return Violation(TransportError::kConnectionIDLimitError, "too many connection IDs", ft::kNewConnectionID);
  }
  // Retirements wait here until they are sent, so the cap of 32 stops a peer from growing the list
  // by issuing and retiring IDs quickly.
  if (retire_pending_.size() > 4 * kMaxPeerIDs) {
    return Violation(TransportError::kProtocolViolation, "too many IDs to retire", ft::kNewConnectionID);
  }
  return {};
}

// Gives up one of our own IDs at the peer's request. A sequence that was issued but is no longer
// listed, as after a retransmitted frame, pushes no event.
TransportStatus Connection::OnRetireConnectionID(const RetireConnectionIDFrame& f) {
  if (f.sequence >= next_local_seq_) {
    return Violation(TransportError::kProtocolViolation, "retiring an ID never issued", ft::kRetireConnectionID);
  }
  for (auto it = local_ids_.begin(); it != local_ids_.end(); ++it) {
    if (it->first == f.sequence) {
      // The event takes the ID from the entry, so it has to be pushed before the erase.
      PushEvent(Event{Event::Kind::kIDRetired, 0, it->second});
      local_ids_.erase(it);
      break;
    }
  }
  MaybeIssueIDs();
  return {};
}

}  // namespace tarvok::lib::quic
