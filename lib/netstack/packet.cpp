#include "lib/netstack/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarvok::lib::netstack {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

netip::Addr Addr4(const uint8_t* p) { return netip::Addr::From4({p[0], p[1], p[2], p[3]}); }
netip::Addr Addr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return netip::Addr::From16(b);
}

// IPv6 extension headers that the walk passes over.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kAuthentication = 51;
constexpr uint8_t kDestinationOptions = 60;

Result<IPPacket> ParseIPv4(std::span<const uint8_t> b) {
  if (b.size() < kIPv4HeaderSize) return runtime::Fail("ipv4: short header");
  const size_t ihl = static_cast<size_t>(b[0] & 0x0f) * 4;
  if (ihl < kIPv4HeaderSize || ihl > b.size()) return runtime::Fail("ipv4: bad header length");
  const size_t total = Get16(&b[2]);
  if (total < ihl || total > b.size()) return runtime::Fail("ipv4: bad total length");
  if (FinishChecksum(SumBytes(b.first(ihl))) != 0) return runtime::Fail("ipv4: bad header checksum");
  IPPacket p;
  p.version = 4;
  p.src = Addr4(&b[12]);
  p.dst = Addr4(&b[16]);
  p.protocol = b[9];
  p.hop_limit = b[8];
  p.payload = b.subspan(ihl, total - ihl);
  const uint16_t frag = Get16(&b[6]);
  p.more_fragments = (frag & 0x2000) != 0;
  p.fragment_offset = static_cast<uint32_t>(frag & 0x1fff) * 8;
  p.fragment = p.more_fragments || p.fragment_offset != 0;
  p.fragment_id = Get16(&b[4]);
  return p;
}

Result<IPPacket> ParseIPv6(std::span<const uint8_t> b) {
  if (b.size() < kIPv6HeaderSize) return runtime::Fail("ipv6: short header");
  const size_t payload_len = Get16(&b[4]);
  if (kIPv6HeaderSize + payload_len > b.size()) return runtime::Fail("ipv6: bad payload length");
  IPPacket p;
  p.version = 6;
  p.src = Addr16(&b[8]);
  p.dst = Addr16(&b[24]);
  p.hop_limit = b[7];
  uint8_t next = b[6];
  std::span<const uint8_t> rest = b.subspan(kIPv6HeaderSize, payload_len);
  // A packet has each extension header at most once or twice; the bound only
  // keeps a crafted chain from costing more than its length.
  for (int guard = 0; guard < 16; ++guard) {
    if (next == kHopByHop || next == kRouting || next == kDestinationOptions ||
        next == kAuthentication) {
      if (rest.size() < 8) return runtime::Fail("ipv6: short extension header");
      const size_t len = next == kAuthentication ? (static_cast<size_t>(rest[1]) + 2) * 4
                                                 : (static_cast<size_t>(rest[1]) + 1) * 8;
      if (len > rest.size()) return runtime::Fail("ipv6: short extension header");
      next = rest[0];
      rest = rest.subspan(len);
      continue;
    }
    if (next == kFragment) {
      if (rest.size() < 8) return runtime::Fail("ipv6: short fragment header");
      if (p.fragment) return runtime::Fail("ipv6: two fragment headers");
      const uint16_t off = Get16(&rest[2]);
      p.fragment_offset = off & 0xfff8u;
      p.more_fragments = (off & 1) != 0;
      p.fragment_id = Get32(&rest[4]);
      // An atomic fragment (offset 0, no more) is a whole datagram.
      p.fragment = p.more_fragments || p.fragment_offset != 0;
      next = rest[0];
      rest = rest.subspan(8);
      continue;
    }
    p.protocol = next;
    p.payload = rest;
    return p;
  }
  return runtime::Fail("ipv6: too many extension headers");
}

bool TransportChecksumOk(const IPPacket& ip, ChecksumMode mode) {
  if (mode == ChecksumMode::kPartial) return true;
  uint32_t sum = PseudoHeaderSum(ip.src, ip.dst, ip.protocol, ip.payload.size());
  return FinishChecksum(SumBytes(ip.payload, sum)) == 0;
}

