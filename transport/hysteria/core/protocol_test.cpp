/*
 * Checks the wire format against bytes written out by hand, then the limits of splitting and the
 * rules of reassembly. Comparing with literal bytes matters because a round trip alone would not
 * notice an encoder and parser that share the same mistake.
 */
#include "transport/hysteria/core/protocol.h"

#include <gtest/gtest.h>

#include "common/testutil/bytes.h"

namespace tarvok::transport::hysteria::core {
namespace {

using common::testutil::Cat;
using common::testutil::Ints;
using common::testutil::Str;

TEST(HysteriaWire, HelloAndRequestBytes) {
  auto hello = EncodeClientHello(0x0102030405060708, 9, Str("abcde")).value();
  EXPECT_EQ(hello, Cat({Ints({3, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 9, 0, 5}), Str("abcde")}));
  // 19 bytes of fixed fields and 5 of authentication.
  EXPECT_EQ(hello.size(), 24u);
  auto back = ParseClientHello(hello).value();
  EXPECT_EQ(back.SendBPS, 0x0102030405060708u);
  EXPECT_EQ(back.Auth, Str("abcde"));

  EXPECT_EQ(EncodeClientRequest(false, "abc", 443).value(), Ints({0, 0, 3, 0x61, 0x62, 0x63, 0x01, 0xbb}));
  EXPECT_EQ(EncodeClientRequest(true, "", 0).value(), Ints({1, 0, 0, 0, 0}));
  auto q = ParseClientRequest(Ints({0, 0, 3, 0x61, 0x62, 0x63, 0x01, 0xbb})).value();
  EXPECT_EQ(q.Host, "abc");
  EXPECT_EQ(q.Port, 443);
  // The host length says 3 but only one byte follows, so the request is refused.
  EXPECT_FALSE(ParseClientRequest(Ints({0, 0, 3, 0x61})));

  // One byte more than a 16-bit length can express.
  std::vector<uint8_t> big(65536);
  EXPECT_FALSE(EncodeClientHello(1, 1, big));
  EXPECT_FALSE(EncodeClientRequest(false, std::string(65536, 'a'), 1));
}

TEST(HysteriaWire, ServerHeads) {
  const auto resp = Ints({1, 0, 0, 0, 0x2a, 0, 0});
  // Starts at a value other than the expected 0, so the check below shows that the parser wrote
  // it.
  uint16_t len = 9;
  auto r = ParseServerResponseHead(std::span<const uint8_t, 7>(resp.data(), 7), &len);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.UDPSessionID, 42u);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(EncodeServerResponse({false, 0, "no"}), Ints({0, 0, 0, 0, 0, 0, 2, 'n', 'o'}));

