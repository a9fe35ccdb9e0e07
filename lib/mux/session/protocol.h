// The session layer every multiplexing protocol shares here, above the frame
// codecs: the preamble that opens an underlying connection (version, which
// frame protocol follows, whether it is padded), the request that opens each
// stream (network and destination as a SOCKS address), the server's status
// reply, the padding of the first frames of each direction, and the rate
// exchange of fixed-rate sending.
//
// All functions are pure. Decoders take what has arrived so far and return
// nothing while more is needed, the value and the bytes it used once it is
// complete, or an error when the bytes cannot be valid; every length read
// from the peer is bounded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::lib::mux::session {

template <typename T>
struct Decoded {
  T value;
  size_t consumed = 0;
};
template <typename T>
using DecodeResult = Result<std::optional<Decoded<T>>>;

// The frame protocols, numbered as on the wire.
enum class Protocol : uint8_t { kH2Mux = 0, kSmux = 1, kYamux = 2 };
// "h2mux", "smux", "yamux"; the empty text is h2mux. Anything else fails
// with "unknown protocol: <text>".
Result<Protocol> ParseProtocol(std::string_view text);
std::string_view ProtocolName(Protocol p);

inline constexpr uint8_t kVersion0 = 0;
inline constexpr uint8_t kVersion1 = 1;  // adds the padding flag

struct Preamble {
  uint8_t version = kVersion0;
  Protocol protocol = Protocol::kH2Mux;
  bool padding = false;  // version 1 only
};
// Version 1 with padding carries padding_len zero bytes after a 16-bit
// length; otherwise padding_len is not used.
std::vector<uint8_t> EncodePreamble(const Preamble& p, uint16_t padding_len);
// Errors: "unsupported version: <n>", "unsupported protocol: <n>".
DecodeResult<Preamble> DecodePreamble(std::span<const uint8_t> bytes);

// A destination in SOCKS form: type 1 (IPv4), 3 (domain) or 4 (IPv6).
struct SocksAddr {
  static constexpr uint8_t kIPv4 = 1;
  static constexpr uint8_t kDomain = 3;
  static constexpr uint8_t kIPv6 = 4;

  uint8_t type = kDomain;
  std::string host;              // type 3
  std::array<uint8_t, 16> ip{};  // type 1: the first 4 bytes
  uint16_t port = 0;

  static SocksAddr Domain(std::string host, uint16_t port);
  friend bool operator==(const SocksAddr&, const SocksAddr&) = default;
};
// Fails for a domain longer than 255 bytes or an unknown type.
Status EncodeSocksAddr(const SocksAddr& a, std::vector<uint8_t>& out);
// Errors: "unknown address type <n>".
DecodeResult<SocksAddr> DecodeSocksAddr(std::span<const uint8_t> bytes);

inline constexpr uint16_t kFlagUDP = 1;
inline constexpr uint16_t kFlagAddr = 2;  // UDP: every datagram carries its address

struct StreamRequest {
  bool udp = false;
  bool packet_addr = false;
  SocksAddr destination;
};
Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r);
DecodeResult<StreamRequest> DecodeStreamRequest(std::span<const uint8_t> bytes);

inline constexpr uint8_t kStatusSuccess = 0;
inline constexpr uint8_t kStatusError = 1;
// Error texts longer than this are cut when sent and refused when read.
inline constexpr size_t kMaxMessage = 4096;

struct StreamResponse {
  bool ok = true;
  std::string message;  // when not ok
};
std::vector<uint8_t> EncodeStreamResponse(const StreamResponse& r);
// Errors: "unknown status <n>", "message too long".
DecodeResult<StreamResponse> DecodeStreamResponse(std::span<const uint8_t> bytes);

// The rate exchange: the client sends the rate it can receive (bytes per
// second, 64 bits big-endian); the server answers ok and its own receive
// rate, or not ok and a reason.
std::vector<uint8_t> EncodeBrutalRequest(uint64_t receive_bps);
DecodeResult<uint64_t> DecodeBrutalRequest(std::span<const uint8_t> bytes);
struct BrutalResponse {
  bool ok = false;
  uint64_t receive_bps = 0;
  std::string message;
};
std::vector<uint8_t> EncodeBrutalResponse(const BrutalResponse& r);
DecodeResult<BrutalResponse> DecodeBrutalResponse(std::span<const uint8_t> bytes);

// Padding: the first kPaddedFrames writes in each direction go out as
// [16-bit data length][16-bit padding length][data][padding], later ones as
// they are.
inline constexpr int kPaddedFrames = 16;

// A padding length for a frame or a preamble: 256 to 767, uniformly.
uint16_t RandomPaddingLength();

class PaddingWriter {
 public:
  using LengthSource = std::function<uint16_t()>;
  explicit PaddingWriter(LengthSource lengths = RandomPaddingLength)
      : lengths_(std::move(lengths)) {}
  // Appends the wire form of one write to out (split into frames of at most
  // 65535 bytes while padding lasts).
  void Write(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  bool Padding() const { return frames_ < kPaddedFrames; }

 private:
  LengthSource lengths_;
  int frames_ = 0;
};

class PaddingReader {
 public:
  // Appends the data carried by in to out; keeps partial frames for the
  // next call. Never fails: every length is 16 bits.
  void Read(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  bool Padding() const { return frames_ < kPaddedFrames; }

 private:
  int frames_ = 0;
  std::array<uint8_t, 4> header_{};
  size_t header_len_ = 0;
  size_t data_left_ = 0;     // of the current frame
  size_t padding_left_ = 0;  // of the current frame
  bool in_frame_ = false;
};

}  // namespace tarvok::lib::mux::session
