// WebSocket framing (RFC 6455 section 5) as pure functions and a decoder
// that is fed bytes: no sockets, no clock, no randomness (the caller brings
// the masking key). The carriers that ride on WebSocket put the frames on
// their connection; Beast parses the HTTP/1.1 upgrade around them.
//
//   uint8_t head[kMaxHeaderSize];
//   size_t n = PutHeader(head, Opcode::kBinary, true, payload.size(), key);
//   MaskInPlace(payload, key, 0);            // client side only
//
//   FrameDecoder d;
//   auto step = d.Next(bytes);                // consumed, and what came
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::common::websocket {

using lib::runtime::Result;

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close, ping, pong and the reserved control codes (bit 3 set).
constexpr bool IsControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

using MaskKey = std::array<uint8_t, 4>;

// 2 bytes, 2 more for 126..65535, 8 more above; 4 more when masked.
inline constexpr size_t kMaxHeaderSize = 14;
// The standard's limit on a control frame's payload.
inline constexpr size_t kMaxControlPayload = 125;

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseNoStatus = 1005;  // never sent: "no code in the frame"

size_t HeaderSize(uint64_t payload_size, bool masked);

// Writes the header of one frame into out, which holds at least
// HeaderSize(payload_size, mask.has_value()) bytes, and returns its size.
// A mask key marks the frame masked (a client's frames must be); the
// payload itself is masked with MaskInPlace.
size_t PutHeader(std::span<uint8_t> out, Opcode opcode, bool fin, uint64_t payload_size,
                 std::optional<MaskKey> mask);

// XORs data with key, data[0] being payload byte number offset (so a payload
// can be masked or unmasked in pieces). Masking twice restores the bytes.
void MaskInPlace(std::span<uint8_t> data, const MaskKey& key, uint64_t offset);

// One whole frame (header and payload) in a new buffer, masked when mask is
// given. For control frames the payload must not exceed kMaxControlPayload.
std::vector<uint8_t> EncodeFrame(Opcode opcode, bool fin, std::span<const uint8_t> payload,
                                 std::optional<MaskKey> mask);

// The payload of a close frame: the code big-endian, then the reason (cut so
// the payload stays within kMaxControlPayload).
std::vector<uint8_t> ClosePayload(uint16_t code, std::string_view reason = {});

struct CloseStatus {
  uint16_t code = kCloseNoStatus;  // kCloseNoStatus for an empty payload
  std::string reason;
};
// An empty payload is "no status"; a single byte fails with "websocket: bad
// close payload".
Result<CloseStatus> ParseClosePayload(std::span<const uint8_t> payload);

struct FrameHeader {
  uint8_t opcode = 0;  // as sent, unknown codes included
  bool fin = false;
  bool masked = false;
  MaskKey key{};
  uint64_t payload_size = 0;
};

// Reads frames from bytes as they arrive. Data frames (text, binary and
// continuation) come as their header and then their payload in pieces,
// unmasked in place in the bytes given; control frames come whole, their
// payload held by the decoder (at most 125 bytes, so a peer cannot make it
// reserve more). Frames the standard does not allow without an extension
// fail the decoder: the caller then fails the connection with
// kCloseProtocolError.
class FrameDecoder {
 public:
  enum class Kind {
    kNeedMore,    // every byte given was consumed; feed more
    kDataHeader,  // header(): a data frame begins
    kData,        // data(): a piece of the current data frame's payload
    kDataEnd,     // the current data frame's payload is complete
    kControl,     // header() and data(): a whole control frame
  };
  struct Step {
    Kind kind = Kind::kNeedMore;
    size_t consumed = 0;  // bytes of the input this step used
  };

  // Consumes from bytes until something happens. Errors (the decoder is
  // unusable afterwards): "websocket: control frame too long",
  // "websocket: fragmented control frame", "websocket: frame too long"
  // (a 64-bit length with its top bit set), "websocket: reserved bits set",
  // "websocket: reserved opcode N", "websocket: continuation frame without
  // a start", "websocket: new message inside a fragmented one".
  Result<Step> Next(std::span<uint8_t> bytes);

  const FrameHeader& header() const { return header_; }
  // kData: a view into the bytes given to Next; kControl: the decoder's
  // own copy. Valid until the next call.
  std::span<const uint8_t> data() const { return data_; }
  // Payload bytes of the current data frame still to come.
  uint64_t remaining() const { return remaining_; }

 private:
  enum class State { kHeader, kControlPayload, kPayload, kFailed };

  State state_ = State::kHeader;
  std::array<uint8_t, kMaxHeaderSize> head_{};
  size_t head_have_ = 0;
  FrameHeader header_;
  uint64_t remaining_ = 0;
  uint64_t offset_ = 0;  // payload bytes of the current frame already given
  std::array<uint8_t, kMaxControlPayload> control_{};
  size_t control_have_ = 0;
  std::span<const uint8_t> data_;
  bool fragmented_ = false;  // a text or binary message awaits its last frame
};

// The early data a client carries in its upgrade request (a header value or
// the path): URL-safe base64 without padding.
std::string EncodeEarlyData(std::span<const uint8_t> bytes);
// Reads early data in any base64 form (standard or URL-safe, padded or
// not); nothing when the text does not decode or decodes to nothing.
std::optional<std::string> DecodeEarlyData(std::string_view text);

}  // namespace tarvok::common::websocket
