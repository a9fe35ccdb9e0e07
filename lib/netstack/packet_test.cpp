/*
 * Checks the packet parsers, builders, rewriter and fragmenter largely against each other: a
 * builder makes a well-formed packet, a test edits some bytes, and parsing must then succeed or
 * fail as expected. ParseIP runs first because the UDP, TCP and echo parsers work on its IPPacket.
 * That packet's payload is a view into the test's vector, so the vector has to stay alive and
 * unmoved while the payload is read, and later edits to it show through. The reassembly tests feed
 * parsed fragments to a Reassembler with made-up times, so no real clock is involved.
 */
#include "lib/netstack/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/netstack/reassembly.h"

namespace tarvok::lib::netstack {
namespace {

using netip::AddrPort;
using netip::MustParseAddrPort;

// Copies the characters without the literal's terminating NUL, so Bytes("q") adds exactly one byte
// to a packet.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A header whose checksum (0xb861) is computed by hand in many references.
const std::vector<uint8_t> kKnownHeader = {0x45, 0x00, 0x00, 0x14, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                           0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};

// Works on a copy because the shared header is const. Its checksum field (bytes 10 and 11) is
// zero, as it must be while the checksum is computed.
TEST(NetstackChecksum, MatchesAHandComputedHeader) {
  auto h = kKnownHeader;
  h[2] = 0x00;
  h[3] = 0x73;
  // With the length set to 0x0073 the 16-bit words add up to 0x2479c. Folding the carry gives
  // 0x479c + 2 = 0x479e, and its complement is 0xb861.
  EXPECT_EQ(FinishChecksum(SumBytes(h)), 0xb861);
  // Odd lengths are padded with a zero byte.
  const std::vector<uint8_t> odd = {0x01, 0x02, 0x03};
  // The lone 0x03 is the high byte of its word, so the sum is 0x0402 and the result 0xfbfd.
  EXPECT_EQ(FinishChecksum(SumBytes(odd)), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

TEST(NetstackParseIP, RefusesMalformedHeaders) {
  // This packet is 20 + 8 + 1 = 29 bytes long, so its total length fits in byte 3 alone and the
  // cases below can change it by writing that one byte.
  auto ok = BuildUDP(MustParseAddrPort("10.0.0.1:1000"), MustParseAddrPort("203.0.113.7:53"), Bytes("q"));
  ASSERT_TRUE(ParseIP(ok));
  struct Case {
    const char* name;
    // Edits the packet in place. In byte 0 the high half is the version and the low half the
    // header length in 4-byte words: 0x44 claims 16 bytes, under the minimum, and 0x4f claims 60,
    // more than the 29 present.
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"empty", [](auto& p) { p.clear(); }},
      {"short", [](auto& p) { p.resize(19); }},
      {"version 5", [](auto& p) { p[0] = 0x55; }},
      {"header length under 20", [](auto& p) { p[0] = 0x44; }},
      {"header length past the end", [](auto& p) { p[0] = 0x4f; }},
      {"total length past the end", [](auto& p) { p[3] = static_cast<uint8_t>(p.size() + 1); }},
      {"total length under the header", [](auto& p) { p[3] = 10; }},
      {"header checksum", [](auto& p) { p[10] ^= 1; }},
  };
  for (const auto& c : cases) {
    auto p = ok;
    c.damage(p);
    EXPECT_FALSE(ParseIP(p)) << c.name;
  }
  // Bytes past the total length are padding.
  auto padded = ok;
  padded.push_back(0);
  auto ip = ParseIP(padded);
  ASSERT_TRUE(ip);
  // The padding byte must not reach the payload, which stays at 9 bytes: the UDP header and "q".
  EXPECT_EQ(ip->payload.size(), ok.size() - kIPv4HeaderSize);
}

TEST(NetstackParseIP, WalksIPv6ExtensionHeaders) {
  auto p = BuildUDP(MustParseAddrPort("[2001:db8::1]:5000"), MustParseAddrPort("[2001:db8::7]:53"),
                    Bytes("query"));
  // The UDP bytes are reused unchanged behind the extension headers. Their checksum stays valid
  // because the pseudo header covers the addresses, transport length and final protocol, not the
  // extension headers.
  std::vector<uint8_t> udp(p.begin() + kIPv6HeaderSize, p.end());
  // Hop-by-hop options (8 bytes, PadN), then an atomic fragment header.
  std::vector<uint8_t> ext = {44, 0, 1, 4, 0, 0, 0, 0, kProtoUDP, 0, 0, 0, 0, 0, 0, 9};
  std::vector<uint8_t> q(p.begin(), p.begin() + kIPv6HeaderSize);
  q[6] = 0;  // hop-by-hop follows
  // The IPv6 payload length leaves out the fixed 40-byte header but counts extension headers: 16 +
  // 13 = 29 here.
  const size_t len = ext.size() + udp.size();
  q[4] = static_cast<uint8_t>(len >> 8);
  q[5] = static_cast<uint8_t>(len);
  q.insert(q.end(), ext.begin(), ext.end());
  q.insert(q.end(), udp.begin(), udp.end());
  auto ip = ParseIP(q);
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(ip->protocol, kProtoUDP);
  // The fragment header has offset 0 and no more-fragments bit, so the datagram is already whole
  // and must not be sent to reassembly.
  EXPECT_FALSE(ip->fragment);
  auto d = ParseUDP(*ip);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->dst_port, 53);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "query");
  // An extension header running past the payload.
  q[kIPv6HeaderSize + 1] = 5;
  // The length byte counts 8-byte units after the first, so 5 claims (5 + 1) * 8 = 48 bytes where
  // the payload has only 29.
  EXPECT_FALSE(ParseIP(q));
}

TEST(NetstackUDP, ChecksumsVerifiedOrTrustedWhenPartial) {
  for (const char* dst : {"203.0.113.7:53", "[2001:db8::7]:53"}) {
    const bool v4 = dst[0] != '[';
    auto src = MustParseAddrPort(v4 ? "10.0.0.1:40000" : "[fd00::1]:40000");
    auto p = BuildUDP(src, MustParseAddrPort(dst), Bytes("hello"));
    auto ip = ParseIP(p);
    ASSERT_TRUE(ip);
    auto d = ParseUDP(*ip);
    ASSERT_TRUE(d) << dst;
    EXPECT_EQ(d->src_port, 40000);
    EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "hello");

    // The checksum is at offset 6 of the UDP header, which directly follows the IP header in a
    // packet from BuildUDP.
    const size_t at = (v4 ? kIPv4HeaderSize : kIPv6HeaderSize) + 6;
    auto bad = p;
    bad[at] ^= 0x10;
    ip = ParseIP(bad);
    // Parsing the IP layer still succeeds: the IPv4 header checksum does not cover the payload,
    // and IPv6 has no header checksum.
    ASSERT_TRUE(ip);
    EXPECT_FALSE(ParseUDP(*ip)) << "bad checksum accepted for " << dst;

    // NEEDS_CSUM: the field holds the pseudo-header sum, not yet complemented.
    auto partial = p;
    const uint32_t pseudo = PseudoHeaderSum(ip->src, ip->dst, kProtoUDP, ip->payload.size());
    // FinishChecksum folds and then complements, so complementing again leaves just the folded sum
    // that a sender with checksum offload stores.
    const uint16_t folded = static_cast<uint16_t>(~FinishChecksum(pseudo));
    partial[at] = static_cast<uint8_t>(folded >> 8);
    partial[at + 1] = static_cast<uint8_t>(folded);
    ip = ParseIP(partial);
    ASSERT_TRUE(ip);
    EXPECT_FALSE(ParseUDP(*ip, ChecksumMode::kVerify));
    EXPECT_TRUE(ParseUDP(*ip, ChecksumMode::kPartial));
  }
  // Over IPv4 a zero checksum means none.
  auto p = BuildUDP(MustParseAddrPort("10.0.0.1:1"), MustParseAddrPort("10.0.0.2:2"), Bytes("x"));
  p[kIPv4HeaderSize + 6] = p[kIPv4HeaderSize + 7] = 0;
  auto ip = ParseIP(p);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ParseUDP(*ip));
  // A length field past the payload.
  p[kIPv4HeaderSize + 5] = 50;
  // No new ParseIP is needed, since ip->payload views p and sees the edit. The checksum is still
  // zero, so it is the length of 50 against a 9-byte payload that causes the refusal.
  EXPECT_FALSE(ParseUDP(*ip));
}

