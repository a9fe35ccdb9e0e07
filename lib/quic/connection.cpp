// Connection lifecycle: construction, the TLS glue and key levels, timers,
// closing, and the application's calls.
#include <algorithm>

#include "lib/crypto/hash.h"
#include "lib/quic/connection_internal.h"

namespace tarvok::lib::quic {

// The token is the first 16 bytes of an HMAC-SHA256 over the connection ID. It depends on nothing
// but the key and the ID, so whoever holds the key can compute it again without any stored
// connection state.
std::array<uint8_t, 16> StatelessResetToken(ByteView key, const ConnectionID& id) {
  auto mac = crypto::HmacDigest(crypto::HashAlgorithm::kSha256, key, id.View());
  std::array<uint8_t, 16> token{};
  std::copy_n(mac.begin(), 16, token.begin());
  return token;
}

std::optional<Bytes> BuildStatelessReset(const std::array<uint8_t, 16>& token, size_t received_size) {
  // Shorter than what it answers, so two endpoints never reset each other
  // in a loop; at least 21 bytes to look like a short header packet.
  if (received_size <= 21) return std::nullopt;
  // The reply is one byte shorter than the datagram it answers and at most 43 bytes. A 22-byte
  // datagram gets 21 bytes, a 1200-byte one gets 43, and one of 21 bytes or fewer has already been
  // turned away above.
  const size_t size = std::min<size_t>(received_size - 1, 43);
  Bytes out(size);
  if (!crypto::RandomBytes(std::span<uint8_t>(out.data(), size - 16))) return std::nullopt;
  // Clears the long-header bit and sets the fixed bit, keeping the six random low bits: 0xff
  // becomes 0x7f and 0x00 becomes 0x40.
  out[0] = static_cast<uint8_t>((out[0] & 0x3f) | 0x40);
  std::copy(token.begin(), token.end(), out.end() - 16);
  return out;
}

// recovery_ is given a raw pointer to the controller in cc_, so cc_ has to be constructed first.
// The declaration order in the class decides that, not the order of this list. The constructor
// leaves TLS and the Initial keys alone; Client and Server set the connection IDs and then call
// Start.
Connection::Connection(std::shared_ptr<const Config> cfg, bool is_client, Path path, Time now, WallTime wall)
    : cfg_(std::move(cfg)),
      is_client_(is_client),
      path_(std::move(path)),
      start_(now),
      wall_start_(wall),
      hooks_(std::make_unique<Hooks>(this)),
      cc_(std::make_unique<CongestionHolder>(cfg_->initial_packet_size)),
      recovery_(cc_.get()),
      streams_(is_client, cfg_->streams) {
  for (size_t i = 0; i < kSpaces; ++i) levels_[i] = std::make_unique<Level>(static_cast<Space>(i), kMaxAckDelay);
  recovery_.SetClient(is_client);
  max_datagram_size_ = cc_->InitialPacketSize();
  last_activity_ = now;
  handshake_deadline_ = now + cfg_->handshake_timeout;
  idle_deadline_ = now + cfg_->max_idle_timeout;
  address_validated_ = is_client;
  reset_key_ = cfg_->stateless_reset_key;
  // A configured key under 16 bytes, an empty one included, is replaced by 32 random bytes that
  // belong to this connection alone. A constructor cannot return an error, so a failing random
  // source throws, and neither Client nor Server catches it.
  if (reset_key_.size() < 16) {
    reset_key_.resize(32);
    if (!crypto::RandomBytes(reset_key_)) throw std::runtime_error("quic: no random source");
  }
}

Connection::~Connection() = default;

// TLS needs wall-clock time while the connection runs on the caller's Time values. The wall clock
// is read once at construction and advanced by the elapsed time: with start_ at 5 s and now at 7 s
// the result is wall_start_ plus 2 s.
tls::TimePoint Connection::TLSNow(Time now) const {
  return wall_start_ + std::chrono::duration_cast<tls::TimePoint::duration>(std::chrono::nanoseconds(now - start_));
}

Result<std::unique_ptr<Connection>> Connection::Client(std::shared_ptr<const Config> cfg, Path path, Time now,
                                                       WallTime wall) {
  if (!cfg || !cfg->tls) return Fail("quic: no TLS configuration");
  std::unique_ptr<Connection> c(new Connection(cfg, true, std::move(path), now, wall));
  // The client invents the server's first ID, at least 8 bytes long because a server refuses
  // shorter ones: a configured length of 4 gives 8, and 12 stays 12. It must be set before Start,
  // which derives the Initial keys from it.
  c->original_dcid_ = ConnectionID::Random(std::max<size_t>(8, cfg->connection_id_length));
  c->peer_id_ = c->original_dcid_;
  if (auto st = c->Start(now); !st) return Fail(st.error());
  return c;
}

Result<std::unique_ptr<Connection>> Connection::Server(std::shared_ptr<const Config> cfg, ByteView first_datagram,
                                                       Path path, Time now, WallTime wall,
                                                       std::optional<RetryInfo> retry) {
  if (!cfg || !cfg->tls) return Fail("quic: no TLS configuration");
  auto h = ParseHeader(first_datagram, 0);
  if (!h) return Fail(h.error());
  // These checks run before a Connection is built, so a datagram of the wrong type, version, size
  // or ID length is refused without allocating connection state or issuing an ID.
  if (h->type != PacketType::kInitial || h->version != kVersion1) return Fail("quic: not a version 1 Initial");
  if (first_datagram.size() < kMinInitialDatagram) return Fail("quic: first Initial datagram under 1200 bytes");
  if (h->dcid.size() < 8) return Fail("quic: client's first destination ID shorter than 8 bytes");
  std::unique_ptr<Connection> c(new Connection(cfg, false, path, now, wall));
  c->peer_id_ = h->scid;
  c->original_dcid_ = h->dcid;
  if (retry) {
    // The client proved its address with a token: the first dcid is ours.
    c->original_dcid_ = retry->original_dcid;
    // Both IDs must be in place before Start, which copies them into the transport parameters that
    // the client compares with what it saw on the wire.
    c->retry_scid_ = retry->retry_scid;
    c->address_validated_ = true;
  }
  // Initial keys come from the dcid of this packet (the Retry's scid after
  // a retry).
  auto keys = DeriveInitialKeys(kVersion1, h->dcid);
  if (!keys) return Fail(keys.error());
  // A server reads with the client's keys and writes with its own; Start installs the mirror image
  // for a client.
  c->LevelOf(Space::kInitial).read.emplace(std::move(keys->client));
  c->LevelOf(Space::kInitial).write.emplace(std::move(keys->server));
  if (auto st = c->Start(now); !st) return Fail(st.error());
  // The first datagram is consumed here, after Start has prepared the TLS engine, so the caller
  // must not pass it to Receive again. A connection that is closing but not yet closed_ passes the
  // next check and can still be returned with its close frame pending.
  c->Receive(first_datagram, path, now);
  if (c->closed_) return Fail(c->error_);
  // Bytes that only look like an Initial cost a listener no state.
  if (c->stats_.packets_received == 0) return Fail(Errorf("quic: first datagram does not open: {}", ErrDecryptionFailed()));
  return c;
}

// Start gathers everything this endpoint declares about itself, then creates the TLS engine. The
// IDs it reads (original_dcid_, and retry_scid_ on a server) must already be final, because the
// parameters are encoded once and handed to TLS.
Status Connection::Start(Time now) {
  initial_scid_ = IssueID(next_local_seq_++);
  TransportParameters& p = own_params_;
  p.max_idle_timeout = std::chrono::milliseconds(cfg_->max_idle_timeout / kMillisecond);
  p.max_udp_payload_size = kMaxDatagramSize;
  p.ack_delay_exponent = kAckDelayExponent;
  p.max_ack_delay = std::chrono::milliseconds(kMaxAckDelay / kMillisecond);
  // RFC 9000 forbids advertising a limit below 2, so a configured 0 or 1 is raised.
  p.active_connection_id_limit = std::max<uint64_t>(2, cfg_->active_connection_id_limit);
  p.initial_source_connection_id = initial_scid_;
  if (cfg_->datagrams) p.max_datagram_frame_size = cfg_->max_datagram_frame_size;
  streams_.FillTransportParameters(p);
  // These parameters may come only from a server; a client that sent them would have its handshake
  // rejected. The reset token covers just the first ID issued above.
  if (!is_client_) {
    p.original_destination_connection_id = original_dcid_;
    if (!retry_scid_.empty()) p.retry_source_connection_id = retry_scid_;
    p.stateless_reset_token = StatelessResetToken(reset_key_, initial_scid_);
  }
  Bytes encoded = EncodeTransportParameters(p);
  if (is_client_) {
    auto engine = tls::ClientEngine::New(cfg_->tls, cfg_->hello);
    if (!engine) return Fail(engine.error());
    tls_client_ = std::move(*engine);
    tls_ = tls_client_.get();
    auto keys = DeriveInitialKeys(kVersion1, original_dcid_);
    if (!keys) return Fail(keys.error());
    LevelOf(Space::kInitial).read.emplace(std::move(keys->server));
    LevelOf(Space::kInitial).write.emplace(std::move(keys->client));
    // The hooks and the encoded parameters go in before the engine starts, since the ClientHello
    // has to carry the parameters. The server branch only prepares its engine, and Server then
    // feeds it the first datagram.
    tls_client_->SetQUIC(hooks_.get(), std::move(encoded));
    if (auto st = tls_client_->Start(TLSNow(now)); !st) return st;
    if (tls_client_->EarlyDataOffered()) {
      // 0-RTT data obeys the limits the server gave last time.
      auto remembered = DecodeTransportParameters(tls_client_->EarlyTransportParameters(), true);
      if (remembered) {
        streams_.SetPeerParameters(*remembered);
      } else {
        // Without readable limits from the earlier connection there is nothing to bound early
        // data, so the early keys are dropped. OnHandshakeDone then skips its early-data branch
        // too, because it tests these same keys.
        zero_rtt_keys_.reset();
      }
    }
  } else {
    auto engine = tls::ServerEngine::New(cfg_->tls);
    if (!engine) return Fail(engine.error());
    tls_server_ = std::move(*engine);
    tls_ = tls_server_.get();
    tls_server_->SetQUIC(hooks_.get(), std::move(encoded));
  }
  return {};
}

// Creates and records a local ID and announces it with a kIDAdded event. The length is clamped, so
// a configured 0 gives a 4-byte ID. Telling the peer is left to the caller: the first ID travels
// in the handshake, and later ones are queued by MaybeIssueIDs.
ConnectionID Connection::IssueID(uint64_t sequence) {
  ConnectionID id = ConnectionID::Random(std::clamp<size_t>(cfg_->connection_id_length, 4, kMaxConnectionIDLength));
  local_ids_.emplace_back(sequence, id);
  PushEvent(Event{Event::Kind::kIDAdded, 0, id});
  return id;
}

void Connection::MaybeIssueIDs() {
  if (!have_peer_params_ || closing_ || draining_) return;
  // Tops up to the peer's limit but never beyond 4. With one ID held, a limit of 2 adds one and a
  // limit of 8 adds three. IssueID appends to local_ids_, which is what ends the loop.
  const uint64_t want = std::min<uint64_t>(peer_params_.active_connection_id_limit, 4);
  while (local_ids_.size() < want) {
    const uint64_t seq = next_local_seq_++;
    IssueID(seq);
    new_id_pending_.push_back(seq);
  }
}

std::vector<ConnectionID> Connection::LocalIDs() const {
  std::vector<ConnectionID> out;
  for (const auto& [seq, id] : local_ids_) out.push_back(id);
  return out;
}

void Connection::InstallSecret(tls::QUICLevel level, bool write, uint16_t suite_id, ByteView secret) {
  auto suite = SuiteFor(suite_id);
  if (!suite) return FailConnection({TransportError::kInternalError, 0, suite.error().Message()});
  auto keys = DeriveKeys(*suite, secret);
  if (!keys) return FailConnection({TransportError::kInternalError, 0, keys.error().Message()});
  // Early data flows only from client to server, so a single key slot serves either role and the
  // write flag is not consulted.
  if (level == tls::QUICLevel::kEarlyData) {
    zero_rtt_keys_.emplace(std::move(*keys));
    return;
  }
  Level& l = LevelOf(SpaceOf(level));
  if (write) {
    l.write.emplace(std::move(*keys));
  } else {
    l.read.emplace(std::move(*keys));
  }
  if (level == tls::QUICLevel::kHandshake && is_client_) recovery_.SetHasHandshakeKeys();
}

// Once a level is discarded its keys and buffers are gone for good, and a repeated call does
// nothing. Its packets also leave recovery and its pending probes are cancelled; otherwise timers
// would keep running for data that can no longer be sent.
void Connection::DiscardLevel(Space space) {
  Level& l = LevelOf(space);
  if (l.discarded) return;
  l.discarded = true;
  l.read.reset();
  l.write.reset();
  l.crypto_send = SendBuffer();
  l.crypto_recv = RecvBuffer();
  send_bufs_[static_cast<size_t>(space)] = Bytes();
  (void)recovery_.DiscardSpace(space);
  if (probe_space_ == space) probes_pending_ = 0;
}

void Connection::OnHandshakeDone(Time) {
  if (handshake_complete_) return;
  handshake_complete_ = true;
  PushEvent(Event{Event::Kind::kHandshakeComplete});
  if (!is_client_) {
    // The server's handshake is confirmed when it completes (RFC 9001 4.1.2).
    handshake_confirmed_ = true;
    handshake_done_pending_ = true;
    recovery_.SetHandshakeConfirmed();
    DiscardLevel(Space::kHandshake);
  }
  // The server starts path MTU probing here, while the client requests it in OnPeerParameters.
  if (cfg_->path_mtu_discovery && is_client_ == false) mtu_probe_pending_ = true;
  if (is_client_ && zero_rtt_keys_) {
    // 1-RTT keys replace the early ones; what the server refused goes
    // again under them (RFC 9001 4.6.2).
    zero_rtt_keys_.reset();
    if (!tls_->State().early_data_accepted) {
      early_data_rejected_ = true;
      PushEvent(Event{Event::Kind::kEarlyDataRejected});
      // A refused server never processed these packets, so all of them are taken out of recovery
      // and handled as lost, which queues their contents again. When early data was accepted they
      // stay in recovery and are acknowledged as usual.
      OnPacketsLost(recovery_.ResetSpace(Space::kApplication));
    }
  }
  MaybeIssueIDs();
}

// Compares the IDs seen in packet headers with the copies carried inside the TLS handshake, so a
// header altered on the way makes the connection fail. The peer's parameters are stored only after
// every check has passed, and a second call returns without doing anything.
TransportStatus Connection::OnPeerParameters() {
  if (have_peer_params_) return {};
  const Bytes& raw = tls_->PeerTransportParameters();
  auto p = DecodeTransportParameters(raw, is_client_);
  if (!p) return Violation(TransportError::kTransportParameterError, p.error().Message());
  if (!p->initial_source_connection_id || *p->initial_source_connection_id != peer_id_) {
    return Violation(TransportError::kTransportParameterError, "initial_source_connection_id mismatch");
  }
  if (is_client_) {
    if (!p->original_destination_connection_id || *p->original_destination_connection_id != original_dcid_) {
      return Violation(TransportError::kTransportParameterError, "original_destination_connection_id mismatch");
    }
    // The parameter must be present exactly when a Retry was received: a missing or different
    // value after a Retry fails, and so does any value without one.
    const bool retry_ok = got_retry_ ? (p->retry_source_connection_id && *p->retry_source_connection_id == retry_scid_)
                                     : !p->retry_source_connection_id;
    if (!retry_ok) return Violation(TransportError::kTransportParameterError, "retry_source_connection_id mismatch");
    if (!peer_ids_.empty() && p->stateless_reset_token) peer_ids_.front()->reset_token = p->stateless_reset_token;
  }
  peer_params_ = *p;
  have_peer_params_ = true;
  streams_.SetPeerParameters(peer_params_);
  {
    auto cc = cc_->Lock();
    cc.Rtt().SetMaxAckDelay(static_cast<Duration>(peer_params_.max_ack_delay.count()) * kMillisecond);
  }
  mtu_target_ = std::min<uint64_t>(peer_params_.max_udp_payload_size, kMaxDatagramSize);
  // A peer that takes less than P gets less; the controller keeps P.
  max_datagram_size_ = std::min<size_t>(max_datagram_size_, std::max<uint64_t>(peer_params_.max_udp_payload_size, 1200));
  if (cfg_->path_mtu_discovery && is_client_ && mtu_target_ > max_datagram_size_) mtu_probe_pending_ = true;
  return {};
}

// Zero means no timeout, so one side's zero yields to the other's value, and two zeros disable it.
// Otherwise the smaller wins, but never under three probe timeouts: with 30 s and 10 s the result
// is 10 s, or 12 s when the probe timeout is 4 s.
Duration Connection::EffectiveIdleTimeout() const {
  Duration ours = cfg_->max_idle_timeout;
  Duration theirs = have_peer_params_ ? static_cast<Duration>(peer_params_.max_idle_timeout.count()) * kMillisecond : 0;
  Duration d = ours == 0 ? theirs : (theirs == 0 ? ours : std::min(ours, theirs));
  if (d == 0) return 0;
  return std::max(d, 3 * recovery_.Pto(Space::kApplication));
}

void Connection::ResetIdleTimer(Time now) {
  const Duration d = EffectiveIdleTimeout();
  // A deadline of 0 means unset; NextTimer and OnTimer both skip it.
  idle_deadline_ = d == 0 ? 0 : now + d;
}

// The first close wins, and later calls leave the recorded reason alone. One copy of the details
// goes into the frame for the peer and another into reason_ and error_ for the application. The
// closing period counts from last_activity_, because no current time is passed in.
void Connection::FailConnection(const TransportFailure& f) {
  if (closing_ || draining_ || closed_) return;
  closing_ = true;
  close_pending_ = true;
  close_frame_ = ConnectionCloseFrame{false, static_cast<uint64_t>(f.code), f.frame_type, f.reason};
  reason_ = CloseReason{CloseReason::Kind::kTransport, false, static_cast<uint64_t>(f.code), f.frame_type, f.reason};
  error_ = CloseError(reason_);
  draining_until_ = last_activity_ + 3 * recovery_.Pto(Space::kApplication);
  PushEvent(Event{Event::Kind::kClosed});
}

void Connection::Close(uint64_t code, std::string_view reason) {
  if (closing_ || draining_ || closed_) return;
  closing_ = true;
  close_pending_ = true;
  // The code is masked with kMaxVarint so that it fits the frame's variable-length integer; higher
  // bits are dropped silently.
  close_frame_ = ConnectionCloseFrame{true, code & kMaxVarint, 0, std::string(reason)};
  reason_ = CloseReason{CloseReason::Kind::kApplication, false, code & kMaxVarint, 0, std::string(reason)};
  error_ = CloseError(reason_);
  draining_until_ = last_activity_ + 3 * recovery_.Pto(Space::kApplication);
  PushEvent(Event{Event::Kind::kClosed});
}

void Connection::EnterDraining(CloseReason reason) {
  if (closed_) return;
  // If this side was already closing, the application has had its kClosed event, so the local
  // reason stands and no second event is sent. Clearing close_pending_ matters because a draining
  // endpoint must not send anything.
  const bool told = closing_;
  draining_ = true;
  close_pending_ = false;
  if (!told) {
    reason_ = std::move(reason);
    error_ = CloseError(reason_);
    PushEvent(Event{Event::Kind::kClosed});
  }
  draining_until_ = last_activity_ + 3 * recovery_.Pto(Space::kApplication);
}

// The final state. The given reason counts only if no close was reported before; OnTimer relies on
// this when it passes reason_ back in at the end of draining. Every local ID is announced as
// retired, so whoever routes datagrams by ID can forget this connection.
void Connection::Terminate(CloseReason reason) {
  if (closed_) return;
  if (!closing_ && !draining_) {
    reason_ = std::move(reason);
    error_ = CloseError(reason_);
    PushEvent(Event{Event::Kind::kClosed});
  }
  closed_ = true;
  for (const auto& [seq, id] : local_ids_) PushEvent(Event{Event::Kind::kIDRetired, 0, id});
  local_ids_.clear();
}

// Returns the earliest deadline that is set, with 0 standing for unset: candidates 0, 9 and 4 give
// 4. Each deadline offered here needs a matching branch or effect when it fires, or the caller
// would be woken again and again for the same time.
std::optional<Time> Connection::NextTimer() const {
  if (closed_) return std::nullopt;
  if (closing_ || draining_) return draining_until_;
  Time t = 0;
  auto take = [&t](Time c) {
    if (c != 0 && (t == 0 || c < t)) t = c;
  };
  take(idle_deadline_);
  if (!handshake_complete_) take(handshake_deadline_);
  // While the amplification limit blocks sending, recovery is told that no probe can go out.
  // OnTimer passes the same condition, so the timer and its handler agree on the deadline.
  if (auto r = recovery_.Deadline(!AmplificationBlocked())) take(*r);
  for (const auto& l : levels_) {
    if (l->discarded || !l->write) continue;
    if (auto a = l->acks.AckDeadline()) take(*a);
  }
  if (cfg_->keep_alive > 0 && handshake_complete_) take(last_ack_eliciting_sent_ + cfg_->keep_alive);
  if (challenge_) take(challenge_->deadline);
  if (prev_read_) take(prev_read_drop_);
  {
    // The lock is held for the whole exchange, so the window, the budget and the send time all
    // come from the same controller even if another thread replaces it.
    auto cc = cc_->Lock();
    const ByteCount in_flight = recovery_.BytesInFlight();
    // Any space: handshake data held back by the pacer needs the wake-up
    // too, or it waits for the next packet or probe timeout.
    const bool pending = SpaceHasPending(Space::kApplication) || SpaceHasCrypto(Space::kInitial) ||
                         SpaceHasCrypto(Space::kHandshake);
    if (pending && cc->CanSend(in_flight) && !cc->HasPacingBudget(last_activity_)) {
      // A pacer may round its answer to a time already passed while its
      // budget still says no: wait the timer granularity then.
      Time pace = cc->TimeUntilSend(in_flight);
      if (pace <= last_activity_) pace = last_activity_ + kGranularity;
      take(pace);
    }
  }
  if (t == 0) return std::nullopt;
  return t;
}

// May be called early or late: each deadline is compared with now, so a premature call changes
// little beyond last_activity_, which never moves backwards. Closing comes first, then the two
// timeouts that end the connection, and only then the work of a live one.
void Connection::OnTimer(Time now) {
  if (closed_) return;
  last_activity_ = std::max(last_activity_, now);
  if (closing_ || draining_) {
    if (now >= draining_until_) Terminate(reason_);
    return;
  }
  if (!handshake_complete_ && now >= handshake_deadline_) {
    return Terminate(CloseReason{CloseReason::Kind::kHandshakeTimeout});
  }
  if (idle_deadline_ != 0 && now >= idle_deadline_) return Terminate(CloseReason{CloseReason::Kind::kIdleTimeout});
  if (prev_read_ && now >= prev_read_drop_) prev_read_.reset();
  if (challenge_ && now >= challenge_->deadline) {
    // The new path did not answer: keep the old one.
    challenge_.reset();
  }
  if (cfg_->keep_alive > 0 && handshake_complete_ && now >= last_ack_eliciting_sent_ + cfg_->keep_alive) {
    ping_pending_ = true;
  }
  const bool may_probe = !AmplificationBlocked();
  if (auto d = recovery_.Deadline(may_probe); d && *d <= now) {
    Recovery::TimeoutOutcome out;
    recovery_.OnTimeout(now, out, may_probe);
    // Losses found by the timeout are queued again before any probe is prepared, so the probes can
    // carry that data.
    OnPacketsLost(out.lost);
    if (out.probe) {
      probes_pending_ = 2;
      probe_space_ = *out.probe;
      if (probe_space_ != Space::kApplication) {
        ResendHandshakeData();
      } else {
        ResendOldestData();
      }
      // Repeated probe timeouts after a larger datagram size was taken
      // into use: fall back to the initial size (without telling the
      // controller, which only ever sees the size grow).
      if (raised_size_ > cc_->InitialPacketSize() && ++black_hole_ptos_ >= 3) {
        // The counter advances only while a raised size is in use, so the third such probe timeout
        // triggers the fallback. Clearing raised_size_ stops further counting.
        max_datagram_size_ = cc_->InitialPacketSize();
        raised_size_ = 0;
        black_hole_ptos_ = 0;
      }
    }
  }
}

bool Connection::ResendHandshakeData() {
  // Both handshake spaces: a peer that lost our Initial cannot open the
  // Handshake packets behind it, so a Handshake probe alone would not help.
  // The first copies stay in flight; whichever arrives first is taken.
  bool any = false;
  for (Space s : {Space::kInitial, Space::kHandshake}) {
    Level& l = LevelOf(s);
    // A discarded level has no buffer worth refilling, and one without write keys cannot send yet.
    if (l.discarded || !l.write) continue;
    for (const auto& [pn, p] : recovery_.Unacked(s)) {
      for (const SentFrame& f : p.frames) {
        if (const auto* c = std::get_if<SentCrypto>(&f)) {
          l.crypto_send.OnLost(c->chunk);
          any = true;
        }
      }
    }
  }
  return any;
}

void Connection::ResendOldestData() {
  // The two oldest packets' data rides on the two probes: a probe that
  // gets through then delivers it, instead of only eliciting the
  // acknowledgement that declares it lost a round trip later.
  size_t taken = 0;
  for (const auto& [pn, p] : recovery_.Unacked(Space::kApplication)) {
    if (taken == 2) break;
    // Packets that need no acknowledgement, are no longer in flight or were only MTU probes do not
    // use up one of the two places.
    if (!p.ack_eliciting || !p.in_flight || p.mtu_probe) continue;
    ++taken;
    for (const SentFrame& f : p.frames) {
      if (const auto* c = std::get_if<SentCrypto>(&f)) {
        // The frame records its own space, so its data returns to the buffer it came from, unless
        // that level has been discarded meanwhile.
        if (!LevelOf(c->space).discarded) LevelOf(c->space).crypto_send.OnLost(c->chunk);
      } else if (std::holds_alternative<SentHandshakeDone>(f)) {
        handshake_done_pending_ = true;
      } else if (std::holds_alternative<SentStream>(f)) {
        streams_.OnLost(f);
      }
    }
  }
}

// Stream readiness is gathered only at this point, so it queues behind events already waiting. The
// application should poll until nothing is returned.
std::optional<Event> Connection::PollEvent() {
  CollectStreamEvents();
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void Connection::CollectStreamEvents() {
  auto& ev = streams_.Events();
  for (uint64_t id : ev.readable) PushEvent(Event{Event::Kind::kStreamReadable, id});
  for (uint64_t id : ev.writable) PushEvent(Event{Event::Kind::kStreamWritable, id});
  // Clearing the lists makes each readiness report appear once instead of on every poll.
  ev.readable.clear();
  ev.writable.clear();
}

const tls::ConnectionState& Connection::TLSState() const { return tls_->State(); }

Result<Bytes> Connection::ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const {
  return tls_->ExportKeyingMaterial(label, context, length);
}

Result<uint64_t> Connection::OpenStream(bool bidi) {
  if (closing_ || draining_ || closed_) return Fail(error_ ? error_ : CloseError(CloseReason{}));
  return streams_.Open(bidi);
}

std::optional<uint64_t> Connection::AcceptStream(bool bidi) { return streams_.Accept(bidi); }

Status Connection::StreamWrite(uint64_t id, ByteView data, bool fin) {
  if (closing_ || draining_ || closed_) return Fail(error_);
  return streams_.Write(id, data, fin);
}

Result<size_t> Connection::StreamRead(uint64_t id, std::span<uint8_t> out, bool* fin) {
  // Only closed_ changes how reads work; while closing or draining they proceed normally. After
  // the end, buffered bytes or a fin are still delivered, and the connection's error appears once
  // a read yields neither.
  if (closed_ && error_) {
    *fin = false;
    // Data that arrived before the end can still be read.
    auto n = streams_.Read(id, out, fin);
    if (n && (*n > 0 || *fin)) return n;
    return Fail(error_);
  }
  {
    auto cc = cc_->Lock();
    // Tick runs before the read so that the stream layer has the current time and round-trip time
    // when data is consumed. The inner scope releases the controller lock before Read.
    streams_.Tick(last_activity_, cc.Rtt().SmoothedRtt());
  }
  return streams_.Read(id, out, fin);
}

Status Connection::ResetStream(uint64_t id, uint64_t code) { return streams_.Reset(id, code & kMaxVarint); }
Status Connection::StopSending(uint64_t id, uint64_t code) { return streams_.StopSending(id, code & kMaxVarint); }

size_t Connection::MaxDatagramPayload() const {
  if (!have_peer_params_ || peer_params_.max_datagram_frame_size == 0) return 0;
  // A short header with the longest packet number, the tag, and the frame
  // type with a length field.
  const size_t overhead = 1 + peer_id_.size() + 4 + kAeadTagSize + 1 + 2;
  const size_t by_packet = max_datagram_size_ > overhead ? max_datagram_size_ - overhead : 0;
  const size_t by_frame = static_cast<size_t>(std::min<uint64_t>(peer_params_.max_datagram_frame_size, 65535));
  return std::min(by_packet, by_frame > 3 ? by_frame - 3 : 0);
}

Status Connection::SendDatagram(ByteView data) {
  if (closing_ || draining_ || closed_) return Fail(error_);
  if (!cfg_->datagrams || !have_peer_params_ || peer_params_.max_datagram_frame_size == 0) {
    return Fail(ErrDatagramsDisabled());
  }
  const size_t limit = MaxDatagramPayload();
  if (data.size() > limit) return Fail(DatagramTooLargeError(limit));
  // A full queue drops its oldest entry to make room, and the call still succeeds. Success
  // therefore means queued, not sent.
  if (datagrams_out_.size() >= kMaxQueuedDatagrams) datagrams_out_.pop_front();
  datagrams_out_.emplace_back(data.begin(), data.end());
  return {};
}

std::optional<Bytes> Connection::ReceiveDatagram() {
  if (datagrams_in_.empty()) return std::nullopt;
  Bytes b = std::move(datagrams_in_.front());
  datagrams_in_.pop_front();
  return b;
}

Status Connection::UpdateKeys() {
  if (!handshake_confirmed_) return Fail("quic: keys can be updated once the handshake is confirmed");
  if (key_update_pending_ack_) return Fail("quic: the previous key update is not acknowledged yet");
  Level& app = LevelOf(Space::kApplication);
  if (!app.read || !app.write) return Fail("quic: no 1-RTT keys");
  // Both new keys are derived and checked before the installed ones change, so a failure leaves
  // the connection on its current keys. Read keys prepared earlier in next_read_ are used up
  // first.
  auto w = app.write->packet.Next();
  auto r = next_read_ ? Result<PacketProtection>(std::move(*next_read_)) : app.read->packet.Next();
  next_read_.reset();
  if (!w || !r) return Fail("quic: key update failed");
  // The old read keys are moved aside before being overwritten below, so packets that were delayed
  // or reordered can still be opened. OnTimer drops them after three probe timeouts.
  prev_read_.emplace(std::move(app.read->packet));
  prev_read_drop_ = last_activity_ + 3 * recovery_.Pto(Space::kApplication);
  app.write->packet = std::move(*w);
  app.read->packet = std::move(*r);
  key_phase_ = !key_phase_;
  key_update_pending_ack_ = true;
  // Marks the first packet number sent under the new keys. Together with key_update_pending_ack_
  // it bounds the phase, and a further update is refused while that flag is set.
  first_pn_in_phase_ = app.next_pn;
  // Until the peer answers, everything it sends is under the old keys.
  recv_phase_start_ = UINT64_MAX;
  packets_in_phase_ = 0;
  ++stats_.key_updates;
  return {};
}

// Sending moves to the new path at once, while the challenge is still unanswered. Only one
// challenge is held, so a second call replaces the first together with its deadline.
void Connection::ValidatePath(const Path& path, Time now) {
  path_ = path;
  Challenge c;
  (void)crypto::RandomBytes(c.data);
  c.path = path;
  c.deadline = now + 3 * recovery_.Pto(Space::kApplication);
  challenge_ = c;
}

bool Connection::UseFreshPeerID() {
  // Only sequences above the current one qualify, so a used ID never returns. With 0 in use and 0,
  // 1 and 2 stored, 1 is taken and 0 is queued for retirement. When none is left, nothing changes.
  auto next = std::find_if(peer_ids_.begin(), peer_ids_.end(),
                           [this](const std::unique_ptr<PeerID>& p) { return p->sequence > peer_id_seq_; });
  if (next == peer_ids_.end()) return false;
  retire_pending_.push_back(peer_id_seq_);
  peer_id_ = (*next)->id;
  // The old number is copied before peer_id_seq_ changes so that the erase below removes the
  // retired entry, not the new one. The erase also invalidates next, so it has to come last.
  const uint64_t old_seq = peer_id_seq_;
  peer_id_seq_ = (*next)->sequence;
  std::erase_if(peer_ids_, [old_seq](const std::unique_ptr<PeerID>& p) { return p->sequence == old_seq; });
  return true;
}

Status Connection::Migrate(const Path& path, Time now) {
  if (!is_client_) return Fail("quic: only a client migrates");
  if (!handshake_confirmed_) return Fail("quic: migration before the handshake is confirmed");
  if (have_peer_params_ && peer_params_.disable_active_migration) return Fail("quic: the server disabled migration");
  // A fresh peer ID for the new path, so the paths cannot be linked.
  if (!UseFreshPeerID()) return Fail("quic: no spare connection ID from the peer");
  ValidatePath(path, now);
  // The new path's RTT and capacity are unknown.
  {
    auto cc = cc_->Lock();
    cc.Rtt().Reset();
  }
  return {};
}

}  // namespace tarvok::lib::quic
