/*
 * Checks the UoT byte formats first as plain encode and decode calls, then through the packet
 * connections that NewConn and NewLazyConn build over a scripted stream. WriteCounting sits
 * beneath the connection where the outgoing bytes matter, and ScriptConn plays back prepared
 * chunks where reading matters. Send and Receive carry one packet each, and Await runs them on the
 * worker's executor and hands the result back to the test. Expected bytes are spelled out in hex,
 * so an encoder and a decoder that share one mistake still fail.
 */
#include "transport/uot/uot.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "transport/uot/conn.h"

namespace tarvok::transport::uot {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::Address;
using net::testing::Await;
using net::testing::ScriptConn;
using net::testing::Worker;

// The loop variable is unsigned char because a plain char may be negative above 0x7f, and c >> 4
// would then index before the digit table.
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Records every write on its own, so a test sees how many writes a packet
// took.
class WriteCounting final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  // Takes the whole span at once and copies it, since the sender's frame buffer need not outlive
  // the write. Reporting p.size() means a caller sees no short write, so one entry in writes is
  // exactly one call.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    co_return p.size();
  }
  std::vector<std::string> writes;
};

// The connection, payload and address are taken by value so that the coroutine frame owns them.
// The span handed to WriteTo points into that payload and has to stay valid until the write is
// done.
asio::awaitable<Result<size_t>> Send(std::shared_ptr<net::PacketConn> pc, std::string payload,
                                     Address to) {
  auto write = pc->WriteTo(std::as_bytes(std::span(payload)), to);
  co_return co_await std::move(write);
}

// An empty err means the read succeeded; payload and from are filled in that case alone.
struct Received {
  std::string payload;
  std::string from;
  std::string err;
};
// buf_size is the room offered for one payload. Tests pass 64 for ample space, or a size below the
// payload's to provoke the short buffer error.
asio::awaitable<Received> Receive(std::shared_ptr<net::PacketConn> pc, size_t buf_size) {
  std::vector<std::byte> buf(buf_size);
  auto read = pc->ReadFrom(buf);
  auto got = co_await std::move(read);
  Received out;
  if (!got) {
    out.err = got.error().Message();
    co_return out;
  }
  out.payload.assign(reinterpret_cast<const char*>(buf.data()), got->size);
  out.from = got->from.String();
  co_return out;
}

const std::string kHundred(100, 'x');
const std::string kTwelve = "example.test";  // 12 characters