TEST(NetstackTCP, ChecksumsVerifiedOrTrustedWhenPartial) {
  for (const char* dst : {"203.0.113.7:443", "[2001:db8::7]:443"}) {
    SCOPED_TRACE(dst);
    const bool v4 = dst[0] != '[';
    TCPHeader h;
    h.seq = 100;
    h.flags = kSYN;
    h.window = 65535;
    auto p = BuildTCP(MustParseAddrPort(v4 ? "10.0.0.1:40000" : "[fd00::1]:40000"), MustParseAddrPort(dst), h,
                      Bytes("early"));
    auto ip = ParseIP(p);
    ASSERT_TRUE(ip);
    ASSERT_TRUE(ParseTCP(*ip));

    // The TCP checksum is at offset 16 of the TCP header.
    const size_t at = (v4 ? kIPv4HeaderSize : kIPv6HeaderSize) + 16;
    for (size_t flip : {at, p.size() - 1}) {  // the field itself, and the payload
      auto bad = p;
      bad[flip] ^= 0x10;
      ip = ParseIP(bad);
      ASSERT_TRUE(ip);
      EXPECT_FALSE(ParseTCP(*ip)) << "bad checksum accepted, byte " << flip;
    }

    auto partial = p;
    // Here ip still describes the last damaged copy, which has gone out of scope. Only its
    // addresses and payload size are used, and the flips changed neither; its payload bytes must
    // not be read.
    const uint32_t pseudo = PseudoHeaderSum(ip->src, ip->dst, kProtoTCP, ip->payload.size());
    const uint16_t folded = static_cast<uint16_t>(~FinishChecksum(pseudo));
    partial[at] = static_cast<uint8_t>(folded >> 8);
    partial[at + 1] = static_cast<uint8_t>(folded);
    ip = ParseIP(partial);
    ASSERT_TRUE(ip);
    EXPECT_FALSE(ParseTCP(*ip, ChecksumMode::kVerify));
    auto trusted = ParseTCP(*ip, ChecksumMode::kPartial);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->flags, kSYN);
    EXPECT_EQ(std::string(trusted->payload.begin(), trusted->payload.end()), "early");
  }
}

