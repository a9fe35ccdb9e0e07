// The KCP automatic-repeat-request protocol in stream mode, sans-I/O: the
// caller feeds received packets and the current time in milliseconds, and
// collects the packets to send and the time of the next update.
//
// Segment (little-endian): conv u32, cmd u8, frg u8, wnd u16, ts u32, sn u32,
// una u32, len u32, then len data bytes. Several segments share one packet,
// up to the MTU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tarvok::lib::kcp {

inline constexpr size_t kOverhead = 24;
inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWask = 83;
inline constexpr uint8_t kCmdWins = 84;

struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;
};

void EncodeSegmentHeader(const SegmentHeader& h, uint8_t* out);
// The header at the front of bytes; nothing when fewer than 24 bytes.
std::optional<SegmentHeader> DecodeSegmentHeader(std::span<const uint8_t> bytes);
// The conversation id of a packet (its first segment), if it has one.
std::optional<uint32_t> PacketConv(std::span<const uint8_t> packet);

struct Settings {
  uint32_t mtu = 1400;
  // Bytes each outgoing packet must leave free in front of the segments, for
  // the layers below (cipher header, FEC header).
  uint32_t reserved = 0;
  uint32_t snd_wnd = 32;
  uint32_t rcv_wnd = 32;
  int nodelay = 0;
  uint32_t interval = 100;  // milliseconds, kept within 10..5000
  uint32_t resend = 0;      // duplicate acknowledgements that trigger a resend; 0 = off
  bool no_congestion = false;
  // Transmissions of one segment after which the link counts as dead.
  uint32_t dead_link = 20;
};

class Kcp {
 public:
  Kcp(uint32_t conv, const Settings& settings);

  uint32_t Conv() const { return conv_; }
  uint32_t Mss() const { return mss_; }

  // Queues bytes for sending (stream mode: joins the last unsent segment).
  void Send(std::span<const uint8_t> data);
  // Moves up to out.size() received bytes in order into out; 0 when none.
  size_t Recv(std::span<uint8_t> out);
  // Bytes ready for Recv.
  size_t Readable() const { return readable_; }

  // One received packet. False when it is not ours or malformed (the part
  // already taken stays taken). regular = false for packets rebuilt by FEC:
  // they carry no fresh round-trip sample.
  bool Input(std::span<const uint8_t> packet, uint32_t now, bool regular = true);
  // Runs the timers; due packets go to the output.
  void Update(uint32_t now);
  // Sends what is due at once (acknowledgements, new data) without waiting
  // for the interval. ack_only: only the pending acknowledgements.
  void Flush(uint32_t now, bool ack_only = false);
  // The time at which Update has something to do.
  uint32_t Check(uint32_t now) const;
  // Packets to send, each at most MTU bytes with `reserved` bytes of room
  // in front (zeroed).
  std::vector<std::vector<uint8_t>> TakeOutput();

  // Segments not yet acknowledged, queued or in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  bool HasPendingAcks() const { return !acklist_.empty(); }
  bool Dead() const { return dead_; }
  uint32_t SndWnd() const { return snd_wnd_; }

 private:
  struct Segment {
    SegmentHeader h;
    uint32_t resendts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    std::vector<uint8_t> data;
  };

  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void ParseData(Segment seg);
  void MoveToQueue();
  uint16_t WndUnused() const;
  void Emit(const SegmentHeader& h, std::span<const uint8_t> data);
  void EndPacket();
  void FlushAcks(uint32_t now);

  uint32_t conv_, mtu_, reserved_, mss_;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t snd_wnd_, rcv_wnd_, rmt_wnd_, cwnd_ = 0, probe_ = 0;
  uint32_t interval_, ts_flush_, nodelay_, updated_ = 0;
  uint32_t ts_probe_ = 0, probe_wait_ = 0, dead_link_, incr_ = 0;
  uint32_t fastresend_;
  bool nocwnd_;
  bool dead_ = false;
  size_t readable_ = 0;
  size_t rcv_queue_offset_ = 0;  // bytes of rcv_queue_.front() already read

  std::deque<Segment> snd_queue_, snd_buf_, rcv_queue_, rcv_buf_;
  std::vector<std::pair<uint32_t, uint32_t>> acklist_;  // sn, ts
  std::vector<uint8_t> packet_;
  std::vector<std::vector<uint8_t>> output_;
};

}  // namespace tarvok::lib::kcp
