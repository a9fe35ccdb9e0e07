// What a sent packet carried, kept until it is acknowledged or declared
// lost: enough to free acknowledged data and to send lost information again
// (RFC 9000 13.3), never the packet bytes themselves.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "lib/quic/congestion.h"
#include "lib/quic/stream_buffer.h"

namespace tarvok::lib::quic {

// Packet number spaces; 0-RTT and 1-RTT packets share kApplication.
enum class Space : uint8_t { kInitial, kHandshake, kApplication };
inline constexpr size_t kSpaces = 3;

struct SentStream {
  uint64_t id;
  SendChunk chunk;
};
struct SentCrypto {
  Space space;
  SendChunk chunk;
};
struct SentMaxData {};
struct SentMaxStreamData {
  uint64_t id;
};
struct SentMaxStreams {
  bool bidi;
};
struct SentResetStream {
  uint64_t id;
};
struct SentStopSending {
  uint64_t id;
};
struct SentNewConnectionID {
  uint64_t sequence;
};
struct SentRetireConnectionID {
  uint64_t sequence;
};
struct SentHandshakeDone {};
struct SentAck {
  uint64_t largest;
};
struct SentDataBlocked {};
struct SentNewToken {};

using SentFrame = std::variant<SentStream, SentCrypto, SentMaxData, SentMaxStreamData, SentMaxStreams,
                               SentResetStream, SentStopSending, SentNewConnectionID, SentRetireConnectionID,
                               SentHandshakeDone, SentAck, SentDataBlocked, SentNewToken>;

// The frames of one packet: most carry one or two (stream data and an
// ACK), held in place; more spill to the heap. A packet record is made for
// every packet sent, so this saves an allocation per packet.
class SentFrames {
 public:
  using value_type = SentFrame;
  void push_back(const SentFrame& f) {
    if (more_.empty() && n_ < kInline) {
      inline_[n_++] = f;
      return;
    }
    if (more_.empty()) more_.assign(inline_.begin(), inline_.begin() + n_);
    more_.push_back(f);
    ++n_;
  }
  void pop_back() {
    if (n_ == 0) return;
    --n_;
    if (!more_.empty()) more_.pop_back();
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const SentFrame* begin() const { return more_.empty() ? inline_.data() : more_.data(); }
  const SentFrame* end() const { return begin() + n_; }
  const SentFrame& back() const { return *(end() - 1); }

 private:
  static constexpr size_t kInline = 2;
  std::array<SentFrame, kInline> inline_{};
  size_t n_ = 0;
  std::vector<SentFrame> more_;  // all of them, once past kInline
};

struct SentPacket {
  uint64_t pn = 0;
  Time time = 0;
  size_t bytes = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  // A path MTU probe: its loss says nothing about congestion.
  bool mtu_probe = false;
  SentFrames frames;
};

}  // namespace tarvok::lib::quic