TEST(NetstackTCP, OptionsRoundTripAndMalformedOptionsEndTheWalk) {
  // Sets every option the builder can write. They need 4 + 3 + 2 + 18 = 27 bytes before padding,
  // within the 40 a TCP header has room for.
  TCPHeader h;
  h.seq = 0x01020304;
  h.ack = 0xa0b0c0d0;
  h.flags = kSYN | kACK;
  h.window = 4096;
  h.mss = 1460;
  h.window_scale = 7;
  h.sack_permitted = true;
  h.sack = {{100, 200}, {300, 400}};
  auto p = BuildTCP(MustParseAddrPort("[2001:db8::7]:443"), MustParseAddrPort("[fd00::1]:50000"), h,
                    Bytes("data"));
  auto ip = ParseIP(p);
  ASSERT_TRUE(ip);
  auto s = ParseTCP(*ip);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->seq, h.seq);
  EXPECT_EQ(s->ack, h.ack);
  EXPECT_EQ(s->flags, h.flags);
  EXPECT_EQ(s->window, 4096);
  EXPECT_EQ(s->mss, 1460);
  EXPECT_EQ(s->window_scale, 7);
  EXPECT_TRUE(s->sack_permitted);
  ASSERT_EQ(s->sack.size(), 2u);
  EXPECT_EQ(s->sack[1].left, 300u);
  EXPECT_EQ(std::string(s->payload.begin(), s->payload.end()), "data");

  // An option whose length runs past the header: the segment stays, the
  // option is ignored; the checksum is fixed up with the rewrite.
  const size_t opt = kIPv6HeaderSize + kTCPHeaderSize;
  p[opt + 1] = 40;
  // The endpoints are the same as before; the call is made to recompute the checksum after the
  // edit. Without it ParseTCP would refuse the segment for its checksum and the option walk would
  // go untested.
  ASSERT_TRUE(RewriteEndpoints(p, MustParseAddrPort("[2001:db8::7]:443"), MustParseAddrPort("[fd00::1]:50000")));
  ip = ParseIP(p);
  ASSERT_TRUE(ip);
  s = ParseTCP(*ip);
  ASSERT_TRUE(s);
  // Depends on BuildTCP writing the MSS option first, as the edited byte is the length of the
  // first option.
  EXPECT_EQ(s->mss, 0);
  // A data offset past the segment.
  p[kIPv6HeaderSize + 12] = 0xf0;
  ip = ParseIP(p);
  // The high half of this byte is the data offset in 4-byte words, so 0xf0 claims a 60-byte
  // header.
  EXPECT_FALSE(ParseTCP(*ip));
}