void AppendAddr(std::vector<uint8_t>& out, const netip::Addr& a, bool v4) {
  if (v4) {
    auto b = a.Unmap().As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto b = a.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
}

bool IsV4(const netip::Addr& a) { return a.Is4() || a.Is4In6(); }

// The transport checksum field's offset for protocols that carry one at a
// fixed place, else 0.
size_t ChecksumOffset(uint8_t protocol) {
  switch (protocol) {
    case kProtoTCP:
      return 16;
    case kProtoUDP:
      return 6;
    case kProtoICMP:
    case kProtoICMPv6:
      return 2;
    default:
      return 0;
  }
}

// Fills the transport checksum of a packet made by BuildIP.
void FillTransportChecksum(std::vector<uint8_t>& packet, size_t header_len,
                           const netip::Addr& src, const netip::Addr& dst, uint8_t protocol) {
  const size_t at = ChecksumOffset(protocol);
  if (at == 0 || packet.size() < header_len + at + 2) return;
  std::span<uint8_t> transport(packet.data() + header_len, packet.size() - header_len);
  Put16(&transport[at], 0);
  uint32_t sum = 0;
  // ICMP for IPv4 has no pseudo header.
  if (protocol != kProtoICMP) sum = PseudoHeaderSum(src, dst, protocol, transport.size());
  uint16_t c = FinishChecksum(SumBytes(transport, sum));
  // UDP sends a computed 0 as all ones: 0 means "no checksum".
  if (protocol == kProtoUDP && c == 0) c = 0xffff;
  Put16(&transport[at], c);
}

}  // namespace

uint32_t SumBytes(std::span<const uint8_t> bytes, uint32_t sum) {
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) s += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) s += static_cast<uint32_t>(bytes[i] << 8);
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<uint32_t>(s);
}

uint16_t FinishChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint32_t PseudoHeaderSum(const netip::Addr& src, const netip::Addr& dst, uint8_t protocol,
                         size_t length) {
  uint32_t sum = 0;
  if (IsV4(src)) {
    auto s = src.Unmap().As4();
    auto d = dst.Unmap().As4();
    sum = SumBytes(s, sum);
    sum = SumBytes(d, sum);
  } else {
    auto s = src.As16();
    auto d = dst.As16();
    sum = SumBytes(s, sum);
    sum = SumBytes(d, sum);
  }
  sum += protocol;
  sum += static_cast<uint32_t>(length >> 16);
  sum += static_cast<uint32_t>(length & 0xffff);
  return sum;
}

Result<IPPacket> ParseIP(std::span<const uint8_t> packet) {
  if (packet.empty()) return runtime::Fail("ip: empty packet");
  switch (packet[0] >> 4) {
    case 4:
      return ParseIPv4(packet);
    case 6:
      return ParseIPv6(packet);
    default:
      return runtime::Fail("ip: unknown version");
  }
}

Result<UDPDatagram> ParseUDP(const IPPacket& ip, ChecksumMode mode) {
  if (ip.protocol != kProtoUDP || ip.fragment) return runtime::Fail("udp: not a whole datagram");
  const auto& b = ip.payload;
  if (b.size() < kUDPHeaderSize) return runtime::Fail("udp: short header");
  const size_t len = Get16(&b[4]);
  if (len < kUDPHeaderSize || len > b.size()) return runtime::Fail("udp: bad length");
  const bool no_checksum = ip.version == 4 && Get16(&b[6]) == 0;
  if (!no_checksum) {
    IPPacket view = ip;
    view.payload = b.first(len);
    if (!TransportChecksumOk(view, mode)) return runtime::Fail("udp: bad checksum");
  }
  UDPDatagram d;
  d.src_port = Get16(&b[0]);
  d.dst_port = Get16(&b[2]);
  d.payload = b.subspan(kUDPHeaderSize, len - kUDPHeaderSize);
  return d;
}