TEST(UoTPacket, KnownAnswerHeaders) {
  struct Case {
    std::string dest;
    size_t payload;
    std::string header_hex;
  } cases[] = {
      {"192.0.2.1:53", 100,
       "00c0000201003500"
       "64"},
      {kTwelve + ":443", 5, "020c" + Hex(kTwelve) + "01bb0005"},
      {"[2001:db8::1]:8080", 0,
       "01"
       "20010db8000000000000000000000001"
       "1f900000"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(AppendPacketHeader(out, socks5::ParseAddr(c.dest), c.payload)) << c.dest;
    // AppendPacketHeader writes the header alone, so out has no payload bytes here. Decoding it
    // still succeeds below, with the payload size known before the payload arrives.
    EXPECT_EQ(Hex(std::string(out.begin(), out.end())), c.header_hex) << c.dest;
    // And back: the same source, length and header size.
    auto decoded = DecodePacketHeader(out);
    ASSERT_TRUE(decoded.has_value()) << c.dest;
    auto& h = std::get<PacketHeader>(*decoded);
    EXPECT_EQ(h.source.String(), socks5::ParseAddr(c.dest).String());
    EXPECT_EQ(h.payload_size, c.payload);
    EXPECT_EQ(h.header_size, out.size());
    // Every shorter prefix asks for more, never for fewer bytes than it has.
    for (size_t n = 0; n < out.size(); ++n) {
      auto partial = DecodePacketHeader(std::span(out).first(n));
      ASSERT_TRUE(partial.has_value());
      auto* more = std::get_if<NeedMore>(&*partial);
      ASSERT_NE(more, nullptr) << c.dest << " at " << n;
      // A reader that gathers bytes until it has total would loop without progress if total were
      // not above what it already holds.
      EXPECT_GT(more->total, n);
    }
  }
}

// The length field has 16 bits, so 65535 is the largest payload it can state and 65536 is the
// first that must fail. Both failures have to leave out untouched, because a caller may already
// hold other bytes in it.
TEST(UoTPacket, RefusesWhatCannotBeFramed) {
  std::vector<uint8_t> out;
  EXPECT_EQ(AppendPacketHeader(out, socks5::Addr(), 1).error().Message(), "address is invalid");
  EXPECT_EQ(AppendPacketHeader(out, socks5::ParseAddr("1.2.3.4:5"), 65536).error().Message(),
            "UoT write: payload too large");
  EXPECT_TRUE(out.empty());
  // Families 0, 1 and 2 are taken by the known answers above, which makes 3 the first value to
  // refuse.
  const uint8_t bad_family[] = {3, 1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(DecodePacketHeader(bad_family).error().Message(), "UoT read: bad address family");
}

// A request numbers its address types differently from a packet header: IPv4 is 01 here but 00
// there, and a name is 03 here but 02 there. The same destination therefore has two encodings that
// must not be mixed up.
TEST(UoTRequest, ConnectFlagThenSocksAddressAndBack) {
  Request r{false, socks5::ParseAddr("192.0.2.1:53")};
  auto bytes = EncodeRequest(r);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(Hex(std::string(bytes->begin(), bytes->end())),
            "00"
            "01c00002010035");
  Request connect{true, socks5::ParseAddr(kTwelve + ":443")};
  auto cbytes = *EncodeRequest(connect);
  EXPECT_EQ(Hex(std::string(cbytes.begin(), cbytes.end())),
            "01"
            "030c" +
                Hex(kTwelve) + "01bb");
  auto decoded = DecodeRequest(cbytes);
  ASSERT_TRUE(decoded.has_value());
  auto& d = std::get<DecodedRequest>(*decoded);
  EXPECT_TRUE(d.request.connect);
  EXPECT_EQ(d.request.destination.String(), kTwelve + ":443");
  EXPECT_EQ(d.consumed, cbytes.size());
  // The full request is 17 bytes: flag, type, length byte, 12 characters and 2 port bytes. Each
  // cut from 0 to 16 bytes has to ask for more instead of failing, since a stream may deliver it
  // in parts.
  for (size_t n = 0; n < cbytes.size(); ++n) {
    auto partial = DecodeRequest(std::span(cbytes).first(n));
    ASSERT_TRUE(partial.has_value());
    EXPECT_TRUE(std::holds_alternative<NeedMore>(*partial)) << n;
  }
  const uint8_t bad_flag[] = {2, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(DecodeRequest(bad_flag).error().Message(), "UoT request: bad connect flag");
  const uint8_t bad_type[] = {0, 9, 0};
  EXPECT_EQ(DecodeRequest(bad_type).error().Message(), "UoT request: bad address");
  // A default Request has no destination, so there is no address to encode.
  EXPECT_EQ(EncodeRequest(Request{}).error().Message(), "address is invalid");
}

// Name and version must map both ways. A host that is not a marker gives 0, which lets a caller
// tell an ordinary destination from a UoT one.
TEST(UoTMagic, TheTwoMarkersAndTheirVersions) {
  EXPECT_EQ(MagicAddress(kVersion1), kMagicAddressV1);
  EXPECT_EQ(MagicAddress(kVersion2), kMagicAddressV2);
  EXPECT_NE(kMagicAddressV1, kMagicAddressV2);
  EXPECT_EQ(VersionOfMagicAddress(kMagicAddressV1), kVersion1);
  EXPECT_EQ(VersionOfMagicAddress(kMagicAddressV2), kVersion2);
  EXPECT_EQ(VersionOfMagicAddress("example.com"), 0);
}

// Both client forms: what leaves on the stream, in how many writes.
TEST(UoTConn, ImmediateAndLazyFormsOnTheWire) {
  Worker w;
  // One complete packet of 109 bytes: 9 of header, where 0064 is the length 100, and then the
  // payload. Both the immediate and the lazy form must produce it unchanged.
  const std::string packet_hex =
      "00c00002010035"
      "0064" +
      Hex(kHundred);
  {
    auto stream = std::make_shared<WriteCounting>(std::vector<std::string>{});
    auto pc = NewConn(stream);
    EXPECT_TRUE(stream->writes.empty());  // nothing before the first packet
    auto n = Await(w.ex(), Send(pc, kHundred, Address::IP("udp", "192.0.2.1", 53)));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 100u);  // the payload, not the frame
    ASSERT_EQ(stream->writes.size(), 1u);
    EXPECT_EQ(Hex(stream->writes[0]), packet_hex);
  }
  {
    auto stream = std::make_shared<WriteCounting>(std::vector<std::string>{});
    auto pc = NewLazyConn(stream, Request{false, socks5::ParseAddr("192.0.2.1:53")});
    ASSERT_TRUE(pc.has_value());
    EXPECT_TRUE(stream->writes.empty());
    ASSERT_TRUE(Await(w.ex(), Send(*pc, kHundred, Address::IP("udp", "192.0.2.1", 53))));
    // This packet goes to another destination than the request names. Outside connect mode each
    // packet has its own address, so the second write must show the name and port 443.
    ASSERT_TRUE(Await(w.ex(), Send(*pc, "ab", Address::Domain("udp", kTwelve, 443))));
    ASSERT_EQ(stream->writes.size(), 2u);
    // Request and first packet in one write; the request only once.
    EXPECT_EQ(Hex(stream->writes[0]),
              "00"
              "01c00002010035" +
                  packet_hex);
    EXPECT_EQ(Hex(stream->writes[1]), "020c" + Hex(kTwelve) +
                                          "01bb"
                                          "0002" +
                                          Hex("ab"));
  }
  {
    // Connect mode: packets are length and payload, whatever they name.
    auto stream = std::make_shared<WriteCounting>(std::vector<std::string>{});
    auto pc = *NewLazyConn(stream, Request{true, socks5::ParseAddr("192.0.2.1:53")});
    ASSERT_TRUE(Await(w.ex(), Send(pc, "ab", Address::IP("udp", "10.0.0.1", 1))));
    EXPECT_EQ(Hex(stream->writes[0]),
              "01"
              "01c00002010035"
              "0002" +
                  Hex("ab"));
  }
  // A request without a destination is refused when the connection is made, before a packet could
  // be queued behind it.
  EXPECT_FALSE(NewLazyConn(std::make_shared<WriteCounting>(std::vector<std::string>{}), Request{}));
}

// Reads two digits per byte and drops an odd last digit. std::stoi throws on text that does not
// start with a hex digit, so a typo in a constant ends the test.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(UoTConn, ReadsPacketsWhateverTheStreamChunking) {
  Worker w;
  const std::string first = Unhex(
                                "00c00002010035"
                                "0003") +
                            "abc";
  const std::string second = Unhex("020c" + Hex(kTwelve) +
                                   "01bb"
                                   "0002") +
                             "de";
  const std::string stream_bytes = first + second;
  // One chunk, byte by byte, and cut inside the second header.
  std::vector<std::vector<std::string>> chunkings = {
      {stream_bytes},
      {},
      {first.substr(0, 9), first.substr(9) + second.substr(0, 3), second.substr(3)}};
  // Fills the entry left empty above with one chunk per byte. In the third entry the first cut, at
  // 9, falls right after the first header, so "abc" arrives together with 3 bytes of the second
  // header, and those must be kept for the next read.
  for (char c : stream_bytes) chunkings[1].push_back(std::string(1, c));
  for (const auto& chunks : chunkings) {
    auto pc = NewConn(std::make_shared<ScriptConn>(chunks));
    auto a = Await(w.ex(), Receive(pc, 64));
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.payload, "abc");
    EXPECT_EQ(a.from, "192.0.2.1:53");
    auto b = Await(w.ex(), Receive(pc, 64));
    EXPECT_EQ(b.payload, "de");
    EXPECT_EQ(b.from, kTwelve + ":443");
    // The stream's own end comes through as it is.
    EXPECT_EQ(Await(w.ex(), Receive(pc, 64)).err, "EOF");
  }
}