TEST(NetstackEcho, RepliesToRequestsOfBothFamilies) {
  for (auto [src, dst] : {std::pair{"10.0.0.1", "198.18.0.9"}, std::pair{"fd00::1", "2001:db8::7"}}) {
    auto s = netip::MustParseAddr(src);
    auto d = netip::MustParseAddr(dst);
    auto req = BuildEcho(s, d, true, 77, 3, Bytes("ping-data"));
    auto ip = ParseIP(req);
    ASSERT_TRUE(ip);
    auto e = ParseEcho(*ip);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_TRUE(e->request);
    // The echo's data is a view into req, so the reply has to be built before req is damaged
    // below.
    auto reply = BuildEchoReply(*ip, *e);
    auto rip = ParseIP(reply);
    ASSERT_TRUE(rip);
    EXPECT_EQ(rip->src, d);
    EXPECT_EQ(rip->dst, s);
    auto re = ParseEcho(*rip);
    ASSERT_TRUE(re) << re.error().Message();
    EXPECT_FALSE(re->request);
    EXPECT_EQ(re->id, 77);
    EXPECT_EQ(re->seq, 3);
    EXPECT_EQ(std::string(re->data.begin(), re->data.end()), "ping-data");
    req.back() ^= 1;
    ip = ParseIP(req);
    EXPECT_FALSE(ParseEcho(*ip)) << "bad checksum accepted";
  }
}

TEST(NetstackRewrite, MovesEndpointsWithValidChecksums) {
  auto p = BuildTCP(MustParseAddrPort("10.0.0.1:40000"), MustParseAddrPort("203.0.113.7:80"),
                    TCPHeader{.seq = 1, .ack = 0, .flags = kSYN, .window = 100, .mss = 1400, .window_scale = -1, .sack_permitted = false, .sack = {}}, {});
  // Both checksums depend on the addresses: the IPv4 one directly and the TCP one through the
  // pseudo header. The ParseIP and ParseTCP calls that follow check one each.
  ASSERT_TRUE(RewriteEndpoints(p, MustParseAddrPort("198.18.0.2:7"), MustParseAddrPort("198.18.0.1:8080")));
  auto ip = ParseIP(p);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src.String(), "198.18.0.2");
  auto s = ParseTCP(*ip);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->dst_port, 8080);
  EXPECT_EQ(s->mss, 1400);
  // The family must stay; a refused rewrite changes nothing.
  auto before = p;
  EXPECT_FALSE(RewriteEndpoints(p, MustParseAddrPort("[::1]:1"), MustParseAddrPort("[::1]:2")));
  EXPECT_EQ(p, before);
  auto ping = BuildEcho(netip::MustParseAddr("10.0.0.1"), netip::MustParseAddr("10.0.0.2"), true, 1, 1, {});
  // The family matches here, so the refusal comes from the protocol: ICMP has no ports to rewrite.
  EXPECT_FALSE(RewriteEndpoints(ping, MustParseAddrPort("10.0.0.1:1"), MustParseAddrPort("10.0.0.2:1")));
}