Result<TCPSegment> ParseTCP(const IPPacket& ip, ChecksumMode mode) {
  if (ip.protocol != kProtoTCP || ip.fragment) return runtime::Fail("tcp: not a whole segment");
  const auto& b = ip.payload;
  if (b.size() < kTCPHeaderSize) return runtime::Fail("tcp: short header");
  const size_t off = static_cast<size_t>(b[12] >> 4) * 4;
  if (off < kTCPHeaderSize || off > b.size()) return runtime::Fail("tcp: bad data offset");
  if (!TransportChecksumOk(ip, mode)) return runtime::Fail("tcp: bad checksum");
  TCPSegment s;
  s.src_port = Get16(&b[0]);
  s.dst_port = Get16(&b[2]);
  s.seq = Get32(&b[4]);
  s.ack = Get32(&b[8]);
  s.flags = b[13] & 0x3f;
  s.window = Get16(&b[14]);
  s.payload = b.subspan(off);
  for (size_t i = kTCPHeaderSize; i < off;) {
    const uint8_t kind = b[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= off) break;
    const size_t len = b[i + 1];
    if (len < 2 || i + len > off) break;
    const uint8_t* v = &b[i + 2];
    if (kind == 2 && len == 4) s.mss = Get16(v);
    if (kind == 3 && len == 3) s.window_scale = std::min<int>(v[0], 14);
    if (kind == 4 && len == 2) s.sack_permitted = true;
    if (kind == 5 && (len - 2) % 8 == 0) {
      for (size_t k = 0; k + 8 <= len - 2; k += 8) s.sack.push_back({Get32(v + k), Get32(v + k + 4)});
    }
    i += len;
  }
  return s;
}

Result<ICMPEcho> ParseEcho(const IPPacket& ip, ChecksumMode mode) {
  const bool v4 = ip.version == 4;
  if (ip.fragment || ip.protocol != (v4 ? kProtoICMP : kProtoICMPv6)) {
    return runtime::Fail("icmp: not a whole message");
  }
  const auto& b = ip.payload;
  if (b.size() < 8) return runtime::Fail("icmp: short message");
  const uint8_t request = v4 ? 8 : 128;
  const uint8_t reply = v4 ? 0 : 129;
  if ((b[0] != request && b[0] != reply) || b[1] != 0) return runtime::Fail("icmp: not an echo");
  if (mode == ChecksumMode::kVerify) {
    uint32_t sum = v4 ? 0 : PseudoHeaderSum(ip.src, ip.dst, kProtoICMPv6, b.size());
    if (FinishChecksum(SumBytes(b, sum)) != 0) return runtime::Fail("icmp: bad checksum");
  }
  ICMPEcho e;
  e.request = b[0] == request;
  e.id = Get16(&b[4]);
  e.seq = Get16(&b[6]);
  e.data = b.subspan(8);
  return e;
}

std::vector<uint8_t> BuildIP(const netip::Addr& src, const netip::Addr& dst, uint8_t protocol,
                             std::span<const uint8_t> payload, uint8_t hop_limit) {
  std::vector<uint8_t> out;
  const bool v4 = IsV4(src);
  const size_t header = v4 ? kIPv4HeaderSize : kIPv6HeaderSize;
  out.reserve(header + payload.size());
  if (v4) {
    const size_t total = header + payload.size();
    out.insert(out.end(), {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),
                           0, 0, 0x40, 0, hop_limit, protocol, 0, 0});
    AppendAddr(out, src, true);
    AppendAddr(out, dst, true);
    Put16(&out[10], FinishChecksum(SumBytes(std::span(out).first(header))));
  } else {
    out.insert(out.end(), {0x60, 0, 0, 0, static_cast<uint8_t>(payload.size() >> 8),
                           static_cast<uint8_t>(payload.size()), protocol, hop_limit});
    AppendAddr(out, src, false);
    AppendAddr(out, dst, false);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  FillTransportChecksum(out, header, src, dst, protocol);
  return out;
}

