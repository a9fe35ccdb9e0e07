// UDP over a stream: the framing that carries one UDP flow inside a stream
// connection to a proxy server, in its two versions. An adapter opens the
// stream to the marker destination of the version it speaks (port 0) through
// its own protocol; the server recognises the marker and relays the framed
// datagrams.
//
// The codec here is pure (bytes in, bytes out); conn.h lays it over a stream.
//
// Layouts:
//   request (version 2 only, once, client to server):
//     connect flag (0 or 1), destination as a SOCKS address
//   packet, per-packet-address mode (version 1, and version 2 with flag 0):
//     family (0 IPv4, 1 IPv6, 2 domain), address (4, 16, or length + name),
//     port (2, big-endian), payload length (2, big-endian), payload
//   packet, connect mode (version 2 with flag 1):
//     payload length (2, big-endian), payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/mux/markers.h"
#include "lib/runtime/error.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::uot {

using lib::runtime::Error;
using lib::runtime::Result;

inline constexpr uint8_t kVersion1 = 1;
inline constexpr uint8_t kVersion2 = 2;

// The marker destinations deployed servers recognise; every marker of the
// engine lives in lib/mux/markers.h.
inline constexpr std::string_view kMagicAddressV1 = lib::mux::kUotV1Destination;
inline constexpr std::string_view kMagicAddressV2 = lib::mux::kUotV2Destination;
// The marker of version (1 or 2); version 2 for any other value.
std::string_view MagicAddress(uint8_t version);
// The version whose marker host is, or 0 when host is no marker.
uint8_t VersionOfMagicAddress(std::string_view host);

inline constexpr uint8_t kFamilyIPv4 = 0;
inline constexpr uint8_t kFamilyIPv6 = 1;
inline constexpr uint8_t kFamilyDomain = 2;

// The largest payload one packet can carry (the length field is 16 bits).
inline constexpr size_t kMaxPayload = 65535;

struct Request {
  bool connect = false;      // connect mode: packets carry no address
  socks5::Addr destination;  // the flow's destination
};

// 0 or 1, then the SOCKS address. "address is invalid" without destination.
Result<std::vector<uint8_t>> EncodeRequest(const Request& request);

// What a decoder reports when it needs more bytes than it was given: the
// smallest total it must see before it can say more.
struct NeedMore {
  size_t total = 0;
};

// A request at the front of bytes (its destination owned), with the count of
// bytes it took; NeedMore when the bytes end early. "UoT request: bad connect
// flag" or "UoT request: bad address" for a malformed request.
struct DecodedRequest {
  Request request;
  size_t consumed = 0;
};
Result<std::variant<DecodedRequest, NeedMore>> DecodeRequest(std::span<const uint8_t> bytes);

// Appends the header of one per-packet-address packet (family, address,
// port, length) for payload_size bytes to out. "address is invalid" for an
// empty or malformed destination, "UoT write: payload too large" above
// kMaxPayload; out is unchanged on failure.
lib::runtime::Status AppendPacketHeader(std::vector<uint8_t>& out, const socks5::Addr& destination,
                                        size_t payload_size);
// Appends the connect-mode header (the length only).
lib::runtime::Status AppendConnectPacketHeader(std::vector<uint8_t>& out, size_t payload_size);

// The header at the front of bytes: the source (as an owned SOCKS address;
// empty in connect mode), the payload length and the header's own size.
struct PacketHeader {
  socks5::Addr source;
  size_t payload_size = 0;
  size_t header_size = 0;
};
// NeedMore when the bytes end inside the header; "UoT read: bad address
// family" for an unknown family byte.
Result<std::variant<PacketHeader, NeedMore>> DecodePacketHeader(std::span<const uint8_t> bytes);
Result<std::variant<PacketHeader, NeedMore>> DecodeConnectPacketHeader(
    std::span<const uint8_t> bytes);

}  // namespace tarvok::transport::uot
