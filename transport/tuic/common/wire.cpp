/*
 * Encodes and decodes the TUIC commands of versions 4 and 5. AddressLength is the common measure:
 * CommandLength builds on it to tell a reader how many bytes to gather, and DecodeAddress uses it
 * to refuse a cut address before reading the body. The Read functions check type and length again
 * by themselves, so they do not depend on an earlier CommandLength call. They take the version
 * from the caller and do not look at the VER byte. Writers add to the end of the caller's vector
 * and leave what it already holds.
 */
#include "transport/tuic/common/wire.h"

#include <cstring>

#include <fmt/format.h>

#include "common/net/hostport.h"
#include "lib/crypto/blake3.h"

namespace tarvok::transport::tuic::common {

namespace {

void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
// The caller must have checked that b reaches at + 2. The bytes are widened to int before the
// shift, so nothing is lost: 01 BB gives 443.
uint16_t Get16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Get32(ByteView b, size_t at) { return uint32_t{Get16(b, at)} << 16 | Get16(b, at + 2); }

// Bytes of the address body behind TYPE (port included), or the total
// needed to know it.
Length AddressLength(uint8_t version, ByteView b) {
  // An incomplete answer asks for more bytes than b holds, here 1 with none seen and below 2 with
  // one seen, so a reader that gathers that many makes progress.
  if (b.empty()) return {false, 1};
  switch (b[0]) {
    case kAddrDomain:
      if (b.size() < 2) return {false, 2};
      // TYPE, the length byte, the name and the port: "example.com" takes 2 + 11 + 2 = 15.
      return {true, 2 + size_t{b[1]} + 2};
    case kAddrIPv4:
      return {true, 1 + 4 + 2};
    case kAddrIPv6:
      return {true, 1 + 16 + 2};
    case kAddrNone:
      // In version 4 the value 0xFF has no special meaning and is measured like an unlisted type,
      // TYPE and port.
      if (version == kVersion5) return {true, 1};
      [[fallthrough]];
    default:
      return {true, 1 + 2};
  }
}

Error TypeError(uint8_t got, uint8_t version) {
  return Error::New(fmt::format("error command type: {}", CommandTypeString(got, version)));
}

// Decodes the address at the front of b (whole).
Result<Address> DecodeAddress(uint8_t version, ByteView b, size_t* used) {
  Length l = AddressLength(version, b);
  // Past this check b holds l.total bytes, which covers all the reads below.
  if (!l.complete || b.size() < l.total) return Fail(lib::runtime::ErrUnexpectedEOF());
  Address a;
  a.type = b[0];
  size_t body = 0;
  // The length byte counts as part of the body, so that AppendTo can write addr back unchanged; a
  // name of 11 bytes gives 12.
  if (a.type == kAddrDomain) body = 1 + b[1];
  if (a.type == kAddrIPv4) body = 4;
  if (a.type == kAddrIPv6) body = 16;
  a.addr.assign(b.begin() + 1, b.begin() + 1 + static_cast<std::ptrdiff_t>(body));
  // False just for "none" in version 5, where the total is 1 and the body 0. For IPv4 the total is
  // 7, and the port is read at offset 5.
  if (l.total > 1 + body) a.port = Get16(b, 1 + body);
  *used = l.total;
  return a;
}

Status CheckHead(uint8_t version, ByteView b, uint8_t want) {
  if (b.size() < 2) return Fail(lib::runtime::ErrUnexpectedEOF());
  if (b[1] != want) return Fail(TypeError(b[1], version));
  return {};
}

}  // namespace

std::string CommandTypeString(uint8_t type, uint8_t version) {
  switch (type) {
    case kAuthenticate: return "Authenticate";
    case kConnect: return "Connect";
    case kPacket: return "Packet";
    case kDissociate: return "Dissociate";
    case kHeartbeat: return "Heartbeat";
    case kResponse:
      if (version == kVersion4) return "Response";
      break;
    default: break;
  }
  // The tests compare this text letter by letter, spelling included.
  return fmt::format("UnknowCommand: {:#x}", type);
}

size_t Address::BytesLen(uint8_t version) const {
  if (version == kVersion5 && type == kAddrNone) return 1;
  // TYPE and the port make 3. A name's length byte is already in addr, so "example.com" gives 3 +
  // 12 = 15, as AddressLength does.
  return 3 + addr.size();
}

void Address::AppendTo(uint8_t version, Bytes& out) const {
  out.push_back(type);
  if (version == kVersion5 && type == kAddrNone) return;
  out.insert(out.end(), addr.begin(), addr.end());
  Put16(out, port);
}

std::string Address::String() const {
  if (type == kAddrDomain) {
    // Skips the length byte. A name that contains colons gets brackets from JoinHostPort, so the
    // name "::1" prints as "[::1]:53".
    std::string name = addr.empty() ? std::string() : std::string(addr.begin() + 1, addr.end());
    return tarvok::common::net::JoinHostPort(name, std::to_string(port));
  }
  // Bytes that form no IP address, as with the type "none", are printed through an invalid Addr,
  // so the call still returns a text.
  auto ip = lib::netip::Addr::FromSlice(addr);
  return lib::netip::AddrPort(ip.value_or(lib::netip::Addr()), port).String();
}

Bytes Address::SocksAddr() const {
  Bytes out;
  // Only the type number is translated. SOCKS5 also puts a length byte before a name, so addr can
  // be copied as it is.
  out.push_back(type == kAddrDomain ? 3 : type == kAddrIPv4 ? 1 : type == kAddrIPv6 ? 4 : 0);
  out.insert(out.end(), addr.begin(), addr.end());
  Put16(out, port);
  return out;
}

lib::netip::AddrPort Address::UDPAddr() const {
  auto ip = lib::netip::Addr::FromSlice(addr);
  // The length of addr alone does not prove an IP address: the name "abc" is stored in 4 bytes
  // with its length byte, and only the type tells it from IPv4.
  if (!ip || (type != kAddrIPv4 && type != kAddrIPv6)) return {};
  return lib::netip::AddrPort(*ip, port);
}

namespace {

// Type 1 with 4 bytes for IPv4, else type 2 with 16 (a mapped address
// stays type 2).
Address IPAddress(const lib::netip::Addr& ip, uint16_t port) {
  Address a;
  a.port = port;
  if (ip.Is4()) {
    a.type = kAddrIPv4;
    auto b = ip.As4();
    a.addr.assign(b.begin(), b.end());
  } else {
    a.type = kAddrIPv6;
    auto b = ip.As16();
    a.addr.assign(b.begin(), b.end());
  }
  return a;
}

}  // namespace

Result<Address> NewAddress(std::string_view host, const lib::netip::Addr& ip, uint16_t port) {
  // A host that is not empty wins over a valid ip, and its text is not parsed: "::1" given as host
  // becomes a name.
  if (host.empty() && ip.IsValid()) return IPAddress(ip, port);
  if (host.size() > 255) return Fail(Error::New(fmt::format("tuic: host name too long: {} bytes", host.size())));
  Address a;
  a.port = port;
  a.type = kAddrDomain;
  a.addr.push_back(static_cast<uint8_t>(host.size()));
  a.addr.insert(a.addr.end(), host.begin(), host.end());
  return a;
}

Address NewAddressAddrPort(const lib::netip::AddrPort& ap) { return IPAddress(ap.Addr().Unmap(), ap.Port()); }

Result<Address> NewAddressNetAddr(const tarvok::common::net::Address& a) {
  // An IP address without a valid address and port falls through to the text parsing below.
  if (a.IsIP() && a.AddrPort().IsValid()) return NewAddressAddrPort(a.AddrPort());
  if (a.IsDomain()) return NewAddress(a.Host(), {}, a.Port());
  auto split = tarvok::common::net::SplitHostPort(a.String());
  if (!split) return Fail(split.error());
  uint16_t port = 0;
  unsigned long v = std::strtoul(split->port.c_str(), nullptr, 10);
  // A port above 65535 leaves 0, and strtoul gives 0 for text without digits; neither makes the
  // call fail.
  if (v <= 65535) port = static_cast<uint16_t>(v);
  auto ip = lib::netip::ParseAddr(split->host);
  if (ip) return NewAddressAddrPort(lib::netip::AddrPort(*ip, port));
  return NewAddress(split->host, {}, port);
}

size_t Packet::BytesLen(uint8_t version) const {
  // The fixed part is VER and TYPE plus 4 + 2 bytes in version 4, and plus 2 + 2 + 1 + 1 + 2 in
  // version 5.
  return (version == kVersion4 ? 8 : 10) + addr.BytesLen(version) + data.size();
}

size_t PacketHeaderLen(uint8_t version) {
  Packet p;
  // An IPv6 address takes 3 + 16 = 19 bytes, which gives 8 + 19 = 27 and 10 + 19 = 29, the two
  // constants in the header.
  p.addr = NewAddressAddrPort(lib::netip::AddrPort(lib::netip::Addr::IPv6Unspecified(), 0));
  return p.BytesLen(version);
}

void AppendAuthenticate(uint8_t version, const Authenticate& a, Bytes& out) {
  out.push_back(version);
  out.push_back(kAuthenticate);
  if (version == kVersion5) out.insert(out.end(), a.uuid.begin(), a.uuid.end());
  out.insert(out.end(), a.token.begin(), a.token.end());
}

void AppendConnect(uint8_t version, const Address& a, Bytes& out) {
  out.push_back(version);
  out.push_back(kConnect);
  a.AppendTo(version, out);
}

Status AppendPacket(uint8_t version, const Packet& p, Bytes& out) {
  if (p.data.size() > kMaxPayload) return Fail(Error::New("tuic: packet data too large"));
  // The length byte must match the bytes behind it, or a reader would look for port and data in
  // the wrong place. Both checks come before the first write, so a failure leaves out as it was.
  if (p.addr.type == kAddrDomain && (p.addr.addr.empty() || p.addr.addr[0] + 1u != p.addr.addr.size())) {
    return Fail(Error::New("tuic: malformed address"));
  }
  out.reserve(out.size() + p.BytesLen(version));
  out.push_back(version);
  out.push_back(kPacket);
  if (version == kVersion4) {
    // Version 4 has no place for the packet id and the fragment numbers, so they are not sent.
    Put32(out, p.assoc_id);
    Put16(out, static_cast<uint16_t>(p.data.size()));
  } else {
    // Only the low 16 bits travel in version 5: 0x10007 goes out as 0007.
    Put16(out, static_cast<uint16_t>(p.assoc_id));
    Put16(out, p.pkt_id);
    out.push_back(p.frag_total);
    out.push_back(p.frag_id);
    Put16(out, static_cast<uint16_t>(p.data.size()));
  }
  p.addr.AppendTo(version, out);
  out.insert(out.end(), p.data.begin(), p.data.end());
  return {};
}

void AppendDissociate(uint8_t version, uint32_t assoc_id, Bytes& out) {
  out.push_back(version);
  out.push_back(kDissociate);
  if (version == kVersion4) {
    Put32(out, assoc_id);
  } else {
    Put16(out, static_cast<uint16_t>(assoc_id));
  }
}

void AppendHeartbeat(uint8_t version, Bytes& out) {
  out.push_back(version);
  out.push_back(kHeartbeat);
}

void AppendResponse(const Response& r, Bytes& out) {
  out.push_back(kVersion4);
  out.push_back(kResponse);
  out.push_back(r.rep);
}

Length CommandLength(uint8_t version, ByteView b) {
  if (b.size() < 2) return {false, 2};
  const bool v4 = version == kVersion4;
  switch (b[1]) {
    // The head and a 32-byte token make 34; version 5 adds the 16-byte UUID.
    case kAuthenticate: return {true, v4 ? 34u : 50u};
    case kDissociate: return {true, v4 ? 6u : 4u};
    case kResponse:
      if (v4) return {true, 3};
      return {true, 2};
    case kConnect: {
      Length a = AddressLength(version, b.subspan(2));
      // While the address is incomplete the sum is a demand and not the final size: after 05 01 00
      // it is 2 + 2 = 4, enough to see the name's length byte.
      return {a.complete, 2 + a.total};
    }
    case kPacket: {
      const size_t fixed = v4 ? 8 : 10;
      if (b.size() < fixed) return {false, fixed};
      // The data length is the last field of the fixed part in both versions, at offset 6 in
      // version 4 and 8 in version 5.
      const size_t len = Get16(b, fixed - 2);
      Length a = AddressLength(version, b.subspan(fixed));
      // The data is counted once the address size is known. A version 5 packet to an IPv4 address
      // with 100 bytes takes 10 + 7 + 100 = 117.
      return {a.complete, fixed + a.total + (a.complete ? len : 0)};
    }
    default:
      return {true, 2};
  }
}

Result<Authenticate> ReadAuthenticate(uint8_t version, ByteView b) {
  if (auto st = CheckHead(version, b, kAuthenticate); !st) return Fail(st.error());
  const size_t need = version == kVersion4 ? 34 : 50;
  if (b.size() < need) return Fail(lib::runtime::ErrUnexpectedEOF());
  Authenticate a;
  size_t at = 2;
  if (version == kVersion5) {
    std::memcpy(a.uuid.data(), b.data() + at, 16);
    at += 16;
  }
  std::memcpy(a.token.data(), b.data() + at, 32);
  return a;
}

Result<Address> ReadConnect(uint8_t version, ByteView b, size_t* used) {
  if (auto st = CheckHead(version, b, kConnect); !st) return Fail(st.error());
  size_t n = 0;
  auto a = DecodeAddress(version, b.subspan(2), &n);
  if (!a) return Fail(a.error());
  if (used) *used = 2 + n;
  return a;
}

Result<Packet> ReadPacket(uint8_t version, ByteView b, size_t* used) {
  if (auto st = CheckHead(version, b, kPacket); !st) return Fail(st.error());
  const bool v4 = version == kVersion4;
  const size_t fixed = v4 ? 8 : 10;
  if (b.size() < fixed) return Fail(lib::runtime::ErrUnexpectedEOF());
  Packet p;
  // In version 4 the packet keeps the defaults FRAG_TOTAL 1 and FRAG_ID 0, so Defragger::Feed
  // would hand it back at once.
  if (v4) {
    p.assoc_id = Get32(b, 2);
  } else {
    p.assoc_id = Get16(b, 2);
    p.pkt_id = Get16(b, 4);
    // The fragment numbers are taken as received; Defragger::Feed checks their range.
    p.frag_total = b[6];
    p.frag_id = b[7];
  }
  const size_t len = Get16(b, fixed - 2);
  size_t n = 0;
  auto a = DecodeAddress(version, b.subspan(fixed), &n);
  if (!a) return Fail(a.error());
  p.addr = std::move(*a);
  const size_t at = fixed + n;
  // More bytes than the packet needs are accepted, and used tells the caller where the next
  // command starts.
  if (b.size() < at + len) return Fail(lib::runtime::ErrUnexpectedEOF());
  p.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
  if (used) *used = at + len;
  return p;
}

Result<uint32_t> ReadDissociate(uint8_t version, ByteView b) {
  if (auto st = CheckHead(version, b, kDissociate); !st) return Fail(st.error());
  if (version == kVersion4) {
    if (b.size() < 6) return Fail(lib::runtime::ErrUnexpectedEOF());
    return Get32(b, 2);
  }
  if (b.size() < 4) return Fail(lib::runtime::ErrUnexpectedEOF());
  return uint32_t{Get16(b, 2)};
}

Result<Response> ReadResponse(ByteView b) {
  if (auto st = CheckHead(kVersion4, b, kResponse); !st) return Fail(st.error());
  if (b.size() < 3) return Fail(lib::runtime::ErrUnexpectedEOF());
  return Response{b[2]};
}

std::array<uint8_t, 32> GenTKN(std::string_view token) {
  auto h = lib::crypto::Blake3Hash(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  // 32 bytes, the size of the token field in Authenticate.
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), h.data(), 32);
  return out;
}

}  // namespace tarvok::transport::tuic::common
