/*
 * Opens, accepts, feeds and retires the streams of one QUIC connection, and keeps their flow
 * control and stream counts. Incoming frames about one stream pass through Get, which checks the
 * id and finds or creates the stream; application calls look the id up directly. Work to send is
 * kept as pending flags and as ids in send_queue_, which WriteFrames turns into frames and records
 * of them. Those records come back through OnAcked or OnLost. MaybeRetire erases a finished
 * stream, so a Stream pointer must not be used after calling it.
 */
#include "lib/quic/streams.h"

#include <algorithm>

namespace tarvok::lib::quic {
namespace {

namespace ft = frame_type;

// Allocated once and never freed, so the reference stays usable even while static objects are
// being destroyed at exit.
const Error& ErrUnknownStream() {
  static const Error& e = *new Error(Error::Sentinel("quic: no such stream"));
  return e;
}

}  // namespace

Streams::Streams(bool is_client, StreamLimits limits)
    : is_client_(is_client),
      limits_(limits),
      conn_window_(limits.initial_connection_window, limits.max_connection_window) {
  // The announced limit starts equal to the number of concurrent streams allowed; MaybeRetire
  // later raises peer_limit as the peer's streams close, while max_concurrent stays put.
  bidi_.max_concurrent = bidi_.peer_limit = std::min(limits.max_incoming_bidi, kMaxStreamCount);
  uni_.max_concurrent = uni_.peer_limit = std::min(limits.max_incoming_uni, kMaxStreamCount);
}

// Announces the same values that are enforced here: Create gives each receiving stream
// initial_stream_window whatever its kind, and Get checks ids against peer_limit.
void Streams::FillTransportParameters(TransportParameters& p) const {
  p.initial_max_data = conn_window_.Limit();
  p.initial_max_stream_data_bidi_local = limits_.initial_stream_window;
  p.initial_max_stream_data_bidi_remote = limits_.initial_stream_window;
  p.initial_max_stream_data_uni = limits_.initial_stream_window;
  p.initial_max_streams_bidi = bidi_.peer_limit;
  p.initial_max_streams_uni = uni_.peer_limit;
}

// Streams may already exist when the parameters arrive, so besides storing the limits for later
// Create calls this raises the credit of the open ones and queues those that can now send.
void Streams::SetPeerParameters(const TransportParameters& p) {
  conn_credit_.Raise(p.initial_max_data);
  bidi_.local_limit = std::max(bidi_.local_limit, p.initial_max_streams_bidi);
  uni_.local_limit = std::max(uni_.local_limit, p.initial_max_streams_uni);
  peer_bidi_local_ = p.initial_max_stream_data_bidi_local;
  peer_bidi_remote_ = p.initial_max_stream_data_bidi_remote;
  peer_uni_ = p.initial_max_stream_data_uni;
  for (auto& [id, s] : streams_) {
    if (!s->can_send) continue;
    // The peer names its limits from its own side: a bidirectional stream we opened is remote to
    // the peer, so it takes peer_bidi_remote_, and one the peer opened takes peer_bidi_local_.
    s->credit.Raise(Local(id) ? (IsBidiStream(id) ? peer_bidi_remote_ : peer_uni_) : peer_bidi_local_);
    if (WantsSend(*s)) send_queue_.insert(id);
  }
}

// The two low bits hold direction and initiator, the rest the index. On a client, the local
// unidirectional stream with index 3 is 12 | 2 | 0 = 14, and the server's bidirectional stream
// with index 1 is 4 | 0 | 1 = 5.
uint64_t Streams::IdOf(uint64_t index, bool bidi, bool local) const {
  const bool server_initiated = local ? !is_client_ : is_client_;
  return index << 2 | (bidi ? 0 : 2) | (server_initiated ? 1 : 0);
}

// The id must not be in streams_ yet: emplace would keep the old entry and the returned reference
// would dangle. Only a stream that can receive gets a window, so code that dereferences window
// must have checked the direction first.
Stream& Streams::Create(uint64_t id) {
  auto s = std::make_unique<Stream>();
  s->id = id;
  const bool local = Local(id), bidi = IsBidiStream(id);
  s->can_send = bidi || local;
  s->can_recv = bidi || !local;
  if (s->can_send) s->credit.Raise(local ? (bidi ? peer_bidi_remote_ : peer_uni_) : peer_bidi_local_);
  if (s->can_recv) s->window.emplace(limits_.initial_stream_window, limits_.max_stream_window);
  Stream& ref = *s;
  streams_.emplace(id, std::move(s));
  return ref;
}

Stream* Streams::Find(uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Indexes are handed out in order and not reused. At the peer's limit it fails and leaves
// blocked_pending set, so that the next WriteFrames tells the peer.
Result<uint64_t> Streams::Open(bool bidi) {
  Kind& k = bidi ? bidi_ : uni_;
  if (k.next_local >= k.local_limit) {
    k.blocked_pending = true;
    return Fail(ErrStreamLimit());
  }
  const uint64_t id = IdOf(k.next_local++, bidi, true);
  Create(id);
  return id;
}

// Hands out the peer's streams in index order, without gaps. A stream that was opened only because
// a higher index was seen has no entry yet and is created here.
std::optional<uint64_t> Streams::Accept(bool bidi) {
  Kind& k = bidi ? bidi_ : uni_;
  if (k.next_accept >= k.peer_opened) return std::nullopt;
  const uint64_t id = IdOf(k.next_accept++, bidi, false);
  if (!Find(id)) Create(id);
  return id;
}

// Resolves the stream a frame names, creating a peer's stream on first sight. A null result is not
// an error: the stream existed and has been retired, and callers ignore such late frames.
// sending_frame is true for frames about our sending half, such as STOP_SENDING.
std::expected<Stream*, TransportFailure> Streams::Get(uint64_t id, uint64_t frame_type, bool sending_frame) {
  const bool local = Local(id), bidi = IsBidiStream(id);
  const uint64_t index = id >> 2;
  Kind& k = KindOf(id);
  // A frame about our sending half on a stream we cannot send on, or about
  // our receiving half on one we cannot receive on.
  if (!bidi && local != sending_frame) {
    return Violation(TransportError::kStreamStateError, "frame for the wrong direction of a stream", frame_type);
  }
  if (local) {
    if (index >= k.next_local) {
      return Violation(TransportError::kStreamStateError, "frame for a stream not yet opened", frame_type);
    }
    return Find(id);
  }
  if (index >= k.peer_limit) {
    return Violation(TransportError::kStreamLimitError, "stream beyond the announced limit", frame_type);
  }
  if (Stream* s = Find(id)) return s;
  if (index < k.next_accept) return nullptr;  // accepted and closed already
  // A frame for index 5 opens 0 to 5 at once, so peer_opened becomes 6; only the stream named gets
  // an entry now, the others when Accept or a frame reaches them.
  k.peer_opened = std::max(k.peer_opened, index + 1);
  return &Create(id);
}

Status Streams::Write(uint64_t id, ByteView data, bool fin) {
  Stream* s = Find(id);
  if (!s || !s->can_send) return Fail(ErrUnknownStream());
  // Checked before reset_code because OnStopSending sets both, and the writer should learn the
  // peer's code rather than get the plain reset error.
  if (s->peer_stop_code) return Fail(StreamResetError(*s->peer_stop_code, true));
  if (s->reset_code) return Fail("quic: write on a reset stream");
  if (s->send.Finished()) return Fail("quic: write after the stream was closed");
  s->send.Write(data);
  if (fin) s->send.Finish();
  send_queue_.insert(id);
  return {};
}

// fin must not be null. Zero bytes with *fin false means nothing is ready yet. Once the end or a
// peer's reset has been reported the stream may be retired, and a further Read then fails as for
// an unknown stream.
Result<size_t> Streams::Read(uint64_t id, std::span<uint8_t> out, bool* fin) {
  *fin = false;
  Stream* s = Find(id);
  if (!s || !s->can_recv) return Fail(ErrUnknownStream());
  if (s->peer_reset_code) {
    s->reset_read = true;
    // Copied out first, since MaybeRetire may destroy the stream that holds it.
    const uint64_t code = *s->peer_reset_code;
    MaybeRetire(id);
    return Fail(StreamResetError(code, false));
  }
  const size_t n = s->recv.Read(out);
  *fin = s->recv.Finished();
  if (n > 0) {
    if (auto limit = s->window->OnConsumed(s->recv.ReadOffset(), now_, srtt_)) {
      // Once everything up to the final size has arrived, the peer has no use for more stream
      // credit, so no MAX_STREAM_DATA is sent.
      s->max_data_pending = !s->recv.AllReceived();
      if (s->max_data_pending) send_queue_.insert(id);
    }
    // The connection window stays ahead of any one stream's.
    conn_window_.EnsureWindow(s->window->Window() + s->window->Window() / 2);
    ConsumeConnection(n);
  }
  if (*fin) {
    s->fin_read = true;
    MaybeRetire(id);
  }
  return n;
}

// The window is given the running total over all streams, not the step n. When it answers with a
// new limit, only the flag is set; WriteFrames reads the limit when it builds the frame.
void Streams::ConsumeConnection(uint64_t n) {
  conn_consumed_ += n;
  if (conn_window_.OnConsumed(conn_consumed_, now_, srtt_)) conn_max_data_pending_ = true;
}

Status Streams::Reset(uint64_t id, uint64_t code) {
  Stream* s = Find(id);
  if (!s || !s->can_send) return Fail(ErrUnknownStream());
  // Repeating a reset keeps the first code, and a stream whose data and FIN are all acknowledged
  // has nothing left to abandon.
  if (s->reset_code || s->send.AllAcked()) return {};
  s->reset_code = code;
  // The final size counts bytes sent, not bytes written: with 3000 written and 2500 sent it is
  // 2500, which is what the peer can account for. It is taken before Discard forgets the buffer's
  // contents.
  s->reset_final_size = s->send.SentOffset();
  s->reset_pending = true;
  s->send.Discard();
  send_queue_.insert(id);
  return {};
}

Status Streams::StopSending(uint64_t id, uint64_t code) {
  Stream* s = Find(id);
  if (!s || !s->can_recv) return Fail(ErrUnknownStream());
  if (s->RecvDone() || s->stop_code) return {};
  s->stop_code = code;
  s->stop_pending = true;
  // What arrived and was never read is released to the connection window.
  ConsumeConnection(s->recv.HighestOffset() - s->recv.ReadOffset());
  s->recv.Discard();
  send_queue_.insert(id);
  return {};
}

// An unknown or retired stream gives 0, the same as an empty buffer.
size_t Streams::Buffered(uint64_t id) {
  Stream* s = Find(id);
  return s ? s->send.Buffered() : 0;
}

TransportStatus Streams::OnStream(const StreamFrame& f) {
  auto got = Get(f.stream_id, ft::kStream, false);
  if (!got) return std::unexpected(got.error());
  Stream* s = *got;
  if (!s || s->peer_reset_code) return {};
  const uint64_t end = f.offset + f.data.size();
  if (!s->window->Allows(end)) {
    return Violation(TransportError::kFlowControlError, "stream data beyond its window", ft::kStream);
  }
  const uint64_t before = s->recv.HighestOffset();
  // Only bytes past the highest offset seen count against the connection, so repeats and overlaps
  // are free. With 1000 reached, a frame covering 800 to 1300 adds 300.
  const uint64_t grow = end > before ? end - before : 0;
  if (conn_received_ + grow > conn_window_.Limit()) {
    return Violation(TransportError::kFlowControlError, "data beyond the connection window", ft::kStream);
  }
  if (auto st = s->recv.Insert(f.offset, f.data, f.fin); !st) {
    // The wording of Insert's error picks the error code: a message containing "gaps" becomes a
    // protocol violation, anything else a final size error. Rewording it in RecvBuffer changes the
    // code reported here.
    const bool gaps = st.error().Message().find("gaps") != std::string::npos;
    return Violation(gaps ? TransportError::kProtocolViolation : TransportError::kFinalSizeError,
                     st.error().Message(), ft::kStream);
  }
  conn_received_ += grow;
  if (s->stop_code) {
    // Nobody will read it: the connection window gets it back at once.
    ConsumeConnection(grow);
    s->recv.Discard();
    MaybeRetire(f.stream_id);
    return {};
  }
  // The end of the stream counts as readable even with no bytes waiting, so that a reader is woken
  // for a FIN that came alone.
  if (s->recv.Readable() > 0 || s->recv.Finished() || s->recv.AllReceived()) events_.readable.insert(f.stream_id);
  return {};
}

TransportStatus Streams::OnResetStream(const ResetStreamFrame& f) {
  auto got = Get(f.stream_id, ft::kResetStream, false);
  if (!got) return std::unexpected(got.error());
  Stream* s = *got;
  if (!s || s->peer_reset_code) return {};
  if (!s->window->Allows(f.final_size)) {
    return Violation(TransportError::kFlowControlError, "final size beyond the window", ft::kResetStream);
  }
  const uint64_t before = s->recv.HighestOffset();
  if (auto st = s->recv.SetFinalSize(f.final_size); !st) {
    return Violation(TransportError::kFinalSizeError, st.error().Message(), ft::kResetStream);
  }
  // The subtraction would wrap for a final size below what was already received, so it has to
  // follow the SetFinalSize check.
  const uint64_t grow = f.final_size - before;
  if (conn_received_ + grow > conn_window_.Limit()) {
    return Violation(TransportError::kFlowControlError, "final size beyond the connection window", ft::kResetStream);
  }
  conn_received_ += grow;
  // Unread bytes will never be read: give them back to the connection.
  const uint64_t unread = f.final_size - s->recv.ReadOffset();
  const bool stopped = s->stop_code.has_value();
  s->peer_reset_code = f.error_code;
  s->max_data_pending = false;
  s->recv.Discard();
  // StopSending already released what was unread at that time, so a stopped stream gives back only
  // the growth. With 100 read, 500 received and a final size of 700, that is 200; without a stop
  // it is all 600 unread bytes.
  ConsumeConnection(stopped ? grow : unread);
  if (stopped) {
    // The application has given up on this data, so the reset counts as read at once and no
    // readable event is raised.
    s->reset_read = true;
  } else {
    events_.readable.insert(f.stream_id);
  }
  MaybeRetire(f.stream_id);
  return {};
}

TransportStatus Streams::OnStopSending(const StopSendingFrame& f) {
  auto got = Get(f.stream_id, ft::kStopSending, true);
  if (!got) return std::unexpected(got.error());
  Stream* s = *got;
  if (!s || s->peer_stop_code) return {};
  s->peer_stop_code = f.error_code;
  // Answer with a reset carrying the same code (RFC 9000 3.5).
  (void)Reset(f.stream_id, f.error_code);
  // Wakes a waiting writer, whose next Write then fails with the peer's code.
  events_.writable.insert(f.stream_id);
  return {};
}

TransportStatus Streams::OnMaxStreamData(const MaxStreamDataFrame& f) {
  auto got = Get(f.stream_id, ft::kMaxStreamData, true);
  if (!got) return std::unexpected(got.error());
  Stream* s = *got;
  if (!s) return {};
  s->credit.Raise(f.maximum);
  if (WantsSend(*s)) send_queue_.insert(f.stream_id);
  events_.writable.insert(f.stream_id);
  return {};
}

TransportStatus Streams::OnMaxStreams(const MaxStreamsFrame& f) {
  Kind& k = f.bidi ? bidi_ : uni_;
  // A lower or repeated maximum, as reordered packets can bring, changes nothing. No event is
  // raised; a later Open simply succeeds.
  k.local_limit = std::max(k.local_limit, f.maximum);
  return {};
}

// Nothing is answered, but Get still checks the id and may open the stream.
TransportStatus Streams::OnStreamDataBlocked(const StreamDataBlockedFrame& f) {
  auto got = Get(f.stream_id, ft::kStreamDataBlocked, false);
  if (!got) return std::unexpected(got.error());
  return {};
}

void Streams::OnMaxData(const MaxDataFrame& f) {
  const uint64_t before = conn_credit_.Limit();
  conn_credit_.Raise(f.maximum);
  if (conn_credit_.Limit() == before) return;
  // WriteFrames drops streams from the queue when they run out of connection credit, so those with
  // unsent data must be put back here or they would stay stalled.
  for (auto& [id, s] : streams_) {
    if (s->can_send && s->send.Unsent() > 0) send_queue_.insert(id);
  }
}

bool Streams::WantsSend(const Stream& s) const {
  if (s.reset_pending || s.stop_pending || s.max_data_pending) return true;
  if (s.reset_code || !s.can_send) return false;
  // Stream credit is an absolute offset, connection credit a number of bytes still allowed, so the
  // latter is added to the sent offset. With 4000 sent, a stream limit of 10000 and 1500 bytes
  // available, new data may go up to 5500.
  const uint64_t limit = std::min(s.credit.Limit(), s.send.SentOffset() + conn_credit_.Available());
  return s.send.HasPending(limit);
}

// May be true with nothing sendable, because Write queues a stream without looking at its credit;
// the next WriteFrames takes such a stream out again.
bool Streams::HasPending() const {
  return conn_max_data_pending_ || bidi_.limit_pending || uni_.limit_pending || bidi_.blocked_pending ||
         uni_.blocked_pending || !send_queue_.empty();
}

// Appends at most room bytes to payload, which may already hold other frames, and adds a record to
// sent for what must be tracked. Control frames go first and stream data fills what is left.
void Streams::WriteFrames(Bytes& payload, size_t room, SentFrames& sent) {
  const size_t start = payload.size();
  auto left = [&] { return room > payload.size() - start ? room - (payload.size() - start) : 0; };
  // Encodes into a temporary so that a frame that does not fit leaves payload untouched. Callers
  // clear the pending flag only on true, so the frame is tried again in the next packet.
  auto put = [&](const Frame& f, SentFrame record) {
    Bytes tmp;
    WriteFrame(tmp, f);
    if (tmp.size() > left()) return false;
    payload.insert(payload.end(), tmp.begin(), tmp.end());
    sent.push_back(record);
    return true;
  };
  if (conn_max_data_pending_ && put(MaxDataFrame{conn_window_.Limit()}, SentMaxData{})) {
    conn_max_data_pending_ = false;
  }
  for (bool bidi : {true, false}) {
    Kind& k = bidi ? bidi_ : uni_;
    if (k.limit_pending && put(MaxStreamsFrame{bidi, k.peer_limit}, SentMaxStreams{bidi})) k.limit_pending = false;
    // Not recorded: a lost STREAMS_BLOCKED is sent again by the next Open.
    if (k.blocked_pending && put(StreamsBlockedFrame{bidi, k.local_limit}, SentAck{0})) {
      sent.pop_back();
      k.blocked_pending = false;
    }
  }
  for (auto it = send_queue_.begin(); it != send_queue_.end();) {
    Stream* s = Find(*it);
    if (!s) {
      it = send_queue_.erase(it);
      continue;
    }
    if (s->reset_pending &&
        put(ResetStreamFrame{s->id, *s->reset_code, s->reset_final_size}, SentResetStream{s->id})) {
      s->reset_pending = false;
    }
    if (s->stop_pending && put(StopSendingFrame{s->id, *s->stop_code}, SentStopSending{s->id})) {
      s->stop_pending = false;
    }
    if (s->max_data_pending && put(MaxStreamDataFrame{s->id, s->window->Limit()}, SentMaxStreamData{s->id})) {
      s->max_data_pending = false;
    }
    ++it;
  }
  WriteStreamData(payload, room - std::min(room, payload.size() - start), sent);
  // Streams with nothing more to send leave the queue only now, after WriteStreamData has walked
  // it. From here on, whatever makes a stream sendable again has to insert its id.
  for (auto it = send_queue_.begin(); it != send_queue_.end();) {
    Stream* s = Find(*it);
    if (!s || !WantsSend(*s)) {
      it = send_queue_.erase(it);
    } else {
      ++it;
    }
  }
}

// Gives each queued stream at most one frame per call, so that a stream with much data cannot fill
// the packet ahead of the others unless its first chunk does.
void Streams::WriteStreamData(Bytes& payload, size_t room, SentFrames& sent) {
  if (send_queue_.empty()) return;
  const size_t start = payload.size();
  // One stream's frame; false once the packet is full.
  auto serve = [&](uint64_t id) {
    const size_t used = payload.size() - start;
    if (used >= room) return false;
    Stream* s = Find(id);
    if (!s || s->reset_code || !s->can_send) return true;
    // Worst case for the frame header: one type byte, the id, the longest offset varint of 8 bytes
    // and a 2-byte length. For id 4 that is 12 bytes, so with 12 or fewer left the packet counts
    // as full.
    const size_t overhead = 1 + VarintSize(id) + 8 + 2;
    if (room - used <= overhead) return false;
    const uint64_t before = s->send.SentOffset();
    const uint64_t limit = std::min(s->credit.Limit(), before + conn_credit_.Available());
    auto chunk = s->send.Next(room - used - overhead, limit);
    if (!chunk) return true;
    // Credit is charged only for bytes sent for the first time. Lost data does not move
    // SentOffset, so resending it gives 0 here.
    const uint64_t fresh = s->send.SentOffset() - before;
    s->credit.Use(fresh);
    conn_credit_.Use(fresh);
    WriteStreamFrame(payload, id, chunk->offset, s->send.View(*chunk), chunk->fin, true);
    sent.push_back(SentStream{id, *chunk});
    last_sent_ = id;
    return true;
  };
  // Round-robin: start after the stream served last. Nothing here changes
  // the queue, so it is walked in place.
  const auto pivot = send_queue_.upper_bound(last_sent_);
  // With 0, 4 and 8 queued and 4 served last, this loop takes 8 and the next one 0 and 4. The
  // pivot is fixed beforehand, since serve changes last_sent_ on the way.
  for (auto it = pivot; it != send_queue_.end(); ++it) {
    if (!serve(*it)) return;
  }
  for (auto it = send_queue_.begin(); it != pivot; ++it) {
    if (!serve(*it)) return;
  }
}

void Streams::OnAcked(const SentFrame& f) {
  if (const auto* st = std::get_if<SentStream>(&f)) {
    if (Stream* s = Find(st->id)) {
      // SendBuffer frees only the acknowledged prefix, so an acknowledgement beyond a hole leaves
      // Buffered unchanged and wakes nobody.
      const size_t before = s->send.Buffered();
      s->send.OnAcked(st->chunk);
      // Room in the send buffer is what a bounded writer waits for.
      if (s->send.Buffered() < before || s->send.AllAcked()) events_.writable.insert(st->id);
      MaybeRetire(st->id);
    }
  } else if (const auto* r = std::get_if<SentResetStream>(&f)) {
    if (Stream* s = Find(r->id)) {
      s->reset_acked = true;
      MaybeRetire(r->id);
    }
  }
}

// Marks the matter as pending again instead of storing the old frame, so WriteFrames sends limits
// as they stand by then, not as they were when the packet was lost.
void Streams::OnLost(const SentFrame& f) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SentStream>) {
          if (Stream* s = Find(v.id); s && !s->reset_code) {
            s->send.OnLost(v.chunk);
            send_queue_.insert(v.id);
          }
        } else if constexpr (std::is_same_v<T, SentMaxData>) {
          conn_max_data_pending_ = true;
        } else if constexpr (std::is_same_v<T, SentMaxStreamData>) {
          // New credit is pointless once the receiving half is done or all its data has arrived.
          if (Stream* s = Find(v.id); s && !s->RecvDone() && !s->recv.AllReceived()) {
            s->max_data_pending = true;
            send_queue_.insert(v.id);
          }
        } else if constexpr (std::is_same_v<T, SentMaxStreams>) {
          (v.bidi ? bidi_ : uni_).limit_pending = true;
        } else if constexpr (std::is_same_v<T, SentResetStream>) {
          if (Stream* s = Find(v.id); s && !s->reset_acked) {
            s->reset_pending = true;
            send_queue_.insert(v.id);
          }
        } else if constexpr (std::is_same_v<T, SentStopSending>) {
          if (Stream* s = Find(v.id); s && !s->RecvDone()) {
            s->stop_pending = true;
            send_queue_.insert(v.id);
          }
        }
      },
      f);
}

