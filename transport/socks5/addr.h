// The SOCKS address: the one wire form in which the engine carries a
// destination (IPv4, IPv6 or domain name, with a big-endian port in the last
// two bytes). Codec functions here are pure: bytes in, bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/address.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::socks5 {

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

// The longest address (1 + 1 + 255 + 2 bytes): the buffer size that the
// reading operations require.
inline constexpr size_t kMaxAddrLen = 259;

// Either a view into storage the caller keeps alive (results of SplitAddr,
// ReadAddr, DecodeUDPPacket) or owned bytes (ParseAddr, ReadOwnedAddr, Clone()).
// Copying a view copies the view, not the bytes; Clone() detaches it.
// An empty Addr means "no address".
class Addr {
 public:
  Addr() = default;
  static Addr View(std::span<const uint8_t> bytes) { return Addr(bytes); }
  static Addr Own(std::vector<uint8_t> bytes);

  Addr(const Addr& other);
  Addr& operator=(const Addr& other);
  Addr(Addr&& other) noexcept;
  Addr& operator=(Addr&& other) noexcept;

  bool Empty() const { return view_.empty(); }
  explicit operator bool() const { return !view_.empty(); }
  std::span<const uint8_t> Bytes() const { return view_; }
  size_t size() const { return view_.size(); }
  const uint8_t* data() const { return view_.data(); }

  // An owning copy, safe to keep after the viewed storage is reused.
  Addr Clone() const;

  // host:port; IPv6 hosts (any host text holding a colon) in brackets; an
  // IPv4-mapped IPv6 address prints as dotted IPv4. An unknown type byte gives
  // ":" as does an empty or malformed value.
  std::string String() const;

  // The IP and port of a type 1 or type 4 address as a UDP endpoint; an
  // invalid AddrPort for a domain or malformed address.
  lib::netip::AddrPort UDPAddr() const;

  friend bool operator==(const Addr& a, const Addr& b);

 private:
  explicit Addr(std::span<const uint8_t> view) : view_(view) {}
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> view_;
};

// The SOCKS reply codes the codec produces as errors ("SOCKS error: 7" and
// "SOCKS error: 8"); each is one shared value, testable with Is.
const Error& ErrCommandNotSupported();
const Error& ErrAddressNotSupported();

// The address at the front of bytes (a view sharing their storage), or an
// empty Addr when bytes do not start with a complete address.
Addr SplitAddr(std::span<const uint8_t> bytes);

// Total length of the address whose first bytes are prefix: 0 when the type
// byte is unknown, or when a domain's length byte is not there yet (then
// prefix.size() < 2). Callers use it to know how much more to read.
size_t AddrLen(std::span<const uint8_t> prefix);

// host:port text to an address. IP hosts (IPv4 or IPv4-mapped IPv6 -> type 1,
// other IPv6 -> type 4; a bracketed host loses its brackets); any other host
// of at most 255 bytes is a domain (empty allowed). Empty on bad text, a port
// outside 0..65535 or a longer host.
Addr ParseAddr(std::string_view text);

// Builds an address from raw IP bytes (4 or 16) and a port. A 16-byte
// IPv4-mapped address folds to type 1 only when fold_mapped is set.
Addr AddrFromIP(std::span<const uint8_t> ip, uint16_t port, bool fold_mapped);

// IPv4 gives type 1; every IPv6 address, IPv4-mapped included, type 4.
Addr AddrFromStdAddrPort(const lib::netip::AddrPort& ap);

// An endpoint's address: IP endpoints are encoded directly (IPv4 and
// IPv4-mapped as type 1, the zone dropped); any other address goes through
// ParseAddr of its text. Empty for no address.
Addr ParseAddrToSocksAddr(const common::net::Address& addr);

// The RFC 1928 UDP datagram header: 0, 0, fragment, address, payload.
struct UDPPacket {
  Addr addr;                       // a view into the datagram
  std::span<const uint8_t> payload;  // a view into the datagram
};
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload);

}  // namespace tarvok::transport::socks5
