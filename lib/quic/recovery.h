// Loss detection and probe timeouts (RFC 9002 5-6) over the connection's
// congestion controller. Every call into the controller goes through the
// CongestionHolder's lock, in the order the congestion interface fixes:
// OnPacketSent per packet; per ACK frame MaybeExitSlowStart, OnPacketAcked
// per newly acknowledged in-flight packet (ascending), OnCongestionEvent
// per lost packet (ascending) and one with 0 bytes when the peer's ECN CE
// count rose, then OnCongestionEventEx when offered; on a
// loss timer OnCongestionEvent per lost packet and OnCongestionEventEx with
// no acknowledgements.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "lib/quic/congestion.h"
#include "lib/quic/errors.h"
#include "lib/quic/frames.h"
#include "lib/quic/sent_packet.h"

namespace tarvok::lib::quic {

inline constexpr uint64_t kPacketThreshold = 3;
inline constexpr Duration kGranularity = kMillisecond;

class Recovery {
 public:
  explicit Recovery(CongestionHolder* cc) : cc_(cc) {}

  void OnPacketSent(Space space, SentPacket p);

  struct AckOutcome {
    std::vector<SentPacket> acked;  // ascending
    std::vector<SentPacket> lost;   // ascending
    bool new_largest = false;
  };
  // An ACK frame for space. ack_delay is already scaled by the peer's
  // exponent. The caller has checked that it names no packet number never
  // sent.
  TransportStatus OnAck(Space space, const AckFrame& ack, Duration ack_delay, Time now, AckOutcome& out);

  // When the loss-detection timer fires next, if armed. may_probe false
  // (a server that the amplification limit keeps silent) leaves the probe
  // timeout unarmed: a probe it cannot send only backs the timer off.
  std::optional<Time> Deadline(bool may_probe = true) const;
  struct TimeoutOutcome {
    std::vector<SentPacket> lost;
    // A probe timeout: send up to two ack-eliciting packets in this space.
    std::optional<Space> probe;
  };
  void OnTimeout(Time now, TimeoutOutcome& out, bool may_probe = true);

  // Keys of a space were dropped: its packets leave flight without being
  // acknowledged or lost (RFC 9002 6.4). Returns what they carried.
  std::vector<SentPacket> DiscardSpace(Space space);
  // After a Retry: everything sent in the space is void and must be sent
  // again, but the space stays in use.
  std::vector<SentPacket> ResetSpace(Space space);

  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  int64_t LargestAcked(Space space) const { return spaces_[Index(space)].largest_acked; }
  bool AckElicitingInFlight(Space space) const { return spaces_[Index(space)].eliciting_in_flight > 0; }
  int PtoCount() const { return pto_count_; }
  // The application space's PTO waits for handshake confirmation; the
  // client arms its PTO even with nothing in flight until the server has
  // validated its address (RFC 9002 6.2.2.1).
  // A confirmed handshake also tells the client that its address was
  // validated (RFC 9002 A.6): no more anti-deadlock probes.
  void SetHandshakeConfirmed() {
    confirmed_ = true;
    peer_validated_ = true;
  }
  void SetPeerValidatedAddress() { peer_validated_ = true; }
  void SetClient(bool client) { client_ = client; }
  void SetHasHandshakeKeys() { has_handshake_keys_ = true; }
  bool Discarded(Space space) const { return spaces_[Index(space)].discarded; }
  // The packets of a space neither acknowledged nor declared lost.
  const std::map<uint64_t, SentPacket>& Unacked(Space space) const { return spaces_[Index(space)].sent; }

  // The current PTO period with backoff, for idle and close timers.
  Duration Pto(Space space) const;

  CongestionHolder& Congestion() { return *cc_; }

 private:
  struct SpaceState {
    std::map<uint64_t, SentPacket> sent;
    int64_t largest_acked = -1;
    Time loss_time = 0;
    Time last_eliciting_time = 0;
    size_t eliciting_in_flight = 0;
    bool discarded = false;
    uint64_t ecn_ce = 0;  // the peer's CE count in this space so far
  };
  static size_t Index(Space s) { return static_cast<size_t>(s); }
  void DetectLost(Space space, Time now, std::vector<SentPacket>& lost);
  void Remove(SpaceState& st, std::map<uint64_t, SentPacket>::iterator it);
  std::optional<std::pair<Time, Space>> PtoTime() const;
  void ReportLoss(const std::vector<SentPacket>& lost, ByteCount prior_in_flight, Time now);
  // RFC 9002 7.6: ack-eliciting packets lost over a span longer than three
  // probe periods, with nothing acknowledged in between.
  bool PersistentCongestion(const std::vector<SentPacket>& lost, const std::vector<SentPacket>& acked) const;

  CongestionHolder* cc_;
  std::array<SpaceState, kSpaces> spaces_;
  ByteCount bytes_in_flight_ = 0;
  int pto_count_ = 0;
  bool confirmed_ = false;
  bool peer_validated_ = false;
  bool client_ = false;
  bool has_handshake_keys_ = false;
  Time first_sample_time_ = 0;  // when the first RTT sample came
  // When the timer was last set on an event (a packet sent in flight, an
  // acknowledgement, a timeout): the client's anti-deadlock probe counts
  // from here. Counted from each query's own time it would never expire.
  Time armed_at_ = 0;
};

}  // namespace tarvok::lib::quic
