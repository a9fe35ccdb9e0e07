/*
 * Pins the wire format to exact bytes and checks that the parsers undo the encoders. The cases
 * concentrate on edges: varint length boundaries, messages cut at each byte, lengths beyond their
 * caps, and fragments that repeat, arrive out of order or belong to another packet. The last test
 * passes authentication headers from the building functions to the parsing ones.
 */
#include "transport/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include "common/testutil/bytes.h"

namespace tarvok::transport::hysteria2 {
namespace {

using common::testutil::Cat;
using common::testutil::Ints;
using common::testutil::Str;

std::string Hex(const Bytes& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The values sit on both sides of each length boundary: 63 and 64, 16383 and 16384, 2^30-1 and
// 2^30.
TEST(Hysteria2Wire, Varints) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {{0x401, "4401"},          {63, "3f"},          {64, "4040"},
               {16383, "7fff"},          {16384, "80004000"}, {1073741823, "bfffffff"},
               {1073741824, "c000000040000000"}};
  for (const auto& c : cases) {
    Bytes b;
    AppendVarint(b, c.v);
    EXPECT_EQ(Hex(b), c.hex);
    auto back = ReadVarint(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, c.v);
    EXPECT_EQ(back->second, b.size());
    // Dropping the last byte must give none; for the one-byte case this also covers empty input.
    EXPECT_FALSE(ReadVarint(std::span(b).first(b.size() - 1))) << c.hex;
  }
  // Non-minimal forms are read too.
  EXPECT_EQ(ReadVarint(Ints({0x40, 0x05}))->first, 5u);
}

TEST(Hysteria2Wire, TCPRequestAndResponse) {
  const Bytes req = EncodeTCPRequest("example.com:443", "");
  // 4401 is the type, 0f the address length of 15, and the final 00 an empty padding.
  EXPECT_EQ(Hex(req), "44010f6578616d706c652e636f6d3a34343300");
  EXPECT_EQ(Hex(EncodeTCPResponse(true, "", "")), "000000");

  // Every cut is "need more"; the whole, followed by data, is done.
  const Bytes padded = Cat({EncodeTCPRequest("[::1]:80", "pppp"), Str("data")});
  // The request takes 2 + 1 + 8 + 1 + 4 = 16 bytes and "data" the last 4, so n runs from 0 to 15.
  for (size_t n = 0; n < padded.size() - 4; ++n) {
    TCPRequest r;
    EXPECT_EQ(ParseTCPRequest(std::span(padded).first(n), &r), Parse::kNeedMore) << n;
  }
  TCPRequest r;
  ASSERT_EQ(ParseTCPRequest(padded, &r), Parse::kDone);
  EXPECT_EQ(r.addr, "[::1]:80");
  EXPECT_EQ(r.size, padded.size() - 4);

  // A wrong type or an address beyond the cap is refused at once.
  EXPECT_EQ(ParseTCPRequest(Ints({0x44, 0x02, 0x00}), &r), Parse::kBad);
  // Holds a length of 1048576 but no address bytes, so kBad rather than kNeedMore shows that the
  // cap is tested first.
  Bytes huge;
  AppendVarint(huge, kTCPRequestID);
  AppendVarint(huge, 1u << 20);
  EXPECT_EQ(ParseTCPRequest(huge, &r), Parse::kBad);

  TCPResponse resp;
  ASSERT_EQ(ParseTCPResponse(EncodeTCPResponse(false, "no route", "xx"), &resp), Parse::kDone);
  EXPECT_FALSE(resp.ok);
  EXPECT_EQ(resp.message, "no route");
  ASSERT_EQ(ParseTCPResponse(Ints({7, 0, 0}), &resp), Parse::kDone);
  EXPECT_FALSE(resp.ok);  // undefined status: an error
}

TEST(Hysteria2Wire, UDPMessage) {
  UDPMessage m{0x01020304, 0x0506, 0, 1, "1.1.1.1:53", Str("hi")};
  // The two literals join inside the count byte 01; the 0a after it is the address length, 10.
  EXPECT_EQ(Hex(m.Pack()), "010203040506000" "10a312e312e312e313a35336869");
  auto back = UDPMessage::Unpack(m.Pack()).value();
  EXPECT_EQ(back.addr, "1.1.1.1:53");
  EXPECT_EQ(back.data, Str("hi"));
  struct Bad {
    const char* name;
    Bytes b;
  } bad[] = {
      {"short", Ints({1, 2, 3, 4, 5, 6, 0})},
      {"count 0", Ints({1, 2, 3, 4, 5, 6, 0, 0, 0})},
      {"id past count", Ints({1, 2, 3, 4, 5, 6, 2, 2, 0})},
      {"cut address", Ints({1, 2, 3, 4, 5, 6, 0, 1, 5, 'a'})},
  };
  for (const auto& c : bad) EXPECT_FALSE(UDPMessage::Unpack(c.b)) << c.name;
}

TEST(Hysteria2Wire, FragmentAndReassemble) {
  // The header is 8 + 1 + 14 = 23 bytes, leaving 1177 of 1200, so the pieces carry 1177, 1177 and
  // 646 bytes.
  UDPMessage m{9, 77, 0, 1, "example.com:53", Bytes(3000)};
  // A varying pattern makes misplaced pieces show up in the final comparison.
  for (size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<uint8_t>(i * 7);
  auto frags = Fragment(m, 1200).value();
  ASSERT_EQ(frags.size(), 3u);
  for (const auto& f : frags) EXPECT_LE(f.Pack().size(), 1200u);
  // Out of order with a repeat gives the packet once, in order.
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[2]));
  // If the repeat were counted, the next feed would complete the packet too early.
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[0]));
  auto whole = d.Feed(frags[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, m.data);
  // A new packet id drops the partial one.
  EXPECT_FALSE(d.Feed(frags[0]));
  UDPMessage other = frags[1];
  other.packet = 78;
  EXPECT_FALSE(d.Feed(other));
  // Returning to packet 77 drops 78 and starts afresh, so fragments 1 and 2 still lack 0.
  EXPECT_FALSE(d.Feed(frags[1]));
  EXPECT_FALSE(d.Feed(frags[2]));
  // No room, or beyond 255 pieces: refused.
  EXPECT_FALSE(Fragment(m, m.HeaderSize()));
  // Room for 11 bytes needs 273 fragments, over the limit; room for 12 needs 250.
  EXPECT_FALSE(Fragment(m, m.HeaderSize() + 11));
  EXPECT_TRUE(Fragment(m, m.HeaderSize() + 12));
}

TEST(Hysteria2Wire, Authentication) {
  auto req = AuthRequest("secret", 1000);
  auto info = ParseAuthRequest(req);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->auth, "secret");
  EXPECT_EQ(info->rx, 1000u);
  // Only the path changes, so valid credentials alone are not enough.
  for (auto& h : req) {
    if (h.name == ":path") h.value = "/other";
  }
  EXPECT_FALSE(ParseAuthRequest(req));

  auto ok = ParseAuthResponse(AuthResponse(true, 5000));
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.udp);
  EXPECT_EQ(ok.rx, 5000u);
  // No rate travels as "auto" and comes back as none, not as 0.
  auto automatic = ParseAuthResponse(AuthResponse(false, std::nullopt));
  EXPECT_TRUE(automatic.ok);
  EXPECT_FALSE(automatic.udp);
  EXPECT_FALSE(automatic.rx);
  EXPECT_FALSE(ParseAuthResponse({{":status", "404"}}).ok);
}

}  // namespace
}  // namespace tarvok::transport::hysteria2