std::vector<uint8_t> BuildUDP(const netip::AddrPort& src, const netip::AddrPort& dst,
                              std::span<const uint8_t> payload) {
  std::vector<uint8_t> udp(kUDPHeaderSize + payload.size());
  Put16(&udp[0], src.Port());
  Put16(&udp[2], dst.Port());
  Put16(&udp[4], static_cast<uint16_t>(udp.size()));
  std::copy(payload.begin(), payload.end(), udp.begin() + kUDPHeaderSize);
  return BuildIP(src.Addr(), dst.Addr(), kProtoUDP, udp);
}

std::vector<uint8_t> BuildTCP(const netip::AddrPort& src, const netip::AddrPort& dst,
                              const TCPHeader& h, std::span<const uint8_t> payload) {
  std::vector<uint8_t> opts;
  if (h.mss != 0) opts.insert(opts.end(), {2, 4, static_cast<uint8_t>(h.mss >> 8), static_cast<uint8_t>(h.mss)});
  if (h.window_scale >= 0) opts.insert(opts.end(), {1, 3, 3, static_cast<uint8_t>(h.window_scale)});
  if (h.sack_permitted) opts.insert(opts.end(), {1, 1, 4, 2});
  if (!h.sack.empty()) {
    const size_t n = std::min<size_t>(h.sack.size(), 3);
    opts.insert(opts.end(), {1, 1, 5, static_cast<uint8_t>(2 + 8 * n)});
    for (size_t i = 0; i < n; ++i) {
      uint8_t b[8];
      Put32(b, h.sack[i].left);
      Put32(b + 4, h.sack[i].right);
      opts.insert(opts.end(), b, b + 8);
    }
  }
  while (opts.size() % 4 != 0) opts.push_back(1);
  const size_t header = kTCPHeaderSize + opts.size();
  std::vector<uint8_t> tcp(header + payload.size());
  Put16(&tcp[0], src.Port());
  Put16(&tcp[2], dst.Port());
  Put32(&tcp[4], h.seq);
  Put32(&tcp[8], h.ack);
  tcp[12] = static_cast<uint8_t>((header / 4) << 4);
  tcp[13] = h.flags;
  Put16(&tcp[14], h.window);
  std::copy(opts.begin(), opts.end(), tcp.begin() + kTCPHeaderSize);
  std::copy(payload.begin(), payload.end(), tcp.begin() + static_cast<std::ptrdiff_t>(header));
  return BuildIP(src.Addr(), dst.Addr(), kProtoTCP, tcp);
}

std::vector<uint8_t> BuildEcho(const netip::Addr& src, const netip::Addr& dst, bool request,
                               uint16_t id, uint16_t seq, std::span<const uint8_t> data) {
  const bool v4 = IsV4(src);
  std::vector<uint8_t> icmp(8 + data.size());
  icmp[0] = v4 ? (request ? 8 : 0) : (request ? 128 : 129);
  Put16(&icmp[4], id);
  Put16(&icmp[6], seq);
  std::copy(data.begin(), data.end(), icmp.begin() + 8);
  return BuildIP(src, dst, v4 ? kProtoICMP : kProtoICMPv6, icmp);
}

std::vector<uint8_t> BuildEchoReply(const IPPacket& request, const ICMPEcho& echo) {
  return BuildEcho(request.dst, request.src, false, echo.id, echo.seq, echo.data);
}

