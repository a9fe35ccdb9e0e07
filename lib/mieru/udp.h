// The mieru UDP underlay without I/O: one segment per datagram, each with
// its own nonce, and per session a sequence of segments made reliable by
// acknowledgements and retransmission (time in milliseconds comes in, the
// segments to send and the next timer go out). The choices the protocol
// leaves open are written down in NOTES.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/mieru/mieru.h"

namespace tarvok::lib::mieru {

// A datagram holds at most this many bytes, so that it fits a 1500-byte
// path MTU with the IPv6 and UDP headers.
inline constexpr size_t kMaxDatagram = 1400;
// Payload bytes of one data segment on the UDP underlay.
inline constexpr size_t kUdpFragment = 1280;
// Segments in flight per session and direction, and the receive window.
inline constexpr size_t kUdpWindow = 64;
// A session is given up when a segment went out this many times and
// nothing at all came from the peer for kUdpSilenceMs.
inline constexpr int kUdpMaxTries = 8;
inline constexpr int64_t kUdpSilenceMs = 4000;

// nonce | metadata + tag | prefix | payload + tag | suffix, appended to out.
Status SealDatagram(crypto::Aead& aead, const Nonce& nonce, Metadata md,
                    std::span<const uint8_t> payload, std::span<const uint8_t> suffix,
                    std::vector<uint8_t>& out);

// Opens datagrams under a set of candidate keys, built once.
class DatagramOpener {
 public:
  explicit DatagramOpener(const std::vector<Key>& candidates);
  struct Opened {
    int key = -1;  // index among the candidates
    Segment seg;
  };
  // Tries the hinted key first, then the others. A datagram must be exactly
  // one segment. Errors: "mieru: short datagram", "mieru: no key opens the
  // segment", "mieru: datagram length mismatch", "mieru: payload: ...",
  // DecodeMetadata's.
  Result<Opened> Open(std::span<const uint8_t> datagram, int hint = -1);
  size_t Size() const { return aeads_.size(); }

 private:
  std::vector<crypto::Aead> aeads_;
};

// A segment to put on the wire; the caller fills timestamp and seals it.
struct Outgoing {
  Metadata md;
  std::vector<uint8_t> payload;
};

// One session's reliability on the UDP underlay. Every data and session
// segment takes the next sequence number of its direction; data segments
// carry the receiver's state (unack sequence = next expected, window =
// free receive slots), and an acknowledgement segment carries it when no
// data goes out. Unacknowledged segments are sent again after the
// retransmission timeout, which backs off per try.
class UdpSession {
 public:
  UdpSession(bool client, uint32_t id);

  // Queues bytes as data segments; returns how many were taken (fewer when
  // the send queue is full; 0 once closing).
  size_t Push(std::span<const uint8_t> data);
  // Queues a session segment (open/close request or response) in sequence.
  void PushControl(Protocol type, std::vector<uint8_t> payload = {}, uint8_t status = 0);
  bool SendQueueFull() const;
  // Every queued segment acknowledged.
  bool AllAcked() const { return queue_.empty() && inflight_.empty(); }

  // A segment of this session from the peer. Out-of-window and duplicate
  // segments are dropped (but acknowledged again).
  void OnSegment(const Segment& seg, int64_t now_ms);
  // The next in-order segment received, data or session.
  std::optional<Segment> Take();
  bool HasReadable() const { return !ready_.empty(); }
  const Segment* Peek() const { return ready_.empty() ? nullptr : &ready_.front(); }
  // A close (request or response) is queued: no more data is taken.
  bool Closing() const { return closing_; }

  // Segments to send now: new ones within the peer's window, those whose
  // timer expired, and an acknowledgement if one is owed. Fails once a
  // segment went unacknowledged kUdpMaxTries times and the peer is silent.
  Result<std::vector<Outgoing>> Poll(int64_t now_ms);
  // When Poll next has something to do without new input, if ever.
  std::optional<int64_t> NextTimer() const;
  int64_t Rto() const { return rto_; }

 private:
  struct Flight {
    Outgoing seg;
    int64_t sent_at = 0;
    int64_t due = 0;
    int tries = 0;
  };
  uint16_t FreeWindow() const;
  void OnAck(uint32_t unack, uint16_t window, int64_t now_ms, bool pure);
  void ResendHead();
  void Stamp(Metadata& md) const;

  const bool client_;
  const uint32_t id_;
  uint32_t next_seq_ = 0;
  std::deque<Outgoing> queue_;  // not yet sent
  std::map<uint32_t, Flight> inflight_;
  size_t peer_window_ = kUdpWindow;
  uint32_t rcv_next_ = 0;
  std::map<uint32_t, Segment> reorder_;
  std::deque<Segment> ready_;
  bool ack_owed_ = false;
  bool closing_ = false;
  // Fast retransmission: the third repeated acknowledgement resends the
  // first unacknowledged segment at once, and until everything sent before
  // that point is acknowledged, each advance resends the new first one.
  uint32_t last_unack_ = 0;
  int dup_acks_ = 0;
  std::optional<uint32_t> recover_;
  int64_t heard_at_ = -1;  // the last segment from the peer, or the first send
  int64_t srtt_ = -1;
  int64_t rto_ = 200;
};

}  // namespace tarvok::lib::mieru