// Called after each step that may finish a stream, and does nothing until both halves are done. A
// reset or stop still waiting to be written also holds the stream, because WriteFrames takes their
// codes from it.
void Streams::MaybeRetire(uint64_t id) {
  Stream* s = Find(id);
  if (!s || !s->SendDone() || !s->RecvDone() || s->reset_pending || s->stop_pending) return;
  // A peer's stream stays until the application has been handed it.
  if (!Local(id) && (id >> 2) >= KindOf(id).next_accept) return;
  streams_.erase(id);
  send_queue_.erase(id);
  events_.readable.erase(id);
  events_.writable.erase(id);
  if (Local(id)) return;
  Kind& k = KindOf(id);
  ++k.peer_closed;
  // Closed streams make room for as many new ones. With max_concurrent 100 the step is 100 / 8 =
  // 12: after 11 closings the limit of 111 is held back, after 12 the limit of 112 is announced.
  const uint64_t limit = std::min(k.peer_closed + k.max_concurrent, kMaxStreamCount);
  // Announce in steps, not for every closed stream.
  if (limit > k.peer_limit && limit - k.peer_limit >= std::max<uint64_t>(1, k.max_concurrent / 8)) {
    k.peer_limit = limit;
    k.limit_pending = true;
  }
}

}  // namespace tarvok::lib::quic