  auto hello = EncodeServerHello({true, 7, 0x1000, "hi"});
  // Only the first 19 of the 21 bytes are handed over; the length of 2 tells the reader how much
  // message is still to come.
  auto h = ParseServerHelloHead(std::span<const uint8_t, 19>(hello.data(), 19), &len);
  EXPECT_TRUE(h.OK);
  EXPECT_EQ(h.SendBPS, 7u);
  EXPECT_EQ(h.RecvBPS, 0x1000u);
  EXPECT_EQ(len, 2);
  hello[0] = 2;  // only the value 1 accepts
  EXPECT_FALSE(ParseServerHelloHead(std::span<const uint8_t, 19>(hello.data(), 19), &len).OK);
}

TEST(HysteriaWire, UdpMessagePackUnpack) {
  UdpMessage m{0x01020304, "1.1.1.1", 53, 0, 0, 1, Str("hi")};
  auto b = m.Pack();
  EXPECT_EQ(b, Cat({Ints({1, 2, 3, 4, 0, 7}), Str("1.1.1.1"), Ints({0, 53, 0, 0, 0, 1, 0, 2}), Str("hi")}));
  EXPECT_EQ(b.size(), m.Size());
  auto back = UdpMessage::Unpack(b).value();
  EXPECT_EQ(back.Host, "1.1.1.1");
  EXPECT_EQ(back.Data, Str("hi"));

  auto longer = b;
  longer.push_back('!');
  EXPECT_EQ(UdpMessage::Unpack(longer).error().Message(), "invalid data length");
  auto shorter = b;
  shorter.pop_back();
  EXPECT_EQ(UdpMessage::Unpack(shorter).error().Message(), "invalid data length");
  // Nine bytes hold the session, the host length and 3 of the 7 host bytes, so the header itself
  // is cut. That gives "EOF", unlike the missing data byte above.
  EXPECT_EQ(UdpMessage::Unpack(std::span(b).first(9)).error().Message(), "EOF");
}

TEST(HysteriaWire, FragmentsOf3000BytesAt1200) {
  // The header takes 25 bytes, 14 fixed and 11 for the host. At 1200 that leaves 1175 a fragment,
  // and 3000 - 2 * 1175 = 650 for the last.
  UdpMessage m{5, "example.com", 443, 777, 0, 1, std::vector<uint8_t>(3000)};
  for (size_t i = 0; i < m.Data.size(); ++i) m.Data[i] = static_cast<uint8_t>(i * 31);
  auto frags = FragUDPMessage(m, 1200).value();
  ASSERT_EQ(frags.size(), 3u);
  const size_t sizes[] = {1175, 1175, 650};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frags[i].Data.size(), sizes[i]);
    EXPECT_EQ(frags[i].FragID, i);
    EXPECT_EQ(frags[i].FragCount, 3);
    EXPECT_EQ(frags[i].MsgID, 777);
    EXPECT_LE(frags[i].Size(), 1200u);
  }
  // Fits: the message itself.
  EXPECT_EQ(FragUDPMessage(m, 4000).value().size(), 1u);
  // No room for data, or more than 255 fragments: refused, nothing sent.
  EXPECT_FALSE(FragUDPMessage(m, 25));
  // 3000 / 11 rounds up to 273, over the limit of 255, while 3000 / 12 is exactly 250.
  EXPECT_FALSE(FragUDPMessage(m, 25 + 11));  // 11 bytes a fragment: 273 fragments
  EXPECT_TRUE(FragUDPMessage(m, 25 + 12));   // 12 bytes: 250 fragments
}

TEST(Defragger, OrderRepeatsAndForeignIds) {
  UdpMessage m{5, "h", 1, 9, 0, 1, Str("aaaabbbbcc")};
  // One host byte, 14 of overhead and 4 of data: the ten bytes split into "aaaa", "bbbb" and "cc".
  auto frags = FragUDPMessage(m, 1 + 14 + 4).value();
  ASSERT_EQ(frags.size(), 3u);
  struct Case {
    const char* name;
    std::vector<int> order;  // -1: a fragment of another message
    std::vector<bool> completes;
  } cases[] = {
      {"in order", {0, 1, 2}, {false, false, true}},
      {"1 0 2", {1, 0, 2}, {false, false, true}},
      {"repeat counts once", {1, 1, 0, 2}, {false, false, false, true}},
      {"foreign id in the middle", {0, -1, 1, 2}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    Defragger d;
    for (size_t i = 0; i < c.order.size(); ++i) {
      // The foreign fragment has id 10 and replaces the partial message 9. Fragment 1 then starts
      // message 9 afresh, and with fragment 0 gone the last step reaches only two of three.
      UdpMessage f = c.order[i] < 0 ? UdpMessage{5, "h", 1, 10, 0, 3, Str("x")} : frags[c.order[i]];
      auto out = d.Feed(f);
      // Checked after each step, so a message delivered too early fails as well as one that never
      // completes.
      EXPECT_EQ(out.has_value(), c.completes[i]) << c.name << " step " << i;
      if (out) {
        EXPECT_EQ(out->Data, Str("aaaabbbbcc")) << c.name;
        EXPECT_EQ(out->FragCount, 1);
      }
    }
  }
  Defragger d;
  // Ids count from 0, so 3 is already out of range for a count of 3.
  EXPECT_FALSE(d.Feed({5, "h", 1, 9, 3, 3, Str("x")}));  // id beyond count
  EXPECT_EQ(d.Feed({5, "h", 1, 0, 0, 1, Str("x")})->Data, Str("x"));
  // A count of 0 is treated like 1: the message comes back at once instead of waiting for
  // fragments.
  EXPECT_EQ(d.Feed({5, "h", 1, 0, 0, 0, Str("y")})->Data, Str("y"));
}

}  // namespace
}  // namespace tarvok::transport::hysteria::core
