// One TCP connection, sans-I/O (RFC 9293): segments and the current time in,
// IP packets and the next timer out. Retransmission times follow RFC 6298,
// windows are scaled (RFC 7323), the MSS comes from the MTU and the peer,
// out-of-order data is kept within the receive window and reported with
// SACK blocks (RFC 2018), which the sender also uses to skip what the peer
// already holds; loss recovery is NewReno's (RFC 6582) and the window grows
// and shrinks by CUBIC (RFC 9438).
//
// The endpoint takes any local address: a TUN stack answers SYNs to every
// destination with the destination as its own address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "lib/netstack/packet.h"

namespace tarvok::lib::netstack {

using Time = std::chrono::nanoseconds;

struct TcpOptions {
  // The largest payload of one segment this side sends or takes.
  uint16_t mss = 1460;
  size_t send_buffer = 1 << 20;
  size_t receive_buffer = 1 << 20;
  Time initial_rto = std::chrono::seconds(1);
  Time min_rto = std::chrono::milliseconds(200);
  Time max_rto = std::chrono::seconds(60);
  // Kept short: the device's flows are local, old duplicates unlikely.
  Time time_wait = std::chrono::seconds(2);
  // Retransmissions of one segment before the connection is given up.
  int max_retransmits = 12;
};

enum class TcpState {
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kClosing,
  kTimeWait,
  kCloseWait,
  kLastAck,
  kClosed,
};

// The MSS of a link of the given MTU for the family of addr.
uint16_t MssForMtu(uint32_t mtu, const netip::Addr& addr);

class TcpEndpoint {
 public:
  TcpEndpoint(netip::AddrPort local, netip::AddrPort remote, TcpOptions options, uint32_t iss);

  // Passive open from the peer's SYN: answers with a SYN-ACK.
  void AcceptSyn(const TCPSegment& syn, Time now);
  // Active open: sends a SYN.
  void Connect(Time now);

  // A segment from the peer (checksum already checked).
  void Input(const TCPSegment& seg, Time now);
  void OnTimer(Time now);
  // When OnTimer must run next; nothing when no timer is armed.
  std::optional<Time> NextTimer() const;

  // Takes what fits in the send buffer; returns the count.
  size_t Write(std::span<const uint8_t> data);
  size_t WriteSpace() const;
  // Takes received bytes in order; returns the count.
  size_t Read(std::span<uint8_t> out);
  size_t Readable() const { return rcv_buf_.size(); }
  // The peer's FIN arrived and every byte before it was read.
  bool ReadClosed() const { return fin_received_ && rcv_buf_.empty(); }
  // Sends FIN after the buffered data; with received data still unread the
  // connection is reset instead (RFC 9293 3.10.4, as Linux does).
  void Close(Time now);
  // Sends FIN after the buffered data and keeps receiving (half close).
  void Shutdown(Time now);
  // Sends RST and drops everything.
  void Abort();

  TcpState State() const { return state_; }
  bool Established() const;
  // The peer reset the connection, or it was given up.
  bool Reset() const { return reset_; }
  bool Done() const { return state_ == TcpState::kClosed; }
  // Whether Write was closed by Close (or the connection ended).
  bool WriteClosed() const { return fin_queued_ || state_ == TcpState::kClosed; }

  // IP packets to send, in order. Runs the sender: new data within the
  // congestion and peer windows, retransmissions, ACKs.
  std::vector<std::vector<uint8_t>> TakeOutput(Time now);

  const netip::AddrPort& Local() const { return local_; }
  const netip::AddrPort& Remote() const { return remote_; }
  uint16_t SendMss() const { return send_mss_; }
  Time Rto() const { return rto_; }
  // Called once when a clean endpoint is first changed (data in or out,
  // a segment, a timer, a close), so an owner of many endpoints runs only
  // the changed ones; TakeOutput makes the endpoint clean again.
  void SetChangeHook(std::function<void()> hook) { change_hook_ = std::move(hook); }
  // Bytes the endpoint holds: itself, its buffers' storage, queued data.
  size_t MemoryHeld() const {
    return sizeof(*this) + snd_buf_.capacity() + rcv_buf_.capacity() + ooo_bytes_ +
           peer_sack_.size() * 48;
  }

