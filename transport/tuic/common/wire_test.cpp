/*
 * Tests the codec and the fragment code without a network. Encodings are compared with hexadecimal
 * texts, so a change of field order or width shows up byte by byte, while encoder, BytesLen and
 * CommandLength are held against each other for size. The fragment tests cut one packet with
 * Fragment and feed the pieces to a Defragger in various orders, altered or late. Times are passed
 * in as t0 plus an offset, so expiry is tested without waiting.
 */
#include "transport/tuic/common/wire.h"

#include <gtest/gtest.h>

#include "lib/quic/errors.h"
#include "transport/tuic/common/frag.h"

namespace tarvok::transport::tuic::common {
namespace {

using lib::netip::MustParseAddr;

// Spaces may stand between pairs but not inside one: in "05 01" the loop reads 05, steps over the
// space at index 2 and reads 01 from index 3.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Packet V6Packet(size_t n) {
  Packet p;
  p.addr = NewAddressAddrPort(lib::netip::AddrPort(MustParseAddr("2001:db8::1"), 443));
  p.data.assign(n, 0xAB);
  return p;
}

TEST(TuicWire, SizesAndConstants) {
  EXPECT_EQ(PacketHeaderLen(kVersion4), 27u);
  EXPECT_EQ(PacketHeaderLen(kVersion5), 29u);
  EXPECT_EQ(kMaxFragmentLenV5, 1168u);
  // The 100 data bytes come on top of headers of 29 and 27. The bytes written, BytesLen and
  // CommandLength must all agree on the sum.
  for (auto [version, want] : {std::pair{kVersion5, 129u}, std::pair{kVersion4, 127u}}) {
    Bytes out;
    ASSERT_TRUE(AppendPacket(version, V6Packet(100), out));
    EXPECT_EQ(out.size(), want);
    EXPECT_EQ(V6Packet(100).BytesLen(version), want);
    Length l = CommandLength(version, out);
    EXPECT_TRUE(l.complete);
    EXPECT_EQ(l.total, want);
  }
  Bytes a4, a5;
  AppendAuthenticate(kVersion4, {}, a4);
  AppendAuthenticate(kVersion5, {}, a5);
  EXPECT_EQ(a4.size(), 34u);
  EXPECT_EQ(a5.size(), 50u);
}

TEST(TuicWire, EncodingsByteForByte) {
  struct Case {
    std::string name;
    Bytes got;
    std::string want;
  };
  // The wanted texts are spaced by field. In the first one 0B is the length of the 11-letter name
  // and 01BB is port 443.
  std::vector<Case> cases;
  {
    Bytes b;
    AppendConnect(kVersion5, NewAddress("example.com", {}, 443).value(), b);
    cases.push_back({"v5 connect to a name", b, "05 01 00 0B 6578616D706C652E636F6D 01BB"});
  }
  {
    Bytes b;
    AppendConnect(kVersion5, NewAddress("", {}, 80).value(), b);
    cases.push_back({"no host, no IP: the empty name", b, "05 01 00 00 0050"});
  }
  {
    Bytes b;
    AppendConnect(kVersion4, NewAddress("", MustParseAddr("::ffff:192.0.2.1"), 53).value(), b);
    cases.push_back({"mapped IP from a record stays v6", b, "04 01 02 00000000000000000000FFFFC0000201 0035"});
  }
  {
    Bytes b;
    AppendConnect(kVersion4, NewAddressAddrPort(lib::netip::MustParseAddrPort("[::ffff:192.0.2.1]:53")), b);
    cases.push_back({"mapped IP as addr-port is v4", b, "04 01 01 C0000201 0035"});
  }
  {
    Bytes b;
    Packet p;
    p.assoc_id = 7;
    p.pkt_id = 0x1234;
    p.frag_total = 3;
    p.frag_id = 2;
    // The type "none" is the single byte FF, so the data follows it directly, with no port
    // between.
    p.addr.type = kAddrNone;
    p.data = {1, 2};
    ASSERT_TRUE(AppendPacket(kVersion5, p, b));
    cases.push_back({"v5 later fragment", b, "05 02 0007 1234 03 02 0002 FF 0102"});
  }
  {
    Bytes b;
    // Four commands go into one vector, which also shows that each writer appends to what is
    // there.
    AppendDissociate(kVersion4, 0x01020304, b);
    AppendDissociate(kVersion5, 0x0102, b);
    AppendHeartbeat(kVersion5, b);
    AppendResponse({0xFF}, b);
    cases.push_back({"dissociate, heartbeat, response", b, "04 03 01020304 05 03 0102 05 04 04 FF FF"});
  }
  for (const auto& c : cases) EXPECT_EQ(c.got, Hex(c.want)) << c.name;
}

TEST(TuicWire, AddressReadAndText) {
  // v5 "none" is one byte; v4 reads a port behind 0xFF like any unlisted type.
  auto v5 = ReadPacket(kVersion5, Hex("05 02 0001 0002 02 01 0000 FF"));
  ASSERT_TRUE(v5) << v5.error().Message();
  EXPECT_EQ(v5->addr.type, kAddrNone);
  EXPECT_TRUE(v5->addr.addr.empty());
  EXPECT_EQ(v5->addr.port, 0);
  auto v4 = ReadConnect(kVersion4, Hex("04 01 FF 0050"));
  ASSERT_TRUE(v4);
  // 0x0050 is 80; no address bytes stand between the type and the port.
  EXPECT_EQ(v4->port, 80);

  struct Text {
    Address a;
    std::string want;
    Bytes socks;
  };
  Address ipv4 = NewAddressAddrPort(lib::netip::MustParseAddrPort("192.0.2.1:53"));
  // Given as host text, "::1" stays a name. Its SOCKS form therefore has type 3 and a length byte
  // of 3, although String prints it in brackets like an IPv6 address.
  Address v6name = NewAddress("::1", {}, 53).value();
  Address name = NewAddress("proxy", {}, 80).value();
  for (const auto& t : std::vector<Text>{
           {ipv4, "192.0.2.1:53", Hex("01 C0000201 0035")},
           {v6name, "[::1]:53", Hex("03 03 3A3A31 0035")},
           {name, "proxy:80", Hex("03 05 70726F7879 0050")},
       }) {
    EXPECT_EQ(t.a.String(), t.want);
    EXPECT_EQ(t.a.SocksAddr(), t.socks) << t.want;
  }
  // One byte more than the length byte can express.
  EXPECT_FALSE(NewAddress(std::string(256, 'a'), {}, 1));
}

TEST(TuicWire, ReadersCheckTypeAndLength) {
  // The type is checked before the address is decoded, so the error names the type found.
  auto wrong = ReadConnect(kVersion5, Hex("05 02 0000"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "error command type: Packet");
  auto unknown = ReadConnect(kVersion5, Hex("05 09"));
  // The head alone is enough here: type 9 is refused before the missing address is noticed.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "error command type: UnknowCommand: 0x9");
  EXPECT_EQ(CommandTypeString(0xFF, kVersion5), "UnknowCommand: 0xff");
  EXPECT_EQ(CommandTypeString(0xFF, kVersion4), "Response");

  // LEN promises 5 bytes but 2 follow. The fixed part of 8 and the IPv4 address of 7 end at 15, so
  // 20 bytes are needed and 17 are there.
  auto cut = ReadPacket(kVersion4, Hex("04 02 00000001 0005 01 7F000001 0035 0102"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), lib::runtime::ErrUnexpectedEOF()));

  EXPECT_FALSE(ReadResponse(Hex("04 FF 01"))->IsFailed());
  EXPECT_TRUE(ReadResponse(Hex("04 FF FF"))->IsFailed());

  // CommandLength grows its demand as the prefix grows.
  Bytes full;
  AppendConnect(kVersion5, NewAddress("example.com", {}, 443).value(), full);
  // The demands run 2 for the head, 3 for the address type, 4 for the name's length byte, and then
  // the complete total of 2 + 15 = 17.
  size_t seen = 0;
  for (;;) {
    Length l = CommandLength(kVersion5, std::span(full).first(seen));
    if (l.complete) {
      EXPECT_EQ(l.total, full.size());
      break;
    }
    // A demand no larger than what was already shown would leave a reader waiting without
    // progress.
    ASSERT_GT(l.total, seen);
    seen = l.total;
  }
}

TEST(TuicWire, TokenIsBlake3OfText) {
  // BLAKE3("") from the published vectors.
  auto t = GenTKN("");
  EXPECT_EQ(Bytes(t.begin(), t.end()),
            Hex("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
}

// Fragmentation and reassembly.

Packet Payload(size_t n) {
  Packet p;
  p.assoc_id = 9;
  p.pkt_id = 77;
  p.addr = NewAddressAddrPort(lib::netip::MustParseAddrPort("192.0.2.1:53"));
  // The pattern repeats every 256 bytes, which does not divide 1000, so pieces joined in the wrong
  // order are noticed: the second fragment starts with 88 and not 0.
  for (size_t i = 0; i < n; ++i) p.data.push_back(static_cast<uint8_t>(i * 7));
  return p;
}

TEST(TuicFrag, SplitsIntoSharedIdAndAddressOnlyFirst) {
  auto frags = Fragment(Payload(2500), 1000);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  const size_t sizes[] = {1000, 1000, 500};
  for (size_t i = 0; i < 3; ++i) {
    const Packet& f = (*frags)[i];
    EXPECT_EQ(f.frag_total, 3);
    EXPECT_EQ(f.frag_id, i);
    EXPECT_EQ(f.pkt_id, 77);
    EXPECT_EQ(f.data.size(), sizes[i]);
    EXPECT_EQ(f.addr.type, i == 0 ? kAddrIPv4 : kAddrNone);
  }
  struct Refused {
    size_t n;
    int64_t size;
  };
  // A size below 1 is refused whatever the data. 256 bytes at one byte each would need 256
  // fragments, one more than allowed; the check after the loop shows that 255 still pass.
  for (auto r : {Refused{10, 0}, Refused{10, -1}, Refused{256, 1}}) {
    auto f = Fragment(Payload(r.n), r.size);
    ASSERT_FALSE(f) << r.n << " at " << r.size;
    EXPECT_TRUE(Is(f.error(), lib::quic::ErrDatagramTooLarge()));
  }
  EXPECT_EQ(Fragment(Payload(255), 1)->size(), 255u);
}

TEST(TuicFrag, Reassembly) {
  using C = Defragger::Clock;
  const auto t0 = C::now();
  auto frags = Fragment(Payload(2500), 1000).value();
  struct Case {
    std::string name;
    std::vector<int> order;  // indexes into frags; -1 a fragment with FRAG_ID = FRAG_TOTAL
    int completes_at;        // index in order where the whole packet comes out; -1 never
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2}, 2},
      {"2-0-1", {2, 0, 1}, 2},
      {"repeat does not complete", {0, 0, 1, 1}, -1},
      {"repeat then the rest", {1, 1, 0, 2}, 3},
      {"out of range dropped", {-1, 0, 1, 2}, 3},
  };
  for (const auto& c : cases) {
    // A new reassembler per case, so that no unfinished set carries over.
    Defragger d;
    int done = -1;
    for (size_t i = 0; i < c.order.size(); ++i) {
      Packet p;
      if (c.order[i] < 0) {
        p = frags[1];
        // Valid ids for a total of 3 are 0 to 2, so Feed refuses this one before it touches the
        // set.
        p.frag_id = 3;
      } else {
        p = frags[c.order[i]];
      }
      // Every piece arrives at t0, so the time-out plays no part in these cases.
      auto whole = d.Feed(p, t0);
      if (whole) {
        done = static_cast<int>(i);
        EXPECT_EQ(whole->data, Payload(2500).data) << c.name;
        // The address must be that of fragment 0, even when it was not the first to arrive.
        EXPECT_EQ(whole->addr, Payload(0).addr) << c.name;
        EXPECT_EQ(whole->frag_total, 1);
      }
    }
    EXPECT_EQ(done, c.completes_at) << c.name;
  }
}

TEST(TuicFrag, MismatchExpiryAndBounds) {
  using C = Defragger::Clock;
  const auto t0 = C::now();
  auto frags = Fragment(Payload(2500), 1000).value();
  {
    // Another FRAG_TOTAL for the same id restarts the set.
    Defragger d;
    EXPECT_FALSE(d.Feed(frags[0], t0));
    Packet odd = frags[1];
    odd.frag_total = 4;
    // Drops the set that holds fragment 0 and opens one with a total of 4. The next fragment says
    // 3 again, so it drops that set in turn and opens a third, which the last call completes.
    EXPECT_FALSE(d.Feed(odd, t0));
    EXPECT_FALSE(d.Feed(frags[1], t0));
    EXPECT_FALSE(d.Feed(frags[2], t0));  // fragment 0 was dropped with the old set
    EXPECT_TRUE(d.Feed(frags[0], t0));
  }
  {
    // Another association's fragments with the same id are a separate set.
    Defragger d;
    Packet other = frags[0];
    other.assoc_id = 10;
    EXPECT_FALSE(d.Feed(frags[0], t0));
    EXPECT_FALSE(d.Feed(other, t0));
    EXPECT_FALSE(d.Feed(frags[1], t0));
    // Fragments 1 and 2 belong to association 9, so its set is complete, while that of association
    // 10 still holds just fragment 0.
    EXPECT_TRUE(d.Feed(frags[2], t0));
  }
  {
    // A later fragment that carries an address does not belong.
    Defragger d;
    Packet bad = frags[1];
    bad.addr = frags[0].addr;
    EXPECT_FALSE(d.Feed(frags[0], t0));
    EXPECT_FALSE(d.Feed(bad, t0));
    // The misplaced address drops the set begun by fragment 0, and the bad fragment opens none in
    // its place.
    EXPECT_EQ(d.Sets(), 0u);
  }
  {
    // Sets expire; the number of sets is bounded.
    Defragger d(2, std::chrono::seconds(10));
    EXPECT_FALSE(d.Feed(frags[0], t0));
    // After 11 seconds the set with fragment 0 has expired. Fragments 1 and 2 form a new set,
    // which stays incomplete without it.
    EXPECT_FALSE(d.Feed(frags[1], t0 + std::chrono::seconds(11)));
    EXPECT_FALSE(d.Feed(frags[2], t0 + std::chrono::seconds(11)));
    // The set from second 11 is still alive when id 1 joins it. From id 2 on, each new set pushes
    // out the oldest, so ids 4 and 5 remain.
    for (uint16_t id = 1; id <= 5; ++id) {
      Packet p = frags[0];
      p.pkt_id = id;
      (void)d.Feed(p, t0 + std::chrono::seconds(12));
    }
    EXPECT_EQ(d.Sets(), 2u);
  }
  {
    // 65536 bytes cannot be gathered.
    Defragger d;
    auto big = Fragment(Payload(65535), 1000).value();
    // 65535 bytes at 1000 make 66 fragments, the last with 535 bytes. One byte more brings the sum
    // to 65536 on the last Feed, which then returns nothing.
    big.back().data.push_back(1);
    std::optional<Packet> whole;
    for (auto& f : big) whole = d.Feed(f, t0);
    EXPECT_FALSE(whole);
  }
  // Not a fragment: returned at once.
  Defragger d;
  Packet single = Payload(10);
  // A total of 0 is treated like 1, since Feed hands back anything below 2.
  single.frag_total = 0;
  EXPECT_TRUE(d.Feed(single, t0));
}

}  // namespace
}  // namespace tarvok::transport::tuic::common
