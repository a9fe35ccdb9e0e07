/*
 * Converts SOCKS addresses between wire bytes, host:port text and IP endpoints, and puts the UDP
 * datagram header on and off. AddrLen is the common base: it derives the total length from the
 * first one or two bytes, and SplitAddr, String and UDPAddr rely on it before they index into an
 * address. Text passes through SplitHostPort and ParsePort, then becomes either an IP address
 * through AddrFromIP or a domain. Parsers signal failure with an empty Addr, the UDP functions
 * with an error Result.
 */
#include "transport/socks5/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tarvok::transport::socks5 {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4Mapped(std::span<const uint8_t> ip16) {
  // The size test comes first, so std::equal cannot read past a shorter span and a 4-byte address
  // simply gives false.
  return ip16.size() == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip16.begin());
}

std::string FormatIPv4(std::span<const uint8_t> ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string FormatIPv6(std::span<const uint8_t> ip) {
  if (IsV4Mapped(ip)) return FormatIPv4(ip.subspan(12));
  std::array<uint8_t, 16> b{};
  std::copy(ip.begin(), ip.end(), b.begin());
  return lib::netip::Addr::From16(b).String();
}

uint16_t PortOf(std::span<const uint8_t> a) {
  // Needs at least two bytes. The high byte comes first: 0x04 0x38 gives 4 * 256 + 56 = 1080.
  return uint16_t(a[a.size() - 2] << 8 | a[a.size() - 1]);
}

// Host and port of host:port, with the rules of the system's classic address
// splitter: the port follows the last colon; a host with a colon must be
// bracketed; stray brackets are refused.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return false;
  // j and k are where the searches for stray brackets start, past the legal opening and closing
  // bracket. For [::1]:53 the last colon is at 5 and the closing bracket at 4, so host is ::1, j
  // is 1 and k is 5.
  size_t j = 0, k = 0;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    // The closing bracket must stand right before the last colon. This refuses [::1], whose last
    // colon lies inside the brackets, and [::1]x:53.
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (text.substr(j).find('[') != std::string_view::npos) return false;
  if (text.substr(k).find(']') != std::string_view::npos) return false;
  port = text.substr(i + 1);
  return true;
}

bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint32_t(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot wrap, however long the text is.
    if (value > 65535) return false;
  }
  port = uint16_t(value);
  return true;
}

}  // namespace

Addr Addr::Own(std::vector<uint8_t> bytes) {
  Addr a;
  a.owned_ = std::move(bytes);
  // Taken after the bytes have moved in, so the view points at the storage this object keeps.
  a.view_ = a.owned_;
  return a;
}

Addr::Addr(const Addr& other) { *this = other; }

Addr& Addr::operator=(const Addr& other) {
  if (this == &other) return *this;
  // No owned bytes means that other is a view or empty, so only the span is copied. Otherwise
  // view_ must be set to the new vector: copying other's span would leave it dangling once other
  // is destroyed.
  if (other.owned_.empty()) {
    owned_.clear();
    view_ = other.view_;
  } else {
    owned_ = other.owned_;
    view_ = owned_;
  }
  return *this;
}

// Moving a vector keeps its storage, so a view into owned_ stays valid.
Addr::Addr(Addr&& other) noexcept
    : owned_(std::move(other.owned_)), view_(std::exchange(other.view_, {})) {}

Addr& Addr::operator=(Addr&& other) noexcept {
  owned_ = std::move(other.owned_);
  // The source is left with an empty view, so it reads as no address instead of pointing at bytes
  // it gave away.
  view_ = std::exchange(other.view_, {});
  return *this;
}

Addr Addr::Clone() const { return Own(std::vector<uint8_t>(view_.begin(), view_.end())); }

bool operator==(const Addr& a, const Addr& b) {
  // Compares contents, so a view equals an owned copy of the same bytes.
  return std::equal(a.view_.begin(), a.view_.end(), b.view_.begin(), b.view_.end());
}

std::string Addr::String() const {
  // The length must match exactly, since the fixed offsets below need a complete address and
  // PortOf takes the last two bytes of the whole view.
  if (view_.empty() || AddrLen(view_) != view_.size()) return ":";
  std::string host;
  switch (view_[0]) {
    case kAtypIPv4:
      host = FormatIPv4(view_.subspan(1, 4));
      break;
    case kAtypIPv6:
      host = FormatIPv6(view_.subspan(1, 16));
      break;
    case kAtypDomainName:
      host.assign(reinterpret_cast<const char*>(view_.data()) + 2, view_[1]);
      break;
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}:{}", host, PortOf(view_));
}