// Splits a UDP packet's transport bytes into IPv4 or IPv6 fragments.
std::vector<std::vector<uint8_t>> Fragment(const std::vector<uint8_t>& whole, size_t part, uint32_t id) {
  // Builds fragments by hand, so the reassembler can be tested apart from FragmentIP. The packet
  // must parse, as the result is used unchecked, and part must be a nonzero multiple of 8 because
  // offsets are carried in 8-byte units.
  auto ip = ParseIP(whole);
  std::vector<std::vector<uint8_t>> out;
  const auto& body = ip->payload;
  for (size_t off = 0; off < body.size(); off += part) {
    const size_t n = std::min(part, body.size() - off);
    const bool more = off + n < body.size();
    auto f = BuildIP(ip->src, ip->dst, ip->protocol, body.subspan(off, n));
    if (ip->version == 4) {
      // Undo the transport checksum BuildIP wrote into a first fragment.
      std::copy(body.begin() + off, body.begin() + off + n, f.begin() + kIPv4HeaderSize);
      // 0x2000 is the more-fragments bit and the low 13 bits hold the offset in 8-byte units:
      // offset 1200 with more to come gives 0x2000 | 150 = 0x2096.
      const uint16_t v = static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8));
      f[4] = static_cast<uint8_t>(id >> 8);
      f[5] = static_cast<uint8_t>(id);
      f[6] = static_cast<uint8_t>(v >> 8);
      f[7] = static_cast<uint8_t>(v);
      // The length, id and flags changed, so the header checksum is recomputed, with its own field
      // zeroed first.
      f[10] = f[11] = 0;
      const uint16_t c = FinishChecksum(SumBytes(std::span(f).first(kIPv4HeaderSize)));
      f[10] = static_cast<uint8_t>(c >> 8);
      f[11] = static_cast<uint8_t>(c);
    } else {
      // IPv6 has no fragment fields in its fixed header, so an 8-byte fragment header goes between
      // it and the data. It takes over the original protocol number while the fixed header names
      // 44.
      std::vector<uint8_t> g(f.begin(), f.begin() + kIPv6HeaderSize);
      g[6] = 44;
      const size_t len = 8 + n;
      g[4] = static_cast<uint8_t>(len >> 8);
      g[5] = static_cast<uint8_t>(len);
      // The offset field occupies the top 13 bits, so a byte offset that is a multiple of 8
      // already sits in place and leaves bit 0 for the more flag: 1200 becomes 0x4b1.
      const uint16_t v = static_cast<uint16_t>(off | (more ? 1 : 0));
      g.insert(g.end(), {ip->protocol, 0, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v),
                         static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                         static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
      g.insert(g.end(), body.begin() + off, body.begin() + off + n);
      f = g;
    }
    out.push_back(f);
  }
  return out;
}

TEST(NetstackReassembly, RebuildsDatagramsInAnyOrder) {
  using std::chrono::seconds;
  for (const char* dst : {"10.0.0.2:9", "[fd00::2]:9"}) {
    const bool v4 = dst[0] != '[';
    std::string body(3000, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    auto whole = BuildUDP(MustParseAddrPort(v4 ? "10.0.0.1:8" : "[fd00::1]:8"), MustParseAddrPort(dst),
                          Bytes(body));
    auto frags = Fragment(whole, 1200, 42);
    // With the UDP header there are 3008 bytes to split: 1200, 1200 and 608.
    ASSERT_EQ(frags.size(), 3u);
    Reassembler r;
    std::optional<std::vector<uint8_t>> out;
    for (int i : {2, 0, 1}) {
      auto ip = ParseIP(frags[i]);
      ASSERT_TRUE(ip && ip->fragment);
      // Checked before each Add, so it proves that the datagram was not handed out while a part
      // was still absent.
      ASSERT_FALSE(out);
      out = r.Add(*ip, seconds(1));
    }
    ASSERT_TRUE(out) << dst;
    auto ip = ParseIP(*out);
    ASSERT_TRUE(ip);
    EXPECT_FALSE(ip->fragment);
    auto d = ParseUDP(*ip);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), body);
    // A finished datagram must give back its place and its bytes, or completed traffic would use
    // up the limits.
    EXPECT_EQ(r.Pending(), 0u);
    EXPECT_EQ(r.BytesHeld(), 0u);
  }
}

