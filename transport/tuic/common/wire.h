// The TUIC command codec, versions 4 and 5, without I/O.
//
// Every command starts with VER and TYPE. Integers are big-endian.
//   Authenticate  v4: TKN[32]                 v5: UUID[16] TOKEN[32]
//   Connect       Address
//   Packet        v4: ASSOC_ID[4] LEN[2] Address DATA
//                 v5: ASSOC_ID[2] PKT_ID[2] FRAG_TOTAL FRAG_ID SIZE[2] Address DATA
//   Dissociate    ASSOC_ID (4 bytes in v4, 2 in v5)
//   Heartbeat     nothing
//   Response      REP (v4 only; 0xFF failed, anything else success)
// Address: TYPE (0 name with a length byte, 1 IPv4, 2 IPv6, other types
// carry no bytes) then PORT[2]; in v5 the type 0xFF ("none") is the single
// byte and carries no port.
//
// Writers append to a byte vector; CommandLength tells a reader how many
// bytes the command at the front of a prefix takes, and the Read functions
// decode one whole command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::tuic::common {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;

enum CommandType : uint8_t {
  kAuthenticate = 0,
  kConnect = 1,
  kPacket = 2,
  kDissociate = 3,
  kHeartbeat = 4,
  kResponse = 0xFF,  // version 4 only
};
// "Authenticate" ... "Heartbeat", "Response" (version 4), else
// "UnknowCommand: 0x.." in hexadecimal.
std::string CommandTypeString(uint8_t type, uint8_t version);

enum AddressType : uint8_t {
  kAddrDomain = 0,
  kAddrIPv4 = 1,
  kAddrIPv6 = 2,
  kAddrNone = 0xFF,  // version 5: no address and no port
};

// How UDP travels: one unidirectional stream per packet, or datagrams.
enum class UdpRelayMode : uint8_t { kQuic = 0, kNative = 1 };

struct Address {
  uint8_t type = kAddrDomain;
  Bytes addr;  // a name keeps its length byte in front
  uint16_t port = 0;

  size_t BytesLen(uint8_t version) const;
  void AppendTo(uint8_t version, Bytes& out) const;
  // "192.0.2.1:443", "[2001:db8::1]:443", "name:80", "[::1]:53".
  std::string String() const;
  // The SOCKS form: type 3, 1, 4 (0 for another type), ADDR, PORT.
  Bytes SocksAddr() const;
  // The ADDR bytes as an IP address with the port (types 1 and 2).
  lib::netip::AddrPort UDPAddr() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// A destination host and port: type 0 for a name (also for no name and no
// valid IP: the empty name), 1 for IPv4, 2 for IPv6 (a mapped address
// stays type 2). A name longer than 255 bytes fails.
Result<Address> NewAddress(std::string_view host, const lib::netip::Addr& ip, uint16_t port);
// An IPv4-mapped address becomes type 1.
Address NewAddressAddrPort(const lib::netip::AddrPort& ap);
// An IP address as NewAddressAddrPort, a domain as a name; an address of
// another kind is parsed from its text ("host:port").
Result<Address> NewAddressNetAddr(const tarvok::common::net::Address& a);

struct Authenticate {
  std::array<uint8_t, 16> uuid{};  // version 5
  std::array<uint8_t, 32> token{};
};

struct Packet {
  uint32_t assoc_id = 0;  // 16 bits in version 5
  uint16_t pkt_id = 0;    // version 5
  uint8_t frag_total = 1;
  uint8_t frag_id = 0;
  Address addr;
  Bytes data;

  // The encoded length: 8 (v4) or 10 (v5) + address + data.
  size_t BytesLen(uint8_t version) const;
};

struct Response {
  uint8_t rep = 0;
  bool IsFailed() const { return rep == 0xFF; }
};

// The encoded length of a Packet with an IPv6 address and no data.
inline constexpr size_t kPacketHeaderLenV4 = 27;
inline constexpr size_t kPacketHeaderLenV5 = 29;
size_t PacketHeaderLen(uint8_t version);
// The largest version 5 fragment payload in a 1197-byte datagram.
inline constexpr size_t kMaxFragmentLenV5 = 1197 - kPacketHeaderLenV5;
// The payload limit of the 16-bit length fields.
inline constexpr size_t kMaxPayload = 65535;

// Writers. The data of a Packet longer than 65535 bytes, or an Address
// whose name length byte disagrees with its bytes, fails.
void AppendAuthenticate(uint8_t version, const Authenticate& a, Bytes& out);
void AppendConnect(uint8_t version, const Address& a, Bytes& out);
Status AppendPacket(uint8_t version, const Packet& p, Bytes& out);
void AppendDissociate(uint8_t version, uint32_t assoc_id, Bytes& out);
void AppendHeartbeat(uint8_t version, Bytes& out);
void AppendResponse(const Response& r, Bytes& out);

// How many bytes the command at the front of prefix takes: `complete` with
// its total, or the total that must be seen before more can be said. A
// type without a body (Heartbeat, unknown types) takes the head alone.
struct Length {
  bool complete = false;
  size_t total = 0;
};
Length CommandLength(uint8_t version, ByteView prefix);

// Readers of one whole command (head included), each checking TYPE first:
// "error command type: <text of the type>". A command cut short fails with
// ErrUnexpectedEOF(); `used`, when given, receives the encoded length.
Result<Authenticate> ReadAuthenticate(uint8_t version, ByteView b);
Result<Address> ReadConnect(uint8_t version, ByteView b, size_t* used = nullptr);
Result<Packet> ReadPacket(uint8_t version, ByteView b, size_t* used = nullptr);
Result<uint32_t> ReadDissociate(uint8_t version, ByteView b);
Result<Response> ReadResponse(ByteView b);

// The version 4 token: BLAKE3 of the token text.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace tarvok::transport::tuic::common