// A packet that does not fit the reader's buffer must still be consumed whole. If the fifth byte
// of "12345" stayed in the stream, the next read would take it for a family byte and lose the
// packet boundaries.
TEST(UoTConn, PayloadFailuresSayUoTReadAndKeepTheFraming) {
  Worker w;
  const std::string big = Unhex(
                              "00c00002010035"
                              "0005") +
                          "12345";
  const std::string next = Unhex(
                               "00c00002010035"
                               "0001") +
                           "z";
  {
    auto pc = NewConn(std::make_shared<ScriptConn>(std::vector<std::string>{big + next}));
    auto a = Await(w.ex(), Receive(pc, 4));
    EXPECT_EQ(a.err, "UoT read: short buffer");
    // The same connection is read again with the same 4-byte buffer; getting "z" proves that the
    // rest of the big packet was skipped.
    auto b = Await(w.ex(), Receive(pc, 4));
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(b.payload, "z");
  }
  {
    // The stream ends inside a payload.
    auto pc = NewConn(std::make_shared<ScriptConn>(std::vector<std::string>{big.substr(0, 11)}));
    // The 11 bytes are the 9-byte header and 2 of the 5 payload bytes. An end at this point is an
    // error of its own, unlike the plain EOF between packets.
    EXPECT_EQ(Await(w.ex(), Receive(pc, 64)).err, "UoT read: unexpected EOF");
  }
  {
    // Connect mode: the request's destination is every packet's source.
    auto stream = std::make_shared<ScriptConn>(std::vector<std::string>{Unhex("0002") + "hi"});
    // The stream holds no address, just the length 0002 and "hi", so the source reported below can
    // come from the request alone.
    auto pc = *NewLazyConn(stream, Request{true, socks5::ParseAddr("192.0.2.1:53")});
    auto a = Await(w.ex(), Receive(pc, 64));
    EXPECT_EQ(a.payload, "hi");
    EXPECT_EQ(a.from, "192.0.2.1:53");
  }
}

}  // namespace
}  // namespace tarvok::transport::uot
