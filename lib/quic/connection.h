// One QUIC version 1 connection (RFC 9000, 9001, 9002, 9221), sans-I/O.
//
// The connection never touches a socket or a clock. Its driver moves bytes
// and time:
//
//   auto conn = Connection::Client(cfg, path, now, wall_now).value();
//   loop:
//     while (auto d = conn->Send(now)) socket.SendTo(d->data, d->to);
//     arm a timer for conn->NextTimer();
//     on a datagram:  conn->Receive(bytes, path, now);
//     on the timer:   conn->OnTimer(now);
//     handle conn->PollEvent() until empty (wake stream readers/writers,
//     hand out accepted streams, update the connection ID routing table).
//
// Multiplexing many connections on one socket: route each datagram by its
// destination connection ID (PeekDestinationID in packet.h with
// Config::connection_id_length). A connection's own IDs come and go as it
// issues and retires them; every change is an Event of kind kIDAdded or
// kIDRetired carrying the ID, so the driver's routing table follows; a
// server connection is also reached by the client's first destination ID
// (OriginalDestinationID) until its handshake completes. A
// server connection is made from the first Initial (Connection::Server) and
// is usable at once: an early listener hands it out before the handshake
// completes, and streams opened by the client appear as kStreamOpened
// events as soon as their frames arrive. Datagrams to unknown IDs are
// answered with a stateless reset (BuildStatelessReset) built from the
// same key the connections use for their tokens; unknown versions with
// version negotiation (BuildVersionNegotiation); a listener that wants to
// validate addresses first answers with Retry (retry.h tokens).
//
// Conn-shaped streams: a stream is an id. Write queues bytes (they stay
// until acknowledged; flow control holds them back on the wire, so a
// driver bounds a writer by StreamBuffered), Read copies out what arrived
// in order, CloseWrite sends the FIN, ResetStream and StopSending end one
// direction with an application code. A driver turns this into blocking
// Read/Write with deadlines by waiting for kStreamReadable and
// kStreamWritable events.
//
// Errors: an ended connection reports Closed() and Error(), which wraps
// ErrNetwork (IsNetworkLevel): application close, idle and handshake
// time-out, stateless reset and failed version negotiation alike. Stream
// errors (a reset stream, the stream limit) are not network-level.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "lib/netip/netip.h"
#include "lib/quic/ack_tracker.h"
#include "lib/quic/congestion.h"
#include "lib/quic/errors.h"
#include "lib/quic/protection.h"
#include "lib/quic/recovery.h"
#include "lib/quic/streams.h"
#include "lib/quic/transport_params.h"
#include "lib/tls/client.h"
#include "lib/tls/server.h"

namespace tarvok::lib::quic {

using WallTime = std::chrono::system_clock::time_point;

struct Config {
  // TLS: certificates (server), server name and verification (client),
  // next_protos. Both sides need at least one protocol.
  std::shared_ptr<const tls::Config> tls;
  tls::HelloID hello;  // client: the hello's shape; empty for the plain one

  Duration handshake_timeout = 10 * kSecond;
  // Ours; the connection uses the smaller of both sides' values.
  Duration max_idle_timeout = 30 * kSecond;
  // Send a PING after this much quiet; 0: never.
  Duration keep_alive = 0;
  StreamLimits streams;
  // The initial packet size P: 1280 when 0, kept within 1200..1452.
  uint16_t initial_packet_size = 0;
  // Probe for larger datagrams (up to 1452) once the handshake is done.
  bool path_mtu_discovery = true;
  // RFC 9221 datagrams: announced with this largest frame size when on.
  bool datagrams = false;
  uint64_t max_datagram_frame_size = 65535;
  // Length of the connection IDs this side issues (4..20).
  size_t connection_id_length = 8;
  uint64_t active_connection_id_limit = 4;
  // Server: the secret that stateless reset tokens are derived from (at
  // least 16 bytes); empty: a random one per connection (a restarted
  // server then cannot reset old connections).
  Bytes stateless_reset_key;
  // Keys are updated after this many packets sent under one key phase.
  uint64_t key_update_interval = 1u << 20;
};

// Where a datagram came from or goes to.
struct Path {
  netip::AddrPort local;
  netip::AddrPort remote;
  friend bool operator==(const Path&, const Path&) = default;
};

struct OutDatagram {
  Bytes data;
  Path path;
};

struct Event {
  enum class Kind : uint8_t {
    kHandshakeComplete,
    kStreamOpened,    // the peer opened stream `stream` (Accept it)
    kStreamReadable,  // data, the end or a reset to read
    kStreamWritable,  // acknowledged data left the buffer, credit came back, or stop-sending
    kDatagram,        // a datagram arrived (ReceiveDatagram)
    kIDAdded,         // route `id` to this connection
    kIDRetired,       // stop routing `id` here
    kClosed,          // the connection ended; Error() says why
    kEarlyDataRejected,  // the server refused our 0-RTT data (it goes again under 1-RTT keys)
  };
  Event(Kind k, uint64_t s = 0, ConnectionID i = {}) : kind(k), stream(s), id(i) {}
  Kind kind;
  uint64_t stream = 0;
  ConnectionID id;
};

// 16 bytes that end a stateless reset for id under key (HMAC-SHA256).
std::array<uint8_t, 16> StatelessResetToken(ByteView key, const ConnectionID& id);
// A stateless reset answering a datagram of received_size bytes: shorter
// than it (never a reset loop), at least 21 bytes, or none when the
// datagram was too small to answer.
std::optional<Bytes> BuildStatelessReset(const std::array<uint8_t, 16>& token, size_t received_size);

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A client connection; its first Initial is ready to Send at once.
  static Result<std::unique_ptr<Connection>> Client(std::shared_ptr<const Config> cfg, Path path, Time now,
                                                    WallTime wall);
  // A server connection for the first datagram of a client (an Initial of
  // version 1 of at least 1200 bytes). original_dcid and retry_scid are set
  // when the client came back after a Retry with a valid token.
  struct RetryInfo {
    ConnectionID original_dcid;
    ConnectionID retry_scid;
  };
  static Result<std::unique_ptr<Connection>> Server(std::shared_ptr<const Config> cfg, ByteView first_datagram,
                                                    Path path, Time now, WallTime wall,
                                                    std::optional<RetryInfo> retry = std::nullopt);

