// What a sent packet carried, kept until it is acknowledged or declared
// lost: enough to free acknowledged data and to send lost information again
// (RFC 9000 13.3), never the packet bytes themselves.
#pragma once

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

struct SentPacket {
  uint64_t pn = 0;
  Time time = 0;
  size_t bytes = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  // A path MTU probe: its loss says nothing about congestion.
  bool mtu_probe = false;
  std::vector<SentFrame> frames;
};

}  // namespace tarvok::lib::quic