lib::netip::AddrPort Addr::UDPAddr() const {
  if (view_.empty() || AddrLen(view_) != view_.size()) return {};
  if (view_[0] == kAtypIPv4) {
    std::array<uint8_t, 4> b{};
    std::copy_n(view_.begin() + 1, 4, b.begin());
    return {lib::netip::Addr::From4(b), PortOf(view_)};
  }
  if (view_[0] == kAtypIPv6) {
    std::array<uint8_t, 16> b{};
    std::copy_n(view_.begin() + 1, 16, b.begin());
    return {lib::netip::Addr::From16(b), PortOf(view_)};
  }
  return {};
}

const Error& ErrCommandNotSupported() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const Error& e = *new Error(Error::Sentinel("SOCKS error: 7"));
  return e;
}

const Error& ErrAddressNotSupported() {
  static const Error& e = *new Error(Error::Sentinel("SOCKS error: 8"));
  return e;
}

size_t AddrLen(std::span<const uint8_t> prefix) {
  if (prefix.empty()) return 0;
  switch (prefix[0]) {
    case kAtypIPv4:
      return 1 + 4 + 2;
    case kAtypIPv6:
      return 1 + 16 + 2;
    case kAtypDomainName:
      // Type byte, length byte, name and port: example.com has 11 bytes, so the total is 15.
      return prefix.size() < 2 ? 0 : 1 + 1 + size_t(prefix[1]) + 2;
    default:
      return 0;
  }
}

Addr SplitAddr(std::span<const uint8_t> bytes) {
  size_t n = AddrLen(bytes);
  if (n == 0 || bytes.size() < n) return {};
  return Addr::View(bytes.first(n));
}

Addr AddrFromIP(std::span<const uint8_t> ip, uint16_t port, bool fold_mapped) {
  std::vector<uint8_t> out;
  if (ip.size() == 4 || (fold_mapped && IsV4Mapped(ip))) {
    out.reserve(7);
    out.push_back(kAtypIPv4);
    // Covers both cases of this branch: all of a 4-byte address, or the IPv4 tail of a mapped one.
    auto v4 = ip.last(4);
    out.insert(out.end(), v4.begin(), v4.end());
  } else if (ip.size() == 16) {
    out.reserve(19);
    out.push_back(kAtypIPv6);
    out.insert(out.end(), ip.begin(), ip.end());
  } else {
    return {};
  }
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return Addr::Own(std::move(out));
}

Addr ParseAddr(std::string_view text) {
  std::string_view host, port_text;
  if (!SplitHostPort(text, host, port_text)) return {};
  uint16_t port = 0;
  if (!ParsePort(port_text, port)) return {};

  std::string host_z(host);  // inet_pton needs a terminated string
  std::array<uint8_t, 16> ip{};
  if (inet_pton(AF_INET, host_z.c_str(), ip.data()) == 1) {
    return AddrFromIP(std::span(ip).first(4), port, true);
  }
  if (inet_pton(AF_INET6, host_z.c_str(), ip.data()) == 1) {
    return AddrFromIP(ip, port, true);
  }
  // The length is stored in one byte, where 256 would turn into 0.
  if (host.size() > 255) return {};
  std::vector<uint8_t> out;
  out.reserve(host.size() + 4);
  out.push_back(kAtypDomainName);
  out.push_back(uint8_t(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return Addr::Own(std::move(out));
}

Addr AddrFromStdAddrPort(const lib::netip::AddrPort& ap) {
  const auto& ip = ap.Addr();
  if (ip.Is4()) return AddrFromIP(ip.As4(), ap.Port(), false);
  return AddrFromIP(ip.As16(), ap.Port(), false);
}

Addr ParseAddrToSocksAddr(const common::net::Address& addr) {
  if (!addr.Valid()) return {};
  if (addr.IsIP() && addr.AddrPort().IsValid()) {
    const auto& ip = addr.AddrPort().Addr();
    if (ip.Is4()) return AddrFromIP(ip.As4(), addr.Port(), true);
    return AddrFromIP(ip.As16(), addr.Port(), true);
  }
  return ParseAddr(addr.String());
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet) {
  // Five bytes cover the 3-byte header, the type and a domain's length byte; SplitAddr checks the
  // rest.
  if (packet.size() < 5) return Fail("insufficient length of packet");
  if (packet[0] != 0 || packet[1] != 0) return Fail("reserved fields should be zero");
  if (packet[2] != 0) return Fail("discarding fragmented payload");
  Addr addr = SplitAddr(packet.subspan(3));
  if (!addr) return Fail("failed to read UDP header");
  // Computed before addr is moved from, because a moved-from Addr has size 0. SplitAddr has
  // checked that the address fits, so the payload may be empty but the offset stays in range.
  auto payload = packet.subspan(3 + addr.size());
  return UDPPacket{std::move(addr), payload};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload) {
  if (!addr) return Fail("address is invalid");
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace tarvok::transport::socks5