  // Input.
  void Receive(ByteView datagram, const Path& path, Time now);
  void OnTimer(Time now);
  // Output: the next datagram to send now, if any (call until none).
  std::optional<OutDatagram> Send(Time now);
  // When OnTimer must be called next; none once the connection has ended.
  std::optional<Time> NextTimer() const;
  std::optional<Event> PollEvent();

  bool IsClient() const { return is_client_; }
  bool HandshakeComplete() const { return handshake_complete_; }
  bool HandshakeConfirmed() const { return handshake_confirmed_; }
  // A client that resumed a session allowing early data: streams may be
  // opened and written before the handshake completes (0-RTT).
  bool EarlyDataPending() const { return is_client_ && !handshake_complete_ && zero_rtt_keys_.has_value(); }
  // The server refused the 0-RTT data this client sent.
  bool EarlyDataRejected() const { return early_data_rejected_; }
  // The TLS state (negotiated protocol, peer certificates, resumption).
  const tls::ConnectionState& TLSState() const;
  // RFC 8446 7.5 keying-material export; after the handshake.
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const;
  const TransportParameters& PeerParameters() const { return peer_params_; }
  const Path& CurrentPath() const { return path_; }
  // The IDs peers use to reach this connection (for a routing table).
  std::vector<ConnectionID> LocalIDs() const;
  // The destination ID of the client's first Initial (the server routes the
  // client's Initials by it until the client takes the server's ID).
  const ConnectionID& OriginalDestinationID() const { return original_dcid_; }

  // Streams.
  Result<uint64_t> OpenStream(bool bidi);
  std::optional<uint64_t> AcceptStream(bool bidi);
  Status StreamWrite(uint64_t id, ByteView data, bool fin = false);
  Status CloseWrite(uint64_t id) { return StreamWrite(id, {}, true); }
  // *fin set once the whole stream has been read.
  Result<size_t> StreamRead(uint64_t id, std::span<uint8_t> out, bool* fin);
  Status ResetStream(uint64_t id, uint64_t code);
  Status StopSending(uint64_t id, uint64_t code);
  size_t StreamBuffered(uint64_t id) { return streams_.Buffered(id); }
  uint64_t PeerStreamLimit(bool bidi) const { return streams_.PeerStreamLimit(bidi); }

  // Datagrams. Send fails with ErrDatagramsDisabled when the peer takes
  // none and with a DatagramTooLargeError carrying the largest payload that
  // fits when data is larger; datagrams are never fragmented or queued
  // beyond a small bound (the oldest are dropped).
  Status SendDatagram(ByteView data);
  std::optional<Bytes> ReceiveDatagram();
  // The largest datagram payload that fits in one packet now.
  size_t MaxDatagramPayload() const;

  // Application close with a 62-bit code and a reason.
  void Close(uint64_t code, std::string_view reason);
  bool Closed() const { return closed_; }
  // Draining or closing: no more application data moves.
  bool Closing() const { return closing_ || closed_; }
  const Error& Err() const { return error_; }
  const CloseReason& Reason() const { return reason_; }