TEST(NetstackReassembly, BoundsOverlapsAndLifetime) {
  using std::chrono::seconds;
  auto whole = BuildUDP(MustParseAddrPort("10.0.0.1:8"), MustParseAddrPort("10.0.0.2:9"),
                        std::vector<uint8_t>(4000, 7));
  auto frags = Fragment(whole, 1000, 1);
  // Overlap: a part that starts inside another drops the datagram.
  {
    Reassembler r;
    auto a = ParseIP(frags[0]);
    r.Add(*a, seconds(0));
    auto b = *ParseIP(frags[1]);
    // Moves the second part from offset 1000 to 992, over the last 8 bytes of the first part.
    b.fragment_offset -= 8;
    EXPECT_FALSE(r.Add(b, seconds(0)));
    EXPECT_EQ(r.Pending(), 0u);
  }
  // Lifetime: parts older than it are dropped.
  {
    Reassembler r(ReassemblyLimits{.lifetime = seconds(30)});
    r.Add(*ParseIP(frags[0]), seconds(0));
    r.Add(*ParseIP(frags[1]), seconds(1));
    EXPECT_EQ(r.Pending(), 1u);
    // At 31 seconds the first part is 31 seconds old and the second exactly 30.
    r.Expire(seconds(31));
    EXPECT_EQ(r.Pending(), 0u);
    EXPECT_EQ(r.BytesHeld(), 0u);
  }
  // Limits: datagrams and bytes in progress.
  {
    Reassembler r(ReassemblyLimits{.max_datagrams = 2, .max_bytes = 2500});
    // The five ids make five separate datagrams, and none can complete from a first part alone.
    // The temporary fragment lives only until the end of this statement, so its payload view is
    // valid just for the Add call.
    for (uint32_t id = 0; id < 5; ++id) r.Add(*ParseIP(Fragment(whole, 1000, id)[0]), seconds(0));
    EXPECT_EQ(r.Pending(), 2u);
    EXPECT_LE(r.BytesHeld(), 2500u);
  }
  // A part that is not a multiple of 8 bytes without being the last.
  {
    Reassembler r;
    auto a = *ParseIP(frags[0]);
    // Cuts the part to 999 bytes while its more-fragments flag stays set, so the next part could
    // not start on an 8-byte boundary.
    a.payload = a.payload.first(999);
    EXPECT_FALSE(r.Add(a, seconds(0)));
    EXPECT_EQ(r.Pending(), 0u);
  }
}

TEST(NetstackFragmentIP, PartsFitTheMTUAndReassembleToTheDatagram) {
  using std::chrono::seconds;
  for (const char* dst : {"10.0.0.2:9", "[fd00::2]:9"}) {
    const bool v4 = dst[0] != '[';
    std::vector<uint8_t> body(5000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    auto whole = BuildUDP(MustParseAddrPort(v4 ? "10.0.0.1:8" : "[fd00::1]:8"), MustParseAddrPort(dst), body);
    EXPECT_EQ(FragmentIP(whole, 9000, 1).size(), 1u);
    // An mtu of 20 is used up by the IPv4 header alone and is less than the IPv6 one.
    EXPECT_TRUE(FragmentIP(whole, 20, 1).empty());
    auto parts = FragmentIP(whole, 1280, 77);
    // The datagram is 5008 bytes. IPv4 parts carry at most 1256 (1260 rounded down to a multiple
    // of 8), so 4 are needed; IPv6 parts carry at most 1280 - 48 = 1232, so 5 are.
    ASSERT_GE(parts.size(), 4u);
    Reassembler r;
    std::optional<std::vector<uint8_t>> out;
    for (const auto& f : parts) {
      EXPECT_LE(f.size(), 1280u);
      auto ip = ParseIP(f);
      ASSERT_TRUE(ip && ip->fragment) << dst;
      // Overwritten on each pass, so the check after the loop holds only if the last part is the
      // one that completes the datagram.
      out = r.Add(*ip, seconds(0));
    }
    ASSERT_TRUE(out) << dst;
    auto ip = ParseIP(*out);
    auto d = ParseUDP(*ip);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_TRUE(std::equal(d->payload.begin(), d->payload.end(), body.begin(), body.end()));
  }
}

}  // namespace
}  // namespace tarvok::lib::netstack
