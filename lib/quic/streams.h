// The streams of one connection (RFC 9000 2-4): ids, opening within the
// peer's limits and accepting within ours, both halves of each stream with
// their flow control, reset and stop-sending with application codes, and
// the connection-wide flow control over all of them.
//
// Stream counts are not materialised: a peer that opens stream n opens
// every lower stream of its kind implicitly, and those exist only once
// they are accepted or a frame for them arrives, so a limit of 2^32-1
// streams costs nothing until streams are used.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>

#include "lib/quic/errors.h"
#include "lib/quic/flow_control.h"
#include "lib/quic/frames.h"
#include "lib/quic/sent_packet.h"
#include "lib/quic/transport_params.h"

namespace tarvok::lib::quic {

inline bool IsBidiStream(uint64_t id) { return (id & 2) == 0; }
inline bool IsClientStream(uint64_t id) { return (id & 1) == 0; }

struct StreamLimits {
  uint64_t initial_stream_window = 512 * 1024;
  uint64_t max_stream_window = 6 * 1024 * 1024;
  uint64_t initial_connection_window = 768 * 1024;
  uint64_t max_connection_window = 15 * 1024 * 1024;
  // Streams the peer may have open at once, per kind (up to 2^32-1).
  uint64_t max_incoming_bidi = 100;
  uint64_t max_incoming_uni = 100;
};

struct Stream {
  uint64_t id = 0;
  bool can_send = false;
  bool can_recv = false;

  SendBuffer send;
  SendCredit credit;
  std::optional<uint64_t> reset_code;       // we reset the send half
  uint64_t reset_final_size = 0;
  bool reset_pending = false;               // RESET_STREAM to (re)send
  bool reset_acked = false;
  std::optional<uint64_t> peer_stop_code;   // the peer sent STOP_SENDING
  bool data_blocked_pending = false;

  RecvBuffer recv;
  std::optional<RecvWindow> window;
  std::optional<uint64_t> peer_reset_code;  // the peer reset the receive half
  bool reset_read = false;                  // and the application saw it
  std::optional<uint64_t> stop_code;        // we sent STOP_SENDING
  bool stop_pending = false;
  bool max_data_pending = false;
  bool fin_read = false;                    // a read reported the end

  // The send half is finished: all data and the FIN acknowledged, or the
  // reset acknowledged.
  bool SendDone() const { return !can_send || send.AllAcked() || reset_acked; }
  // The receive half is finished: the end read (not merely all bytes: a
  // FIN arriving after the last byte was read must still reach the
  // application), a reset shown to the application, or (after our
  // STOP_SENDING) the final size known.
  bool RecvDone() const {
    return !can_recv || fin_read || (peer_reset_code && reset_read) || (stop_code && recv.FinalSize());
  }
};

// What changed for the application, drained by the connection.
struct StreamEvents {
  std::set<uint64_t> readable;  // data, FIN or a reset to read
  std::set<uint64_t> writable;  // credit came back, or stop-sending arrived
};

class Streams {
 public:
  Streams(bool is_client, StreamLimits limits);

  // Our side's parameters and the peer's once known (for the limits and
  // windows of streams from then on; 0-RTT remembers the old ones).
  void FillTransportParameters(TransportParameters& p) const;
  void SetPeerParameters(const TransportParameters& p);

  // Opens a stream of ours; ErrStreamLimit when the peer's limit is reached.
  Result<uint64_t> Open(bool bidi);
  // The next stream the peer opened, if any.
  std::optional<uint64_t> Accept(bool bidi);
  Stream* Find(uint64_t id);

  // Application side. Write takes all of data (flow control holds it back
  // on the wire, not here); fails after the send half ended.
  Status Write(uint64_t id, ByteView data, bool fin);
  // Reads contiguous data; *fin is set once everything up to the final size
  // has been read. A reset from the peer fails with its code.
  Result<size_t> Read(uint64_t id, std::span<uint8_t> out, bool* fin);
  Status Reset(uint64_t id, uint64_t code);
  Status StopSending(uint64_t id, uint64_t code);
  // Bytes written to the stream and not yet acknowledged.
  size_t Buffered(uint64_t id);