std::vector<std::vector<uint8_t>> FragmentIP(std::span<const uint8_t> packet, uint32_t mtu,
                                             uint32_t id) {
  std::vector<std::vector<uint8_t>> out;
  if (packet.size() <= mtu) {
    out.emplace_back(packet.begin(), packet.end());
    return out;
  }
  auto ip = ParseIP(packet);
  if (!ip || ip->fragment) return out;
  const bool v4 = ip->version == 4;
  // Only the fixed header is kept in front of each part: options and
  // extension headers are not copied.
  const size_t header = v4 ? kIPv4HeaderSize : kIPv6HeaderSize + 8;
  if (mtu < header + 8) return out;
  const size_t part = (mtu - header) / 8 * 8;
  const auto body = ip->payload;
  for (size_t off = 0; off < body.size(); off += part) {
    const size_t n = std::min(part, body.size() - off);
    const bool more = off + n < body.size();
    std::vector<uint8_t> f;
    f.reserve(header + n);
    if (v4) {
      const size_t total = kIPv4HeaderSize + n;
      const uint16_t frag = static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8));
      f.insert(f.end(), {0x45, packet[1], static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),
                         static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                         static_cast<uint8_t>(frag >> 8), static_cast<uint8_t>(frag), ip->hop_limit,
                         ip->protocol, 0, 0});
      AppendAddr(f, ip->src, true);
      AppendAddr(f, ip->dst, true);
      Put16(&f[10], FinishChecksum(SumBytes(std::span(f).first(kIPv4HeaderSize))));
    } else {
      const size_t len = 8 + n;
      f.insert(f.end(), packet.begin(), packet.begin() + 4);
      f.insert(f.end(), {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 44, ip->hop_limit});
      AppendAddr(f, ip->src, false);
      AppendAddr(f, ip->dst, false);
      const uint16_t frag = static_cast<uint16_t>(off | (more ? 1 : 0));
      f.insert(f.end(), {ip->protocol, 0, static_cast<uint8_t>(frag >> 8), static_cast<uint8_t>(frag),
                         static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                         static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    }
    f.insert(f.end(), body.begin() + static_cast<std::ptrdiff_t>(off),
             body.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(f));
  }
  return out;
}

Status RewriteEndpoints(std::span<uint8_t> packet, const netip::AddrPort& src,
                        const netip::AddrPort& dst) {
  auto ip = ParseIP(packet);
  if (!ip) return runtime::Fail(ip.error());
  if (ip->fragment || (ip->protocol != kProtoTCP && ip->protocol != kProtoUDP)) {
    return runtime::Fail("rewrite: not a whole TCP or UDP packet");
  }
  const bool v4 = ip->version == 4;
  if (IsV4(src.Addr()) != v4 || IsV4(dst.Addr()) != v4) return runtime::Fail("rewrite: family differs");
  const size_t tlen = ip->payload.size();
  const size_t toff = static_cast<size_t>(ip->payload.data() - packet.data());
  const size_t min = ip->protocol == kProtoTCP ? kTCPHeaderSize : kUDPHeaderSize;
  if (tlen < min) return runtime::Fail("rewrite: short transport header");
  const uint8_t* tr = packet.data() + toff;
  size_t covered = tlen;
  bool keep_zero = false;
  if (ip->protocol == kProtoUDP) {
    covered = Get16(tr + 4);
    if (covered < kUDPHeaderSize || covered > tlen) return runtime::Fail("rewrite: bad UDP length");
    // A datagram sent without a checksum over IPv4 stays without one.
    keep_zero = v4 && Get16(tr + 6) == 0;
  }
  if (v4) {
    auto s = src.Addr().Unmap().As4();
    auto d = dst.Addr().Unmap().As4();
    std::memcpy(&packet[12], s.data(), 4);
    std::memcpy(&packet[16], d.data(), 4);
    const size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
    Put16(&packet[10], 0);
    Put16(&packet[10], FinishChecksum(SumBytes(packet.first(ihl))));
  } else {
    auto s = src.Addr().As16();
    auto d = dst.Addr().As16();
    std::memcpy(&packet[8], s.data(), 16);
    std::memcpy(&packet[24], d.data(), 16);
  }
  uint8_t* t = &packet[toff];
  Put16(t, src.Port());
  Put16(t + 2, dst.Port());
  if (keep_zero) return {};
  const size_t at = ChecksumOffset(ip->protocol);
  Put16(t + at, 0);
  uint32_t sum = PseudoHeaderSum(src.Addr(), dst.Addr(), ip->protocol, covered);
  uint16_t c = FinishChecksum(SumBytes(std::span<const uint8_t>(t, covered), sum));
  if (ip->protocol == kProtoUDP && c == 0) c = 0xffff;
  Put16(t + at, c);
  return {};
}

}  // namespace tarvok::lib::netstack
