// The Hysteria2 wire format, sans-I/O.
//
//   authentication   HTTP/3 POST /auth, :authority "hysteria", headers
//                    hysteria-auth, hysteria-cc-rx, hysteria-padding;
//                    status 233 with hysteria-udp, hysteria-cc-rx
//                    (decimal bytes per second, or "auto")
//   TCP request      varint 0x401 | varint len | "host:port" | varint len | padding
//   TCP response     u8 status (0 ok) | varint len | message | varint len | padding
//   UDP message      session u32 | packet u16 | frag id u8 | frag count u8 |
//                    varint len | "host:port" | payload    (one QUIC datagram)
//
// Varints are QUIC's (RFC 9000 section 16). Lengths a peer sends are capped
// (kMaxAddressLen, kMaxMessageLen, kMaxPaddingLen) before anything is
// allocated for them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/http3/session.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::hysteria2 {

using Bytes = std::vector<uint8_t>;
using lib::runtime::Result;

inline constexpr uint64_t kTCPRequestID = 0x401;
inline constexpr int kStatusAuthOK = 233;
inline constexpr size_t kMaxAddressLen = 2048;
inline constexpr size_t kMaxMessageLen = 2048;
inline constexpr size_t kMaxPaddingLen = 4096;

void AppendVarint(Bytes& out, uint64_t v);
// The value and its length, or none when b is cut short.
std::optional<std::pair<uint64_t, size_t>> ReadVarint(std::span<const uint8_t> b);

// Random printable padding of lo to hi-1 characters.
std::string Padding(size_t lo, size_t hi);

Bytes EncodeTCPRequest(std::string_view addr, std::string_view padding);
Bytes EncodeTCPResponse(bool ok, std::string_view message, std::string_view padding);

// Parsing a message at the front of a growing buffer: kNeedMore until it is
// all there; kBad for a wrong type or a length beyond its cap.
enum class Parse { kNeedMore, kDone, kBad };
struct TCPRequest {
  std::string addr;
  size_t size = 0;  // bytes the request took
};
Parse ParseTCPRequest(std::span<const uint8_t> b, TCPRequest* out);
struct TCPResponse {
  bool ok = false;  // any status but 0 is an error
  std::string message;
  size_t size = 0;
};
Parse ParseTCPResponse(std::span<const uint8_t> b, TCPResponse* out);

struct UDPMessage {
  uint32_t session = 0;
  uint16_t packet = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::string addr;
  Bytes data;

  size_t HeaderSize() const;
  Bytes Pack() const;
  // Fails for a cut header, a fragment count of 0, a fragment id not below
  // the count or an address beyond its cap.
  static Result<UDPMessage> Unpack(std::span<const uint8_t> b);
};

// The message itself when it packs into max_size bytes, else fragments
// that do; fails (nothing to send) when the header alone does not fit or
// more than 255 fragments would be needed.
Result<std::vector<UDPMessage>> Fragment(const UDPMessage& m, size_t max_size);

// Reassembles one session's packets: one packet at a time, a new packet id
// drops the partial one, repeats and mismatched counts are dropped.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t packet_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  size_t count_ = 0;
};

// The authentication exchange.
lib::http3::Headers AuthRequest(std::string_view auth, uint64_t rx);
struct AuthRequestInfo {
  std::string auth;
  uint64_t rx = 0;
};
// None unless the request is POST /auth to "hysteria".
std::optional<AuthRequestInfo> ParseAuthRequest(const lib::http3::Headers& h);
// rx none: "auto" (the client picks its own controller).
lib::http3::Headers AuthResponse(bool udp, std::optional<uint64_t> rx);
struct AuthResult {
  bool ok = false;
  bool udp = false;
  std::optional<uint64_t> rx;  // none for "auto"
};
AuthResult ParseAuthResponse(const lib::http3::Headers& h);

}  // namespace tarvok::transport::hysteria2