  // The time and RTT that window tuning uses, set before each batch of
  // frames and reads.
  void Tick(Time now, Duration srtt) {
    now_ = now;
    srtt_ = srtt;
  }

  // Frames from the peer.
  TransportStatus OnStream(const StreamFrame& f);
  TransportStatus OnResetStream(const ResetStreamFrame& f);
  TransportStatus OnStopSending(const StopSendingFrame& f);
  TransportStatus OnMaxStreamData(const MaxStreamDataFrame& f);
  TransportStatus OnMaxStreams(const MaxStreamsFrame& f);
  TransportStatus OnStreamDataBlocked(const StreamDataBlockedFrame& f);
  void OnMaxData(const MaxDataFrame& f);

  // Whether anything waits to be sent.
  bool HasPending() const;
  // Appends frames to payload while they fit in `room` bytes, recording
  // them in sent. Control frames first, then stream data round-robin.
  void WriteFrames(Bytes& payload, size_t room, SentFrames& sent);

  void OnAcked(const SentFrame& f);
  void OnLost(const SentFrame& f);

  StreamEvents& Events() { return events_; }
  uint64_t ConnectionCreditLimit() const { return conn_credit_.Limit(); }
  uint64_t ReceivedTotal() const { return conn_received_; }
  uint64_t ReceiveLimit() const { return conn_window_.Limit(); }
  size_t OpenCount() const { return streams_.size(); }
  // How many streams of a kind the peer has opened, and their ids.
  uint64_t PeerOpened(bool bidi) const { return (bidi ? bidi_ : uni_).peer_opened; }
  uint64_t PeerStreamID(uint64_t index, bool bidi) const { return IdOf(index, bidi, false); }
  // How many streams of a kind the peer may have opened in all, as we last
  // raised it (its MAX_STREAMS limit).
  uint64_t PeerStreamLimit(bool bidi) const { return (bidi ? bidi_ : uni_).peer_limit; }

 private:
  struct Kind {
    // Ours: the next index to open and the peer's limit.
    uint64_t next_local = 0;
    uint64_t local_limit = 0;
    bool blocked_pending = false;
    // Theirs: the next index to hand out, one past the highest opened, the
    // limit we announced, and how many have closed.
    uint64_t next_accept = 0;
    uint64_t peer_opened = 0;
    uint64_t peer_limit = 0;
    uint64_t peer_closed = 0;
    uint64_t max_concurrent = 0;
    bool limit_pending = false;
  };
  Kind& KindOf(uint64_t id) { return IsBidiStream(id) ? bidi_ : uni_; }
  bool Local(uint64_t id) const { return IsClientStream(id) == is_client_; }
  uint64_t IdOf(uint64_t index, bool bidi, bool local) const;
  Stream& Create(uint64_t id);
  // The stream a peer frame names: created when the peer may open it, null
  // when it has closed already; a violation when it may not exist.
  std::expected<Stream*, TransportFailure> Get(uint64_t id, uint64_t frame_type, bool sending_frame);
  void MaybeRetire(uint64_t id);
  void ConsumeConnection(uint64_t n);
  bool WantsSend(const Stream& s) const;
  void WriteStreamData(Bytes& payload, size_t room, SentFrames& sent);

  bool is_client_;
  StreamLimits limits_;
  Kind bidi_, uni_;
  // The peer's initial windows for streams we open / it opens.
  uint64_t peer_bidi_local_ = 0, peer_bidi_remote_ = 0, peer_uni_ = 0;
  std::map<uint64_t, std::unique_ptr<Stream>> streams_;
  std::set<uint64_t> send_queue_;  // streams with something to send
  uint64_t last_sent_ = 0;         // round-robin position
  SendCredit conn_credit_;
  bool conn_blocked_pending_ = false;
  RecvWindow conn_window_;
  uint64_t conn_received_ = 0;
  uint64_t conn_consumed_ = 0;
  bool conn_max_data_pending_ = false;
  StreamEvents events_;
  Time now_ = 0;
  Duration srtt_ = 0;
};

}  // namespace tarvok::lib::quic
