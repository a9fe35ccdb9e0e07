/*
 * Pins the wire form of the session messages with literal hex, then decodes the same bytes to show
 * that both directions agree. Alongside the round trips, truncated input must ask for more, while
 * input that can never become valid must fail with its exact error text. The padding tests inject
 * a fixed length source in place of the random one, which makes the framed output predictable, and
 * feed the writer's output to a reader.
 */
#include "lib/mux/session/protocol.h"

#include <gtest/gtest.h>

#include "lib/mux/markers.h"
#include "lib/mux/testing.h"

namespace tarvok::lib::mux::session {
namespace {

using testing::Bytes;
using testing::Hex;

TEST(MuxProtocol, ParseProtocol) {
  EXPECT_EQ(ParseProtocol(""), Protocol::kH2Mux);
  EXPECT_EQ(ParseProtocol("h2mux"), Protocol::kH2Mux);
  EXPECT_EQ(ParseProtocol("smux"), Protocol::kSmux);
  EXPECT_EQ(ParseProtocol("yamux"), Protocol::kYamux);
  auto quic = ParseProtocol("quic");
  ASSERT_FALSE(quic);
  EXPECT_EQ(quic.error().Message(), "unknown protocol: quic");
}

TEST(MuxProtocol, PreambleWithAndWithoutPadding) {
  EXPECT_EQ(EncodePreamble({.version = kVersion0, .protocol = Protocol::kSmux}, 0), Hex("00 01"));
  EXPECT_EQ(EncodePreamble({.version = kVersion1, .protocol = Protocol::kYamux}, 0),
            Hex("01 02 00"));
  auto padded = EncodePreamble({.version = kVersion1, .protocol = Protocol::kH2Mux, .padding = true}, 3);
  EXPECT_EQ(padded, Hex("01 00 01 0003 000000"));

  auto d = DecodePreamble(padded);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->consumed, padded.size());
  EXPECT_TRUE((*d)->value.padding);
  EXPECT_EQ((*d)->value.protocol, Protocol::kH2Mux);
  // Every prefix asks for more.
  for (size_t n = 0; n < padded.size(); ++n) {
    auto part = DecodePreamble(std::span(padded).first(n));
    ASSERT_TRUE(part) << n;
    EXPECT_FALSE(*part) << n;
  }
  auto bad_version = DecodePreamble(Hex("02 00"));
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error().Message(), "unsupported version: 2");
  auto bad_protocol = DecodePreamble(Hex("00 03"));
  ASSERT_FALSE(bad_protocol);
  EXPECT_EQ(bad_protocol.error().Message(), "unsupported protocol: 3");
}