  // Key update (RFC 9001 6), once the handshake is confirmed.
  Status UpdateKeys();
  // Client migration: from now on send from this local address; the path
  // is validated with PATH_CHALLENGE and a fresh peer connection ID.
  Status Migrate(const Path& path, Time now);

  // Congestion control: the RTT statistics, the initial packet size P and
  // the replace operation (under the congestion lock; the new controller
  // gets the RTT statistics before any other call).
  CongestionHolder& Congestion() { return *cc_; }
  uint16_t InitialPacketSize() const { return cc_->InitialPacketSize(); }
  void ReplaceCongestionController(std::unique_ptr<SendAlgorithm> next) { cc_->Replace(std::move(next)); }
  // The datagram size sent now (raised by path MTU discovery, lowered by
  // the black-hole fallback without telling the controller).
  size_t MaxDatagramSize() const { return max_datagram_size_; }

  struct Stats {
    uint64_t packets_sent = 0, packets_received = 0, packets_lost = 0;
    uint64_t bytes_sent = 0, bytes_received = 0;
    uint64_t key_updates = 0;
  };
  const Stats& GetStats() const { return stats_; }

 private:
  struct Level;
  struct PeerID;
  class Hooks;
  friend class Hooks;

  Connection(std::shared_ptr<const Config> cfg, bool is_client, Path path, Time now, WallTime wall);
  Status Start(Time now);

  // Receiving (connection_recv.cpp).
  void ReceivePacket(ByteView packet, const Header& h, const Path& path, Time now, bool& ack_eliciting_any);
  TransportStatus HandleFrames(PacketType type, Space space, ByteView payload, const Path& path, Time now,
                               bool* ack_eliciting);
  TransportStatus HandleFrame(const Frame& f, uint64_t type, Space space, const Path& path, Time now);
  TransportStatus OnAckFrame(const AckFrame& f, Space space, Time now);
  TransportStatus OnCrypto(const CryptoFrame& f, Space space, Time now);
  void OnRetry(ByteView datagram, const Header& h);
  void OnVersionNegotiation(const Header& h);
  bool IsStatelessReset(ByteView datagram) const;
  TransportStatus OnPeerParameters();
  TransportStatus OnNewConnectionID(const NewConnectionIDFrame& f);
  TransportStatus OnRetireConnectionID(const RetireConnectionIDFrame& f);
  void OnPacketAcked(Space space, const SentPacket& p);
  void OnPacketsLost(const std::vector<SentPacket>& lost);
  void AnnounceNewStreams();

  // Sending (connection_send.cpp).
  std::optional<OutDatagram> BuildDatagram(Time now);
  bool BuildPacket(Space space, bool zero_rtt, Bytes& datagram, size_t limit, Time now, bool* ack_eliciting);
  bool SpaceHasPending(Space space) const;
  bool SpaceHasCrypto(Space space) const;
  size_t SendLimit() const;
  // A server whose amplification allowance is too small for any packet.
  bool AmplificationBlocked() const;
  // The CRYPTO data of both handshake spaces still unacknowledged goes
  // again (probes, and a peer that shows it missed some); false when there
  // was none.
  bool ResendHandshakeData();
  // An application probe timeout: the data of the oldest unacknowledged
  // packets goes again in the probes.
  void ResendOldestData();

  // Keys and lifecycle (connection.cpp).
  void InstallSecret(tls::QUICLevel level, bool write, uint16_t suite, ByteView secret);
  void DiscardLevel(Space space);
  void OnHandshakeDone(Time now);
  void FailConnection(const TransportFailure& f);
  void EnterDraining(CloseReason reason);
  void Terminate(CloseReason reason);
  void ResetIdleTimer(Time now);
  // Sends from now on to path and checks it with PATH_CHALLENGE.
  void ValidatePath(const Path& path, Time now);
  // Moves to a peer ID no path has used and retires the current one;
  // false when the peer gave no spare.
  bool UseFreshPeerID();
  void PushEvent(Event e) { events_.push_back(std::move(e)); }
  void CollectStreamEvents();
  ConnectionID IssueID(uint64_t sequence);
  void MaybeIssueIDs();
  Duration EffectiveIdleTimeout() const;
  Level& LevelOf(Space s) { return *levels_[static_cast<size_t>(s)]; }
  const Level& LevelOf(Space s) const { return *levels_[static_cast<size_t>(s)]; }
  tls::TimePoint TLSNow(Time now) const;

  std::shared_ptr<const Config> cfg_;
  bool is_client_;
  Path path_;
  Time start_;
  WallTime wall_start_;
  std::unique_ptr<Hooks> hooks_;
  std::unique_ptr<tls::ClientEngine> tls_client_;
  std::unique_ptr<tls::ServerEngine> tls_server_;
  tls::Engine* tls_ = nullptr;