 private:
  // A ring of at most `limit` bytes whose storage grows with the data and,
  // beyond a few KiB, is given back once the ring is empty.
  class Ring {
   public:
    explicit Ring(size_t limit) : limit_(limit) {}
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t space() const { return limit_ - size_; }
    size_t capacity() const { return buf_.capacity(); }
    size_t Push(std::span<const uint8_t> data);
    size_t Pop(std::span<uint8_t> out);
    void Drop(size_t n);
    void Copy(size_t offset, std::span<uint8_t> out) const;

   private:
    void Grow(size_t need);
    size_t limit_;
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  void Touch() {
    if (!touched_ && change_hook_) {
      touched_ = true;
      change_hook_();
    }
  }
  void Segment(uint32_t seq, uint8_t flags, std::span<const uint8_t> payload, std::vector<std::vector<uint8_t>>& out);
  uint16_t AdvertisedWindow();
  uint32_t ReceiveWindow() const;
  void ProcessAck(const TCPSegment& seg, Time now);
  void ProcessData(const TCPSegment& seg);
  void DeliverInOrder();
  void OnFinReceived();
  void RttSample(Time sample);
  // CUBIC: the window after an ACK of `acked` bytes in congestion
  // avoidance, and the reduction on a loss.
  void CubicOnAck(uint32_t acked, Time now);
  void CubicOnLoss();
  void ArmRto(Time now);
  void EnterClosed();
  bool Sacked(uint32_t seq, uint32_t len) const;
  std::vector<SackBlock> SackBlocks() const;
  uint32_t Flight() const { return snd_nxt_ - snd_una_; }

  netip::AddrPort local_;
  netip::AddrPort remote_;
  TcpOptions opt_;
  TcpState state_ = TcpState::kClosed;
  bool reset_ = false;

  // Sending.
  uint32_t iss_;
  uint32_t snd_una_;
  uint32_t snd_nxt_;
  uint32_t snd_max_;
  uint32_t snd_wnd_ = 0;
  int snd_wscale_ = 0;
  uint16_t send_mss_ = 536;
  Ring snd_buf_;
  uint32_t buf_seq_;  // sequence number of snd_buf_'s first byte
  bool syn_pending_ = false;
  bool fin_queued_ = false;
  uint32_t fin_seq_ = 0;
  bool rst_pending_ = false;
  bool sack_ok_ = false;
  std::map<uint32_t, uint32_t> peer_sack_;  // left -> right, above snd_una_

  // Congestion control and timers.
  uint32_t cwnd_;
  uint32_t ssthresh_ = 0x7fffffff;
  double w_max_ = 0;    // segments, the window before the last reduction
  double cubic_k_ = 0;  // seconds until the curve reaches w_max_
  double w_est_ = 0;    // segments, the Reno-friendly estimate
  std::optional<Time> epoch_start_;
  int dupacks_ = 0;
  bool in_recovery_ = false;
  uint32_t recover_ = 0;
  bool retransmit_una_ = false;
  Time srtt_{0};
  Time rttvar_{0};
  Time rto_;
  bool rtt_timing_ = false;
  uint32_t rtt_seq_ = 0;
  Time rtt_start_{0};
  std::optional<Time> rto_deadline_;
  int retransmits_ = 0;
  std::optional<Time> time_wait_deadline_;

  // Receiving.
  uint32_t irs_ = 0;
  uint32_t rcv_nxt_ = 0;
  int rcv_wscale_ = 0;
  Ring rcv_buf_;
  std::map<uint32_t, std::vector<uint8_t>> ooo_;  // out-of-order data by sequence number
  size_t ooo_bytes_ = 0;
  std::optional<uint32_t> ooo_fin_;
  bool fin_received_ = false;
  bool ack_pending_ = false;
  uint32_t last_window_ = 0;

  std::function<void()> change_hook_;
  bool touched_ = false;
};

}  // namespace tarvok::lib::netstack