TEST(MuxProtocol, StreamRequests) {
  SocksAddr v4;
  v4.type = SocksAddr::kIPv4;
  v4.ip = {8, 8, 4, 4};
  v4.port = 53;
  SocksAddr v6;
  v6.type = SocksAddr::kIPv6;
  v6.ip[15] = 1;
  v6.port = 443;
  // Each wire text is grouped as flags, address type, address and port. A domain starts with its
  // length: 0b is the 11 bytes of "example.com", and 11 the 17 bytes of the exchange name. Port
  // 443 appears as 01bb.
  struct Case {
    const char* name;
    StreamRequest request;
    const char* wire;
  } cases[] = {
      {"tcp domain", {.destination = SocksAddr::Domain("example.com", 80)},
       "0000 03 0b 6578616d706c652e636f6d 0050"},
      {"udp ipv4", {.udp = true, .destination = v4}, "0001 01 08080404 0035"},
      {"udp with addresses", {.udp = true, .packet_addr = true, .destination = v4},
       "0003 01 08080404 0035"},
      {"tcp ipv6", {.destination = v6}, "0000 04 00000000000000000000000000000001 01bb"},
      {"brutal exchange", {.destination = SocksAddr::Domain(std::string(kBrutalExchangeDomain), 0)},
       "0000 03 11 5f42727574616c427745786368616e6765 0000"},
  };
  for (const auto& c : cases) {
    auto wire = EncodeStreamRequest(c.request);
    ASSERT_TRUE(wire) << c.name;
    EXPECT_EQ(*wire, Hex(c.wire)) << c.name;
    auto back = DecodeStreamRequest(*wire);
    ASSERT_TRUE(back && *back) << c.name;
    EXPECT_EQ((*back)->consumed, wire->size()) << c.name;
    EXPECT_EQ((*back)->value.udp, c.request.udp) << c.name;
    EXPECT_EQ((*back)->value.packet_addr, c.request.packet_addr) << c.name;
    EXPECT_EQ((*back)->value.destination, c.request.destination) << c.name;
    // Leaves out only the last byte of the port, the closest a request can come to being complete,
    // and must still ask for more.
    auto part = DecodeStreamRequest(std::span(*wire).first(wire->size() - 1));
    ASSERT_TRUE(part) << c.name;
    EXPECT_FALSE(*part) << c.name;
  }
  // The type is refused although the address and port are incomplete, since no further bytes could
  // make it valid.
  auto bad = DecodeStreamRequest(Hex("0000 05 00"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown address type 5");
  // 256 is the first length that does not fit the one-byte length field.
  EXPECT_FALSE(EncodeStreamRequest({.destination = SocksAddr::Domain(std::string(256, 'a'), 1)}));
}

TEST(MuxProtocol, StatusReplies) {
  EXPECT_EQ(EncodeStreamResponse({}), Hex("00"));
  auto err = EncodeStreamResponse({.ok = false, .message = "dial failed"});
  EXPECT_EQ(err, Hex("01 0b 6469616c206661696c6564"));
  auto d = DecodeStreamResponse(err);
  ASSERT_TRUE(d && *d);
  EXPECT_FALSE((*d)->value.ok);
  EXPECT_EQ((*d)->value.message, "dial failed");
  auto unknown = DecodeStreamResponse(Hex("07"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown status 7");
  // A length beyond the limit is refused before the text is waited for.
  auto huge = DecodeStreamResponse(Hex("01 ffffffff0f"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "message too long");
  // Ten bytes with the continuation bit set exceed what a varint may use, so this fails in
  // GetUvarint, before any length limit applies.
  auto overflow = DecodeStreamResponse(Hex("01 ffffffffffffffffffff01"));
  ASSERT_FALSE(overflow);
}

TEST(MuxProtocol, BrutalExchange) {
  EXPECT_EQ(EncodeBrutalRequest(6250000), Hex("00000000005f5e10"));
  auto req = DecodeBrutalRequest(Hex("00000000005f5e10"));
  ASSERT_TRUE(req && *req);
  EXPECT_EQ((*req)->value, 6250000u);
  EXPECT_EQ(EncodeBrutalResponse({.ok = true, .receive_bps = 1250000, .message = {}}), Hex("01 00000000001312d0"));
  // ok is left at its default of false, so this encodes a refusal.
  auto refused = EncodeBrutalResponse({.message = "brutal is not enabled by the server"});
  EXPECT_EQ(refused[0], 0);
  // The text is 35 bytes long; below 128 the varint prefix takes a single byte.
  EXPECT_EQ(refused[1], 35);
  auto back = DecodeBrutalResponse(refused);
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->value.ok);
  EXPECT_EQ((*back)->value.message, "brutal is not enabled by the server");
  auto ok = DecodeBrutalResponse(Hex("01 00000000001312d0"));
  ASSERT_TRUE(ok && *ok);
  EXPECT_TRUE((*ok)->value.ok);
  EXPECT_EQ((*ok)->value.receive_bps, 1250000u);
}

TEST(MuxProtocol, PaddingOfTheFirstFrames) {
  // Two padding bytes per frame make each "ab" write 8 bytes on the wire: 4 of header, 2 of data,
  // 2 of padding.
  PaddingWriter writer([] { return uint16_t(2); });
  std::vector<uint8_t> wire;
  writer.Write(Bytes("ab"), wire);
  EXPECT_EQ(wire, Hex("0002 0002 6162 0000"));
  // Starts at 1 because the write above already used the first padded frame.
  for (int i = 1; i < kPaddedFrames; ++i) writer.Write(Bytes("ab"), wire);
  EXPECT_FALSE(writer.Padding());
  const size_t padded = wire.size();
  writer.Write(Bytes("tail"), wire);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + padded, wire.end()), Bytes("tail"));

  // The reader takes the frames back in any split.
  for (size_t step : {size_t(1), size_t(3), wire.size()}) {
    PaddingReader reader;
    std::vector<uint8_t> out;
    for (size_t off = 0; off < wire.size(); off += step) {
      reader.Read(std::span(wire).subspan(off, std::min(step, wire.size() - off)), out);
    }
    std::string want;
    for (int i = 0; i < kPaddedFrames; ++i) want += "ab";
    want += "tail";
    EXPECT_EQ(std::string(out.begin(), out.end()), want) << step;
  }

  // Samples only the range of the random lengths, not how evenly they are spread.
  for (int i = 0; i < 100; ++i) {
    const uint16_t n = RandomPaddingLength();
    ASSERT_GE(n, 256);
    ASSERT_LT(n, 768);
  }
}

TEST(MuxProtocol, LargeWritesSplitWhilePadding) {
  PaddingWriter writer([] { return uint16_t(0); });
  std::vector<uint8_t> data(70000, 'z');
  std::vector<uint8_t> wire;
  writer.Write(data, wire);
  // The 8 extra bytes are two 4-byte headers, for frames of 65535 and 4465 bytes; the padding
  // length is zero here.
  EXPECT_EQ(wire.size(), data.size() + 8);
  PaddingReader reader;
  std::vector<uint8_t> out;
  reader.Read(wire, out);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace tarvok::lib::mux::session
