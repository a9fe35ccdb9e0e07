// IP addresses, address-port pairs and prefixes as small value types.
//
// An Addr is invalid (the default), IPv4, or IPv6 with an optional zone.
// IPv4 and IPv4-mapped IPv6 (::ffff:a.b.c.d) are different addresses: they
// compare unequal and print differently; Unmap() turns the second into the
// first. The classification predicates (IsLoopback, IsPrivate, ...) look
// through the mapping, so ::ffff:127.0.0.1 is a loopback address.
//
// Text forms: IPv4 dotted decimal; IPv6 in the canonical form of RFC 5952
// (lower-case hex, no leading zeros, the longest run of two or more zero
// groups shortened to "::", the first such run on a tie), IPv4-mapped
// addresses as "::ffff:1.2.3.4", and a zone as "%zone".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::lib::netip {

class Prefix;

class Addr {
 public:
  // The invalid address: IsValid() is false, String() is "invalid IP".
  Addr() = default;

  static Addr From4(std::array<uint8_t, 4> bytes);
  // Keeps an IPv4-mapped address in its IPv6 form; call Unmap() for IPv4.
  static Addr From16(std::array<uint8_t, 16> bytes);
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives nullopt.
  static std::optional<Addr> FromSlice(std::span<const uint8_t> bytes);

  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified();
  static Addr IPv6Loopback();

  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::k4; }
  bool Is6() const { return family_ == Family::k6; }
  // An IPv6 address in ::ffff:0:0/96.
  bool Is4In6() const;
  // The IPv4 address an IPv4-mapped address carries (its zone dropped); any
  // other address unchanged.
  Addr Unmap() const;

  // "" when there is none; IPv4 and invalid addresses never have one.
  std::string_view Zone() const { return zone_ ? std::string_view(*zone_) : std::string_view(); }
  // The same IPv6 address with the given zone ("" removes it). IPv4 and
  // invalid addresses are returned unchanged.
  Addr WithZone(std::string_view zone) const;

  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  int BitLen() const;

  bool IsLoopback() const;               // 127.0.0.0/8, ::1
  bool IsMulticast() const;              // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalMulticast() const;     // 224.0.0.0/24, ff02::/16
  bool IsInterfaceLocalMulticast() const;  // ff01::/16
  bool IsLinkLocalUnicast() const;       // 169.254.0.0/16, fe80::/10
  bool IsPrivate() const;                // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsUnspecified() const;            // 0.0.0.0 and :: only
  // Not unspecified, broadcast, loopback, multicast or link-local unicast.
  // Private and unique-local addresses count as global unicast.
  bool IsGlobalUnicast() const;

  // The 4 bytes of an IPv4 or IPv4-mapped address. Calling it on any other
  // address is a bug and throws std::logic_error.
  std::array<uint8_t, 4> As4() const;
  // The 16 bytes; IPv4 comes out IPv4-mapped. The invalid address gives zeros.
  std::array<uint8_t, 16> As16() const;

  // The next and previous address of the same family (zone kept); the invalid
  // address past either end of the family's range.
  Addr Next() const;
  Addr Prev() const;

  // The prefix of the given length holding this address, its host bits
  // cleared and its zone dropped. The invalid address gives the invalid
  // Prefix; a length below 0 or above BitLen() is an error.
  Result<Prefix> ToPrefix(int bits) const;

  std::string String() const;

  // Invalid < IPv4 < IPv6; then by address bits; then by zone text.
  int Compare(const Addr& other) const;
  friend bool operator==(const Addr& a, const Addr& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    return a.Compare(b) <=> 0;
  }

  size_t Hash() const;

 private:
  enum class Family : uint8_t { kInvalid, k4, k6 };
  Addr(uint64_t hi, uint64_t lo, Family family) : hi_(hi), lo_(lo), family_(family) {}
  friend class Prefix;

  // The address as a 128-bit big-endian number; IPv4 is kept IPv4-mapped so
  // that prefix arithmetic is the same for both families.
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  // Shared so that copying an address never copies text; null means no zone.
  std::shared_ptr<const std::string> zone_;
  Family family_ = Family::kInvalid;
};

// Parses "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0". IPv4
// fields are decimal without leading zeros. Errors quote the input and say
// what is wrong: `ParseAddr("1.2.3"): IPv4 address too short`.
Result<Addr> ParseAddr(std::string_view text);
// For constants known to be good: a bad text is a bug and throws
// std::invalid_argument.
Addr MustParseAddr(std::string_view text);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(netip::Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const netip::Addr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80", "[::1%eth0]:80"; "invalid AddrPort" for an invalid address.
  std::string String() const;

  int Compare(const AddrPort& other) const;
  friend bool operator==(const AddrPort& a, const AddrPort& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    return a.Compare(b) <=> 0;
  }
  size_t Hash() const;

 private:
  netip::Addr addr_;
  uint16_t port_ = 0;
};

// Parses "1.2.3.4:80" and "[2001:db8::1%eth0]:443". An IPv6 address must be
// in brackets and an IPv4 address must not; the port is decimal, 0..65535.
Result<AddrPort> ParseAddrPort(std::string_view text);
AddrPort MustParseAddrPort(std::string_view text);

class Prefix {
 public:
  // The invalid prefix: IsValid() is false, Bits() is -1.
  Prefix() = default;
  // The address's zone is dropped and its host bits are kept (see Masked).
  // A length below 0 or above addr.BitLen() gives an invalid prefix.
  Prefix(netip::Addr addr, int bits);

  const netip::Addr& Addr() const { return addr_; }
  // -1 for an invalid prefix.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

  // The same prefix with its host bits cleared; the invalid prefix unchanged.
  Prefix Masked() const;
  // False for an invalid prefix, an address of the other family (IPv4-mapped
  // IPv6 addresses do not match IPv4 prefixes) and an address with a zone.
  bool Contains(const netip::Addr& addr) const;
  // True when some address lies in both prefixes.
  bool Overlaps(const Prefix& other) const;

  // "10.0.0.0/8", "2001:db8::/32"; "invalid Prefix" for the invalid prefix.
  std::string String() const;

  // Invalid first, then IPv4 before IPv6, then by length, then by address.
  int Compare(const Prefix& other) const;
  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.bits_ == b.bits_ && a.addr_ == b.addr_;
  }
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    return a.Compare(b) <=> 0;
  }
  size_t Hash() const;

 private:
  netip::Addr addr_;
  int16_t bits_ = -1;
};

// Parses "10.1.2.3/8" (host bits are kept; call Masked() to clear them) and
// "2001:db8::/32". The length is decimal without leading zeros; zones are
// refused.
Result<Prefix> ParsePrefix(std::string_view text);
Prefix MustParsePrefix(std::string_view text);

}  // namespace tarvok::lib::netip

template <>
struct std::hash<tarvok::lib::netip::Addr> {
  size_t operator()(const tarvok::lib::netip::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<tarvok::lib::netip::AddrPort> {
  size_t operator()(const tarvok::lib::netip::AddrPort& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<tarvok::lib::netip::Prefix> {
  size_t operator()(const tarvok::lib::netip::Prefix& p) const noexcept { return p.Hash(); }
};

template <>
struct fmt::formatter<tarvok::lib::netip::Addr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarvok::lib::netip::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<tarvok::lib::netip::AddrPort> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarvok::lib::netip::AddrPort& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<tarvok::lib::netip::Prefix> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarvok::lib::netip::Prefix& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
