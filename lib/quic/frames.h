// The frames of QUIC version 1 (RFC 9000 19) and DATAGRAM (RFC 9221):
// parsed from a decrypted payload without copying (views point into it) and
// written into a packet being built.
#pragma once

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "lib/quic/packet.h"

namespace tarvok::lib::quic {

// "quic: frame encoding error": a frame that does not parse or breaks a
// limit of its encoding. The connection closes with FRAME_ENCODING_ERROR.
const Error& ErrFrameEncoding();

namespace frame_type {
inline constexpr uint64_t kPadding = 0x00;
inline constexpr uint64_t kPing = 0x01;
inline constexpr uint64_t kAck = 0x02;
inline constexpr uint64_t kAckEcn = 0x03;
inline constexpr uint64_t kResetStream = 0x04;
inline constexpr uint64_t kStopSending = 0x05;
inline constexpr uint64_t kCrypto = 0x06;
inline constexpr uint64_t kNewToken = 0x07;
inline constexpr uint64_t kStream = 0x08;  // to 0x0f: OFF 0x04, LEN 0x02, FIN 0x01
inline constexpr uint64_t kMaxData = 0x10;
inline constexpr uint64_t kMaxStreamData = 0x11;
inline constexpr uint64_t kMaxStreamsBidi = 0x12;
inline constexpr uint64_t kMaxStreamsUni = 0x13;
inline constexpr uint64_t kDataBlocked = 0x14;
inline constexpr uint64_t kStreamDataBlocked = 0x15;
inline constexpr uint64_t kStreamsBlockedBidi = 0x16;
inline constexpr uint64_t kStreamsBlockedUni = 0x17;
inline constexpr uint64_t kNewConnectionID = 0x18;
inline constexpr uint64_t kRetireConnectionID = 0x19;
inline constexpr uint64_t kPathChallenge = 0x1a;
inline constexpr uint64_t kPathResponse = 0x1b;
inline constexpr uint64_t kConnectionClose = 0x1c;
inline constexpr uint64_t kApplicationClose = 0x1d;
inline constexpr uint64_t kHandshakeDone = 0x1e;
inline constexpr uint64_t kDatagram = 0x30;
inline constexpr uint64_t kDatagramWithLength = 0x31;
}  // namespace frame_type

// Stream counts and offsets are bounded by the encoding.
inline constexpr uint64_t kMaxStreamCount = uint64_t{1} << 60;

struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;
};

struct PaddingFrame {
  size_t length = 1;  // a run of padding bytes is one frame
};
struct PingFrame {};
struct AckFrame {
  uint64_t ack_delay = 0;  // raw, before the exponent
  // Largest first, disjoint, descending; never empty.
  std::vector<AckRange> ranges;
  bool ecn = false;
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
  uint64_t Largest() const { return ranges.front().largest; }
};
struct ResetStreamFrame {
  uint64_t stream_id = 0;
  uint64_t error_code = 0;
  uint64_t final_size = 0;
};
struct StopSendingFrame {
  uint64_t stream_id = 0;
  uint64_t error_code = 0;
};
struct CryptoFrame {
  uint64_t offset = 0;
  ByteView data;
};
struct NewTokenFrame {
  ByteView token;
};
struct StreamFrame {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  ByteView data;
  bool fin = false;
};
struct MaxDataFrame {
  uint64_t maximum = 0;
};
struct MaxStreamDataFrame {
  uint64_t stream_id = 0;
  uint64_t maximum = 0;
};
struct MaxStreamsFrame {
  bool bidi = true;
  uint64_t maximum = 0;
};
struct DataBlockedFrame {
  uint64_t limit = 0;
};
struct StreamDataBlockedFrame {
  uint64_t stream_id = 0;
  uint64_t limit = 0;
};
struct StreamsBlockedFrame {
  bool bidi = true;
  uint64_t limit = 0;
};
struct NewConnectionIDFrame {
  uint64_t sequence = 0;
  uint64_t retire_prior_to = 0;
  ConnectionID id;
  std::array<uint8_t, 16> reset_token{};
};
struct RetireConnectionIDFrame {
  uint64_t sequence = 0;
};
struct PathChallengeFrame {
  std::array<uint8_t, 8> data{};
};
struct PathResponseFrame {
  std::array<uint8_t, 8> data{};
};
struct ConnectionCloseFrame {
  bool application = false;  // 0x1d
  uint64_t error_code = 0;
  uint64_t frame_type = 0;  // transport close only
  std::string reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame {
  ByteView data;
};

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIDFrame,
                           RetireConnectionIDFrame, PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame,
                           HandshakeDoneFrame, DatagramFrame>;

// Parses the next frame; *type gets its type (also on failure, when read),
// for the error the connection sends. Fails with ErrFrameEncoding on
// truncation, an unknown type, or a value beyond its encoding's limits
// (offsets past 2^62-1, stream counts past 2^60, bad ACK ranges, IDs of 0
// or over 20 bytes, retire_prior_to above the sequence).
Result<Frame> ParseFrame(Reader& r, uint64_t* type);

// The frame's type byte(s) as it would be written.
uint64_t TypeOf(const Frame& f);
// Frames that make the peer acknowledge (all but ACK, PADDING and
// CONNECTION_CLOSE), RFC 9002 2.
bool AckEliciting(uint64_t type);
// Whether a frame type may appear in a packet of this type (RFC 9000
// 12.4, table 3); a violation is a PROTOCOL_VIOLATION.
bool FrameAllowedIn(uint64_t type, PacketType packet);

// Appends f. STREAM and DATAGRAM frames written by WriteFrame always carry
// their length; use WriteStreamFrame to leave it out for the last frame of
// a packet.
void WriteFrame(Bytes& out, const Frame& f);
void WriteStreamFrame(Bytes& out, uint64_t stream_id, uint64_t offset, ByteView data, bool fin,
                      bool with_length);
// Bytes a STREAM frame's header takes with its length field, before data.
size_t StreamFrameOverhead(uint64_t stream_id, uint64_t offset, size_t data_len);
// An ACK frame of ranges (largest first), ack_delay already scaled down by
// the exponent; ranges that would not fit max_bytes are left out, oldest
// first. Returns false if not even the first range fits.
bool WriteAckFrame(Bytes& out, std::span<const AckRange> ranges, uint64_t ack_delay, size_t max_bytes);

}  // namespace tarvok::lib::quic
