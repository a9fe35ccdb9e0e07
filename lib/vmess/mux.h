// VMess multiplexing (the "v1.mux.cool" stream of a VMess request with the
// mux command): many TCP and UDP sessions over one VMess stream, with the
// XUDP form of UDP sessions in which every datagram names its own address.
//
// A frame is
//   metadata length (2) | metadata | [data length (2) | data]
// and the metadata is
//   session id (2) | status (1) | option (1) | [network (1) | port (2) |
//   address type (1) | address] | [global id (8)]
// all big-endian. Data follow when option has kOptionData. A New frame
// always carries the network and target; a Keep frame carries them only in
// XUDP, where they name each datagram's own address (towards the server:
// its destination; towards the client: its source). The 8-byte global id
// after a UDP New frame's address marks the session as XUDP. Address types
// are 1 IPv4, 2 domain (length byte, name), 3 IPv6; the port comes before
// the address.
//
// Two layers, both sans-I/O:
//  - the frame codec (EncodeFrame, DecodeFrame) and the XUDP helpers a
//    client needs to carry one UDP flow (EncodeXudpPacket, XudpReader);
//  - NewSession: a lib::mux::Session for the shared pump
//    (transport/mux/pump.h) that presents each session as a byte stream.
//    Its streams begin with a StreamHead (the accepted side reads it, the
//    opening side writes it), and UDP streams then carry each datagram as a
//    PacketRecord. So the pump and its stream objects serve Mux.Cool
//    unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/mux/codec.h"
#include "lib/mux/session/protocol.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::vmess::mux {

using lib::mux::session::SocksAddr;
using lib::runtime::Result;
using lib::runtime::Status;

enum class FrameStatus : uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
inline constexpr uint8_t kOptionData = 0x01;
inline constexpr uint8_t kOptionError = 0x02;
enum class Network : uint8_t { kTCP = 1, kUDP = 2 };

// Metadata longer than this is refused, as deployed peers refuse it.
inline constexpr size_t kMaxMetadataLength = 512;
// Stream data we send per frame, the chunk size deployed peers use.
inline constexpr size_t kMaxStreamChunk = 8 * 1024;

using GlobalID = std::array<uint8_t, 8>;

struct FrameMeta {
  uint16_t session_id = 0;
  FrameStatus status = FrameStatus::kNew;
  uint8_t option = 0;
  // Set on New frames and on XUDP Keep frames; target is then valid.
  std::optional<Network> network;
  SocksAddr target;
  std::optional<GlobalID> global_id;  // UDP New frames of XUDP
  friend bool operator==(const FrameMeta&, const FrameMeta&) = default;
};

struct Frame {
  FrameMeta meta;
  std::vector<uint8_t> data;  // empty without kOptionData
};

template <typename T>
struct Decoded {
  T value;
  size_t consumed = 0;
};
// Nothing while more bytes are needed; the value and its length once
// complete; an error when the bytes cannot be valid.
template <typename T>
using DecodeResult = Result<std::optional<Decoded<T>>>;

// data is sent (and kOptionData set) when it is not empty or when option
// already has kOptionData. Fails for a domain over 255 bytes, data over
// 65535 bytes or a metadata without a network on a New frame.
Result<std::vector<uint8_t>> EncodeFrame(const FrameMeta& meta, std::span<const uint8_t> data = {});
// The same frame appended to out, which is left as it was on failure.
Status AppendFrame(std::vector<uint8_t>& out, const FrameMeta& meta,
                   std::span<const uint8_t> data = {});
// One whole frame at the front of bytes. Errors: "mux: metadata length <n>
// out of range", "mux: unknown frame status <n>", "mux: unknown network
// <n>", "mux: unknown address type <n>", "mux: empty domain", "mux:
// truncated metadata".
DecodeResult<Frame> DecodeFrame(std::span<const uint8_t> bytes);

// --- XUDP for a client that carries one UDP flow on a VMess mux stream ---

// The frame of one datagram towards the server: the first one opens the
// session (New with the global id), later ones are Keep frames; all name
// their destination. Session id 0, as the deployed clients use.
Result<std::vector<uint8_t>> EncodeXudpPacket(bool first, const GlobalID& global_id,
                                              const SocksAddr& destination,
                                              std::span<const uint8_t> payload);

struct XudpPacket {
  SocksAddr source;  // the server's reply address; the flow's first
                     // destination when the frame names none
  std::vector<uint8_t> payload;
};

// Reads the server's frames of one XUDP flow. Feed what arrives, then take
// packets until Next gives nothing.
class XudpReader {
 public:
  explicit XudpReader(SocksAddr first_destination) : first_(std::move(first_destination)) {}
  void Feed(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // The next datagram; nothing while a frame is incomplete or after frames
  // without data. Fails with ErrEOF() at the server's End (a frame with the
  // error option: "mux: remote closed") and on any malformed frame; the
  // reader is dead after a failure.
  Result<std::optional<XudpPacket>> Next();
  // Bytes held for an incomplete frame.
  size_t Buffered() const { return buf_.size() - head_; }

 private:
  SocksAddr first_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  Status dead_;
};

// --- the stream view of NewSession ---

enum class StreamKind : uint8_t { kTCP = 1, kUDP = 2, kXUDP = 3 };
struct StreamHead {
  StreamKind kind = StreamKind::kTCP;
  GlobalID global_id{};  // kXUDP only
  SocksAddr target;
  friend bool operator==(const StreamHead&, const StreamHead&) = default;
};
// kind (1) | global id (8, kXUDP only) | SOCKS address.
Result<std::vector<uint8_t>> EncodeStreamHead(const StreamHead& head);
DecodeResult<StreamHead> DecodeStreamHead(std::span<const uint8_t> bytes);

// One datagram of a UDP stream: SOCKS address | length (2) | payload. On a
// plain UDP session the address is the session's target when read and is
// not sent when written.
struct PacketRecord {
  SocksAddr addr;
  std::vector<uint8_t> payload;
};
Result<std::vector<uint8_t>> EncodePacketRecord(const SocksAddr& addr,
                                                std::span<const uint8_t> payload);
DecodeResult<PacketRecord> DecodePacketRecord(std::span<const uint8_t> bytes);

struct SessionConfig {
  // A client opens sessions (ids from 1) and writes their heads; a server
  // accepts them and answers with Keep frames.
  bool client = false;
  // Bytes all streams together may hold unread before input pauses (the
  // protocol has no windows: the underlying connection pushes back).
  size_t max_receive_buffer = 4 * 1024 * 1024;
  // Queued output beyond which Write takes nothing more.
  size_t max_output = 256 * 1024;
  // Sessions the peer opened that may wait to be accepted.
  size_t accept_backlog = 256;
  // Sessions open at once (both sides' together); a New beyond it is
  // answered with an End carrying the error option.
  size_t max_sessions = 1024;
};

// Protocol violations that kill the session: a malformed frame. A Keep for
// a session that does not exist is answered with an End and its data
// dropped, as the deployed peers do; a New for an id in use replaces the
// old session, which fails as reset.
std::unique_ptr<lib::mux::Session> NewSession(const SessionConfig& config);

}  // namespace tarvok::lib::vmess::mux
