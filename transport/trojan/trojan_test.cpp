/*
 * Tests the Trojan format at three levels: the stateless encoders and parsers on byte arrays,
 * RequestCodec fed by hand in pieces, and the connection wrappers over a pipe or a scripted
 * connection. The recurring checks are that incomplete input is told apart from bad input, that no
 * byte behind a request or frame is taken, and that a stream cut part way is told apart from one
 * that ends cleanly. Coroutines run to completion through RunOn, so each test body reads in
 * sequence.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "common/testutil/bytes.h"
#include "lib/runtime/test_util.h"
#include "transport/trojan/conn.h"
#include "transport/trojan/trojan.h"

namespace tarvok::transport::trojan {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using common::testutil::Bytes;
using common::testutil::Cat;

Bytes B(std::string_view s) { return common::testutil::Str(s); }

TEST(TrojanCodec, KeyAndRequestBytes) {
  EXPECT_EQ(Key(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  std::string k = Key("Any Password");
  EXPECT_EQ(k.size(), kKeyLength);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto request = EncodeRequest(Key(""), kCommandTCP, socks5::ParseAddr("1.2.3.4:80"));
  // After the key and CR LF come the command 0x01, the IPv4 type 0x01, four address bytes, port
  // 0x0050 = 80 and the closing CR LF.
  EXPECT_EQ(request, Cat({B(Key("")), {0x0d, 0x0a, 0x01, 0x01, 1, 2, 3, 4, 0x00, 0x50, 0x0d, 0x0a}}));
  auto parsed = ParseRequest(request, true);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->key, Key(""));
  EXPECT_EQ((*parsed)->command, kCommandTCP);
  EXPECT_EQ((*parsed)->target.String(), "1.2.3.4:80");
  EXPECT_EQ((*parsed)->size, request.size());
  // Every shorter prefix is incomplete, never an error.
  for (size_t n = 0; n < request.size(); ++n) {
    // The longest prefix lacks only the final LF, which shows that ParseRequest waits for the
    // closing bytes although it does not compare them.
    auto p = ParseRequest(std::span(request).first(n), true);
    ASSERT_TRUE(p) << n;
    EXPECT_FALSE(*p) << n;
  }
  // A stream of a multiplexed session: command and address only.
  Bytes stream = {kCommandMux, 0x03, 0x06, 'a', '.', 't', 'e', 's', 't', 0x01, 0xbb};
  // Without a key neither CR LF is expected, so the request ends with the port, 0x01bb = 443.
  auto in_session = ParseRequest(stream, false);
  ASSERT_TRUE(in_session && *in_session);
  EXPECT_EQ((*in_session)->command, kCommandMux);
  EXPECT_EQ((*in_session)->target.String(), "a.test:443");
  // Type 9 has to fail outright; nullopt would make a caller wait for bytes that cannot help.
  EXPECT_FALSE(ParseRequest(Bytes{1, 9, 0, 0}, false));
}

TEST(TrojanCodec, FrameLimitsAndAddresses) {
  const auto v4 = socks5::ParseAddr("127.0.0.1:53");
  struct Case {
    Bytes bytes;
    std::string error;  // empty: parses
    size_t length = 0;
    std::string addr = "";
  };
  // The length limit is inclusive: 0x2000 = 8192 parses and 0x2001 is the first refused. The case
  // with 'x', 'y' in place of CR LF parses too, since the parser skips those bytes unread.
  const Case cases[] = {
      {Cat({Bytes(v4.Bytes().begin(), v4.Bytes().end()), {0x20, 0x00, '\r', '\n'}}), "", 8192,
       "127.0.0.1:53"},
      {Cat({Bytes(v4.Bytes().begin(), v4.Bytes().end()), {0x20, 0x01, '\r', '\n'}}), "packet invalid"},
      {Cat({Bytes(v4.Bytes().begin(), v4.Bytes().end()), {0xff, 0xff, '\r', '\n'}}), "packet invalid"},
      {Cat({Bytes(v4.Bytes().begin(), v4.Bytes().end()), {0x00, 0x00, 'x', 'y'}}), "", 0,
       "127.0.0.1:53"},
      {{0x03, 0x06, 'a', '.', 't', 'e', 's', 't', 0x00, 0x35, 0x00, 0x01, '\r', '\n'}, "", 1,
       "a.test:53"},
      {{0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "read addr error"},
  };
  for (const auto& c : cases) {
    auto h = ParseFrameHeader(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(h && *h) << (h ? "incomplete" : h.error().Message());
    EXPECT_EQ((*h)->length, c.length);
    EXPECT_EQ((*h)->addr.String(), c.addr);
    // The cases hold headers only, even where the length announces payload, so the bytes consumed
    // must equal the whole input.
    EXPECT_EQ((*h)->size, c.bytes.size());
  }
  Bytes max(kMaxPacketSize, 7);
  auto frame = EncodeFrame(v4, max);
  ASSERT_TRUE(frame);
  // The largest payload adds only the address and 4 bytes of header; one byte more is refused
  // below.
  EXPECT_EQ(frame->size(), v4.size() + 4 + kMaxPacketSize);
  Bytes over(kMaxPacketSize + 1, 7);
  auto refused = EncodeFrame(v4, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "packet too large");
  EXPECT_FALSE(EncodeFrame(socks5::Addr(), Bytes{1}));
}

// Frames over a pipe: one datagram per read, whole, with its own address.
TEST(TrojanPacketConn, OneDatagramPerReadAndDomainsOnTheServerSide) {
  auto ex = lib::runtime::testing::SharedRuntime().Next();
  lib::runtime::testing::RunOn(ex, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client_end, server_end] = net::deadline::Pipe(ex);
    // The flag decides who takes domain addresses: the server end accepts them and the client end
    // does not, which the last part of the test relies on.
    auto client = NewPacketConn(client_end, false);
    auto server = NewPacketConn(server_end, true);
    Bytes big(kMaxPacketSize, 'b');
    // The pipe is unbuffered: the writes run beside the reads.
    auto writes = [](std::shared_ptr<net::PacketConn> c, Bytes big) -> asio::awaitable<void> {
      // The coroutine works on its own parameters, not on captures: the closure is a temporary
      // that is gone before the spawned coroutine has finished.
      auto w1 = c->WriteTo(std::as_bytes(std::span(big)),
                           net::Address::IP("udp", lib::netip::MustParseAddrPort("10.0.0.1:53")));
      auto w1_sent = co_await std::move(w1);
      EXPECT_TRUE(w1_sent);
      std::string small = "hello";
      auto w2 = c->WriteTo(std::as_bytes(std::span(small)), net::Address::Domain("udp", "a.test", 53));
      auto w2_sent = co_await std::move(w2);
      EXPECT_TRUE(w2_sent);
      Bytes over(kMaxPacketSize + 1, 'o');
      // The refused datagram must leave no byte on the pipe, or the server's third read would find
      // it in place of the empty one.
      auto w3 = c->WriteTo(std::as_bytes(std::span(over)),
                           net::Address::IP("udp", lib::netip::MustParseAddrPort("10.0.0.1:53")));
      auto refused = co_await std::move(w3);
      EXPECT_FALSE(refused);
      std::string empty;
      // An empty datagram is still a frame of its own, so the reader has to see it arrive with
      // size 0.
      auto w4 = c->WriteTo(std::as_bytes(std::span(empty)),
                           net::Address::IP("udp", lib::netip::MustParseAddrPort("10.0.0.2:1")));
      auto w4_sent = co_await std::move(w4);
      EXPECT_TRUE(w4_sent);
    }(client, big);
    lib::runtime::Spawn(ex, std::move(writes));
    std::vector<std::byte> buf(16384);
    auto r1 = server->ReadFrom(buf);
    auto got1 = co_await std::move(r1);
    EXPECT_TRUE(got1);
    if (got1) {
      // The buffer is twice the payload limit, so the size returned comes from the frame and not
      // from the buffer.
      EXPECT_EQ(got1->size, kMaxPacketSize);
      EXPECT_EQ(got1->from.String(), "10.0.0.1:53");
    }
    // A datagram longer than the buffer is cut and the next read starts at
    // the next frame.
    std::vector<std::byte> small(3);
    auto r2 = server->ReadFrom(small);
    auto got2 = co_await std::move(r2);
    EXPECT_TRUE(got2) << (got2 ? "" : got2.error().Message());
    if (got2) {
      // "hello" is cut to 3 bytes, and ReadFrom drops the remaining 2.
      EXPECT_EQ(got2->size, 3u);
      EXPECT_EQ(got2->from.String(), "a.test:53");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data()), 3), "hel");
    }
    auto r3 = server->ReadFrom(buf);
    auto got3 = co_await std::move(r3);
    EXPECT_TRUE(got3);
    if (got3) {
      // Getting this datagram intact proves two things at once: exactly the cut-off bytes were
      // dropped, and the oversized write sent nothing.
      EXPECT_EQ(got3->size, 0u);
      EXPECT_EQ(got3->from.String(), "10.0.0.2:1");
    }
    // Towards the client a domain-addressed frame is refused.
    auto back = [](std::shared_ptr<net::PacketConn> s) -> asio::awaitable<void> {
      std::string reply = "r";
      // The client stops reading at the address, so this write may fail.
      auto w = s->WriteTo(std::as_bytes(std::span(reply)), net::Address::Domain("udp", "a.test", 53));
      (void)co_await std::move(w);
    }(server);
    lib::runtime::Spawn(ex, std::move(back));
    auto reading = client->ReadFrom(buf);
    auto refused = co_await std::move(reading);
    EXPECT_FALSE(refused);
    if (!refused) {
      // The address itself is well formed; the refusal comes from the client's accept_domains
      // setting.
      EXPECT_EQ(refused.error().Message(), "parse addr error");
    }
    (void)client->Close();
    // An ended stream stays recognisable under the frame error.
    auto r4 = server->ReadFrom(buf);
    // With the client closed, the read fails on the first byte of the address, so the message is
    // that of the address step.
    auto ended = co_await std::move(r4);
    EXPECT_FALSE(ended);
    if (!ended) {
      EXPECT_EQ(ended.error().Message(), "read addr error");
    }
  }());
}


// A request or a datagram frame that stops part way is a cut, whichever
// field it stops in; only a stream that ends before the first byte ends
// cleanly.
TEST(TrojanConn, StreamEndingInsideARequestOrFrameIsACut) {
  // The request is 71 bytes long: 56 for the key, 2 for CR LF, 1 for the command, 10 for the
  // address and 2 for CR LF. The frame is 15: 7 for the address, 4 for length and CR LF, 4 for the
  // payload.
  const Bytes request = EncodeRequest(Key("p"), kCommandTCP, socks5::ParseAddr("a.test:443"));
  const Bytes frame = *EncodeFrame(socks5::ParseAddr("10.0.0.1:53"), B("data"));
  struct Case {
    const char* what;
    const Bytes* wire;
    size_t sent;
  };
  // Each cut falls at or inside a different field. For the request, 58 bytes end after the first
  // CR LF, 59 after the command, and 62 after one letter of the name. For the frame, 7 bytes are
  // the whole address, 11 the whole header, and 14 lack one byte of payload.
  const Case cases[] = {
      {"request: in the key", &request, 10},
      {"request: before the command", &request, kKeyLength + 2},
      {"request: before the address", &request, kKeyLength + 3},
      {"request: in the domain", &request, kKeyLength + 6},
      {"request: before the last CR LF", &request, request.size() - 2},
      {"frame: before the length", &frame, 7},
      {"frame: before the payload", &frame, 11},
      {"frame: in the payload", &frame, frame.size() - 1},
  };
  auto ex = lib::runtime::testing::SharedRuntime().Next();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> chunks;
    if (c.sent > 0) chunks.emplace_back(reinterpret_cast<const char*>(c.wire->data()), c.sent);
    auto conn = std::make_shared<net::testing::ScriptConn>(chunks);
    lib::runtime::Error err;
    // Comparing pointers picks the reader: a request goes through ReadRequest, a frame through the
    // packet connection.
    if (c.wire == &request) {
      auto got = lib::runtime::testing::RunOn(ex, ReadRequest(conn, true));
      ASSERT_FALSE(got);
      err = got.error();
    } else {
      std::vector<std::byte> buf(64);
      auto got = lib::runtime::testing::RunOn(ex, NewPacketConn(conn, false)->ReadFrom(buf));
      ASSERT_FALSE(got);
      err = got.error();
    }
    // ReadFrom wraps the read's error in a message of its own, so the test matches the underlying
    // error and not the text.
    EXPECT_TRUE(Is(err, lib::runtime::ErrUnexpectedEOF())) << err.Message();
  }
  // Nothing at all: the stream's own clean end.
  auto empty = std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{});
  auto none = lib::runtime::testing::RunOn(ex, ReadRequest(empty, true));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), lib::runtime::ErrEOF())) << none.error().Message();
}

// The client's request goes in front of its first write only, whichever
// way that write comes; the tunnel's empty first write sends it alone.
TEST(TrojanRequestConn, RequestLeadsTheFirstWriteOnce) {
  const Bytes request = EncodeRequest(Key("p"), kCommandTCP, socks5::ParseAddr("a.test:443"));
  // The expected bytes come from EncodeRequest directly, so the test checks where the header is
  // placed and leaves its content to the codec tests.
  const std::string head(reinterpret_cast<const char*>(request.data()), request.size());
  struct Case {
    const char* what;
    std::string first;
    bool as_buffer;
  };
  const Case cases[] = {
      {"bytes", "abc", false},
      {"nothing yet", "", false},
      {"a buffer", "abc", true},
  };
  auto ex = lib::runtime::testing::SharedRuntime().Next();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{"reply"});
    auto conn = NewRequestConn(raw, kCommandTCP, socks5::ParseAddr("a.test:443"), Key("p"));
    // The connection reports a pending handshake until the request has gone out; the check after
    // the first write expects that to be over, even when that write was empty.
    EXPECT_TRUE(net::NeedHandshake(conn.get()));
    if (c.as_buffer) {
      auto buf = common::buf::Buffer::New(64);
      std::memcpy(buf.Extend(c.first.size()).data(), c.first.data(), c.first.size());
      ASSERT_TRUE(lib::runtime::testing::RunOn(ex, conn->WriteBuffer(std::move(buf))));
    } else {
      auto wrote = lib::runtime::testing::RunOn(ex, conn->Write(net::testing::Bytes(c.first)));
      ASSERT_TRUE(wrote);
      // The count returned covers the caller's bytes only: 3 for "abc" and 0 for the empty write,
      // although the request went out with them.
      EXPECT_EQ(*wrote, c.first.size());
    }
    EXPECT_FALSE(net::NeedHandshake(conn.get()));
    ASSERT_TRUE(lib::runtime::testing::RunOn(ex, conn->Write(net::testing::Bytes("def"))));
    // The second write must add "def" alone; a header sent again would show between the two
    // payloads.
    EXPECT_EQ(raw->written, head + c.first + "def");
    // The reply arrives unchanged, as reads have no header to strip.
    EXPECT_EQ(lib::runtime::testing::RunOn(ex, net::testing::ReadN(conn, 5)), "reply");
  }
}

// The server's request codec over recorded requests, in every split the
// network may make: the same request each time, and the payload behind it
// left unread.
TEST(TrojanRequestCodec, EverySplitOfARecordedRequest) {
  const std::string key = Key("p");
  struct Case {
    const char* what;
    Bytes wire;
    bool with_key;
    uint8_t command;
    std::string target;
  };
  // The targets cover the three address types, which take different paths through the codec: a
  // domain needs the extra kDomainLen state, while IPv4 and IPv6 go straight from kHead to kRest.
  // The last case has no key and starts at kHead.
  const Case cases[] = {
      {"domain", EncodeRequest(key, kCommandTCP, socks5::ParseAddr("a.test:443")), true, kCommandTCP,
       "a.test:443"},
      {"IPv4 UDP", EncodeRequest(key, kCommandUDP, socks5::ParseAddr("10.0.0.1:53")), true, kCommandUDP,
       "10.0.0.1:53"},
      {"IPv6", EncodeRequest(key, kCommandTCP, socks5::ParseAddr("[2001:db8::1]:8080")), true,
       kCommandTCP, "[2001:db8::1]:8080"},
      {"a stream of a session", {kCommandTCP, 0x03, 0x01, 'x', 0x00, 0x50}, false, kCommandTCP, "x:80"},
  };
  for (const Case& c : cases) {
    const std::string wire(c.wire.begin(), c.wire.end());
    // With the payload joined on, some pieces hold the end of the request and the start of the
    // payload together, which is where reading too far would show.
    for (const auto& pieces : net::testing::Splits(wire + "payload")) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(pieces.size()) + " pieces");
      RequestCodec codec(c.with_key, [&key](std::string_view k) { return k == key; });
      size_t taken = 0;
      for (const std::string& piece : pieces) {
        // A finished codec offers an empty buffer, so the pieces left over are payload and are not
        // fed.
        if (codec.Finished()) break;
        taken += net::FeedCodec(codec, B(piece));
      }
      ASSERT_TRUE(codec.Finished());
      ASSERT_TRUE(codec.Outcome()) << codec.Outcome().error().Message();
      // Only the request's own bytes may be counted, however the pieces fell.
      EXPECT_EQ(taken, wire.size());
      OwnedRequest got = codec.Take();
      // A session stream carries no key, and the key check passed to the codec is not called for
      // it.
      EXPECT_EQ(got.key, c.with_key ? key : "");
      EXPECT_EQ(got.command, c.command);
      EXPECT_EQ(got.target.String(), c.target);
    }
  }
}

// Garbage is refused at the field that shows it, having read no further.
TEST(TrojanRequestCodec, RefusalsStopAtTheBadField) {
  const std::string key = Key("p");
  const Bytes good = EncodeRequest(key, kCommandTCP, socks5::ParseAddr("1.2.3.4:80"));
  // Copies the good request and changes one byte, so that a refusal can only come from that field.
  auto with = [&](size_t at, uint8_t b) {
    Bytes out = good;
    out[at] = b;
    return out;
  };
  struct Case {
    const char* what;
    Bytes wire;
    std::string error;
    size_t taken;
  };
  // The last figure is how far the codec read before refusing. A wrong key stops it at 56. The
  // first CR LF is read together with the command and address type, so a fault there or in the
  // type shows at 60. The closing CR LF is checked after all 68 bytes.
  const Case cases[] = {
      {"another key", EncodeRequest(Key("q"), kCommandTCP, socks5::ParseAddr("1.2.3.4:80")),
       "unknown key", kKeyLength},
      {"no CR LF after the key", with(kKeyLength, ' '), "missing CR LF", kKeyLength + 4},
      {"unknown address type", with(kKeyLength + 3, 0x05), "read addr error", kKeyLength + 4},
      {"no CR LF at the end", with(good.size() - 1, 0), "missing CR LF", good.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestCodec codec(true, [&key](std::string_view k) { return k == key; });
    // The whole request is on offer at once, so a smaller count means the codec itself stopped.
    size_t taken = net::FeedCodec(codec, c.wire);
    ASSERT_TRUE(codec.Finished());
    ASSERT_FALSE(codec.Outcome());
    EXPECT_EQ(codec.Outcome().error().Message(), c.error);
    EXPECT_EQ(taken, c.taken);
  }
}

// Under the pump, a request cut at any byte is an unexpected end; a
// connection that ends before its first byte ends cleanly.
TEST(TrojanRequestCodec, EveryCutUnderThePumpIsUnexpected) {
  const Bytes request = EncodeRequest(Key("p"), kCommandTCP, socks5::ParseAddr("a.test:443"));
  auto ex = lib::runtime::testing::SharedRuntime().Next();
  // Runs from 0 to 70 of the 71 bytes, so the complete request is not among the cuts.
  for (size_t sent = 0; sent < request.size(); ++sent) {
    SCOPED_TRACE(sent);
    std::vector<std::string> chunks;
    // For 0 no chunk is added at all, so the connection ends before its first byte.
    if (sent > 0) chunks.emplace_back(reinterpret_cast<const char*>(request.data()), sent);
    auto conn = std::make_shared<net::testing::ScriptConn>(chunks);
    // No key check is passed, so the result depends only on where the stream ends.
    auto got = lib::runtime::testing::RunOn(ex, ReadRequest(conn, true));
    ASSERT_FALSE(got);
    // A single byte received is enough to turn the clean end into an unexpected one.
    EXPECT_TRUE(Is(got.error(), sent == 0 ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF()))
        << got.error().Message();
  }
}

}  // namespace
}  // namespace tarvok::transport::trojan