  std::unique_ptr<CongestionHolder> cc_;
  Recovery recovery_;
  Streams streams_;
  std::array<std::unique_ptr<Level>, kSpaces> levels_;
  // 0-RTT keys (client writes, server reads) live beside the application
  // level's 1-RTT keys.
  std::optional<DirectionKeys> zero_rtt_keys_;
  // 1-RTT key phases: the current pair, and the next read keys once a
  // packet with the other phase bit asked for them (derived once, not per
  // packet: until the update is proven, or for forged phase bits).
  bool key_phase_ = false;
  std::optional<PacketProtection> next_read_;
  std::optional<PacketProtection> prev_read_;
  Time prev_read_drop_ = 0;
  uint64_t packets_in_phase_ = 0;
  bool key_update_pending_ack_ = false;  // our update not yet acknowledged
  uint64_t first_pn_in_phase_ = 0;  // our first packet under the current keys
  // The smallest packet number received under the current read keys; older
  // packets with the other phase bit belong to the previous keys.
  uint64_t recv_phase_start_ = 0;
  // Each packet is unprotected in here: one buffer for the connection's
  // life, not one per packet.
  Bytes recv_work_;
  // Each space's packet is assembled in its buffer, reused datagram after
  // datagram.
  std::array<Bytes, kSpaces> send_bufs_;

  // Connection IDs.
  ConnectionID original_dcid_;   // the client's first destination
  ConnectionID retry_scid_;
  ConnectionID initial_scid_;
  std::vector<std::pair<uint64_t, ConnectionID>> local_ids_;  // sequence, id
  uint64_t next_local_seq_ = 0;
  std::vector<PeerID*> peer_ids_unused_;
  std::deque<std::unique_ptr<PeerID>> peer_ids_;
  ConnectionID peer_id_;        // current destination
  ConnectionID path_local_id_;  // server: the ID the client names on path_
  uint64_t peer_id_seq_ = 0;
  std::vector<uint64_t> retire_pending_;
  std::vector<uint64_t> new_id_pending_;  // our sequences to announce
  Bytes reset_key_;
  bool got_retry_ = false;
  Bytes retry_token_;
  bool received_any_ = false;

  TransportParameters own_params_;
  TransportParameters peer_params_;
  bool have_peer_params_ = false;

  bool handshake_complete_ = false;
  bool early_data_rejected_ = false;
  bool handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  bool ping_pending_ = false;
  size_t probes_pending_ = 0;
  // The datagram being received brought handshake data we had already, or
  // packets we hold no keys for yet: the peer is missing some of ours
  // (RFC 9002 6.2.3). Answered at once a few times per connection.
  bool peer_missed_crypto_ = false;
  int early_resends_ = 0;
  Space probe_space_ = Space::kInitial;

  // Anti-amplification (RFC 9000 8.1): a server sends at most three times
  // what it received until the client's address is validated.
  bool address_validated_ = false;
  uint64_t amp_received_ = 0, amp_sent_ = 0;

  // Path validation and migration.
  struct Challenge {
    std::array<uint8_t, 8> data{};
    Path path;
    Time deadline = 0;
    bool sent = false;
  };
  std::optional<Challenge> challenge_;
  std::deque<std::pair<std::array<uint8_t, 8>, Path>> responses_pending_;

  // Datagrams.
  std::deque<Bytes> datagrams_out_, datagrams_in_;

  // Path MTU: the size sent now, the probe in flight.
  size_t max_datagram_size_ = 1200;
  size_t mtu_target_ = 0;
  bool mtu_probe_pending_ = false;
  bool mtu_probe_in_flight_ = false;
  size_t raised_size_ = 0;  // the largest size confirmed
  int black_hole_ptos_ = 0;

  // Timers.
  Time idle_deadline_ = 0;
  Time handshake_deadline_ = 0;
  Time last_activity_ = 0;
  Time last_ack_eliciting_sent_ = 0;
  // An ack-eliciting packet went out since the last packet came in (the
  // first such one restarts the idle timer, RFC 9000 10.1).
  bool sent_eliciting_since_recv_ = false;
  Time draining_until_ = 0;

  // Closing.
  bool closing_ = false;   // we sent CONNECTION_CLOSE
  bool draining_ = false;  // the peer closed
  bool closed_ = false;
  bool close_pending_ = false;
  std::optional<ConnectionCloseFrame> close_frame_;
  Time last_close_sent_ = 0;
  CloseReason reason_;
  Error error_;

  std::deque<Event> events_;
  uint64_t announced_bidi_ = 0, announced_uni_ = 0;
  Stats stats_;
};

}  // namespace tarvok::lib::quic
