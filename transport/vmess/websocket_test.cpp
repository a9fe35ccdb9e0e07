/*
 * Runs the WebSocket carrier over loopback TCP pairs, with the code under test on one end and a
 * scripted raw peer on the other. The raw end is read byte for byte by small helpers, so header
 * sizes, masks and close codes are checked as they appear on the wire. The frame tests wrap a
 * connection directly, while the upgrade tests go through the HTTP request and its answer first.
 * Each end has its own worker, and Await blocks the test thread, so a peer that must answer during
 * a call has to be started as a coroutine beforehand. Tables without any connection cover the path
 * query and the answer check.
 */
#include "transport/vmess/websocket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "common/websocket/frame.h"
#include "common/websocket/handshake.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ws = common::websocket;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;
using net::testing::TcpPair;

// Two workers let the ends make progress independently, as two processes would. Work on the client
// end belongs on cex() and work on the server end on sex().
class WebsocketTest : public ::testing::Test {
 protected:
  net::testing::Worker client_worker_;
  net::testing::Worker server_worker_;
  asio::any_io_executor cex() { return client_worker_.ex(); }
  asio::any_io_executor sex() { return server_worker_.ex(); }
};

// Reads one request head off the raw server end.
asio::awaitable<std::string> ReadRequest(std::shared_ptr<net::Conn> c) {
  auto read = ReadRawHead(c, "request");
  auto raw = co_await std::move(read);
  EXPECT_TRUE(raw.has_value());
  // Bytes after the head would mean the client sent data before it was answered. EXPECT is used
  // because the ASSERT macros contain a plain return, which a coroutine does not allow.
  EXPECT_TRUE(raw && raw->rest.empty());
  co_return raw ? raw->head : std::string();
}

// The same when more may follow: the end with those bytes in front.
asio::awaitable<std::pair<std::string, std::shared_ptr<net::Conn>>> ReadRequestAndRest(
    std::shared_ptr<net::Conn> c) {
  auto read = ReadRawHead(c, "request");
  auto raw = co_await std::move(read);
  EXPECT_TRUE(raw.has_value());
  if (!raw) co_return std::make_pair(std::string(), c);
  // Reading the head may take in bytes that follow it. They are put back in front, so the caller
  // must go on with the returned connection and not with the one it passed in.
  if (!raw->rest.empty()) c = net::NewCachedConn(c, raw->rest);
  co_return std::make_pair(raw->head, c);
}

// Builds the answer a correct server gives: the accept value is computed from the key in this very
// request, so a fixed answer would not do.
std::string Answer101(const std::string& request) {
  auto head = ParseRequestHead(request);
  EXPECT_TRUE(head.has_value());
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Accept: " +
         ws::SecAccept(head->header.Get("Sec-WebSocket-Key")) + "\r\n\r\n";
}

// Decodes one whole frame from the raw end: header bytes, opcode, unmasked payload.
struct RawFrame {
  // Counts everything before the payload: the two fixed bytes, the extended length and the mask
  // key.
  size_t header_size = 0;
  ws::FrameHeader header;
  std::string payload;
};
// Reads in exact steps, first two bytes, then the rest of the header, then the payload. Nothing of
// the next frame is consumed, so calls can follow one another on the same connection.
asio::awaitable<RawFrame> ReadFrame(std::shared_ptr<net::Conn> c) {
  RawFrame f;
  auto read_n = ReadN(c, 2);
  std::string head = co_await std::move(read_n);
  uint8_t len7 = uint8_t(head[1]) & 0x7F;
  // The low seven bits hold the length up to 125. The value 126 announces two more length bytes
  // and 127 announces eight: a payload of 65536 gives 127, so ext is 8.
  size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  bool masked = (uint8_t(head[1]) & 0x80) != 0;
  // The mask key adds 4 bytes, so the longest header is 2 + 8 + 4 = 14 bytes.
  auto read_rest = ReadN(c, ext + (masked ? 4 : 0));
  head += co_await std::move(read_rest);

  f.header_size = head.size();
  ws::FrameDecoder d;
  std::vector<uint8_t> bytes(head.begin(), head.end());
  // The decoder gets the header alone, to interpret its fields. The payload is read and unmasked
  // separately below.
  auto step = d.Next(bytes);
  EXPECT_TRUE(step.has_value());
  f.header = d.header();
  auto reading_payload = ReadN(c, d.header().payload_size);
  std::string payload = co_await std::move(reading_payload);
  std::vector<uint8_t> pb(payload.begin(), payload.end());
  // Masking is an XOR with the repeating key, so applying it again from offset 0 restores the
  // text.
  if (f.header.masked) ws::MaskInPlace(pb, f.header.key, 0);
  f.payload.assign(pb.begin(), pb.end());
  co_return f;
}

// The lengths sit on both sides of each change of form: 125 is the last to fit in seven bits, 126
// and 65535 bound the 16-bit form, and 65536 is the first that needs 64 bits.
TEST_F(WebsocketTest, FrameHeaderSizesFollowPayloadLength) {
  struct Case {
    size_t len;
    size_t server_header;
  } cases[] = {{125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (bool client : {false, true}) {
    for (const auto& c : cases) {
      auto pair = TcpPair(cex(), sex());
      auto conn = detail::NewWebsocketConn(pair.client, client);
      std::string payload(c.len, 'x');
      auto written = Await(cex(), conn->Write(Bytes(payload)));
      ASSERT_TRUE(written.has_value());
      // Write reports the caller's bytes, not the size of the frame that carried them.
      EXPECT_EQ(*written, c.len);
      auto f = Await(sex(), ReadFrame(pair.server));
      // A client frame carries a 4-byte key on top: for 65536 bytes the header is 10 + 4 = 14.
      EXPECT_EQ(f.header_size, c.server_header + (client ? 4 : 0)) << c.len << " client " << client;
      EXPECT_EQ(f.header.masked, client);
      EXPECT_EQ(f.header.opcode, uint8_t(ws::Opcode::kBinary));
      EXPECT_TRUE(f.header.fin);
      EXPECT_EQ(f.payload, payload);
    }
  }
}

TEST_F(WebsocketTest, ClientCloseSendsMaskedNormalClosure) {
  auto pair = TcpPair(cex(), sex());
  auto conn = detail::NewWebsocketConn(pair.client, true);
  // Close returns without waiting. The close frame is sent by a task of its own, and the read
  // below waits for it to arrive.
  ASSERT_TRUE(conn->Close().has_value());
  auto f = Await(sex(), ReadFrame(pair.server));
  EXPECT_EQ(f.header.opcode, uint8_t(ws::Opcode::kClose));
  EXPECT_TRUE(f.header.masked);
  // The code is two bytes, high byte first: 0x03E8 is 1000, normal closure.
  EXPECT_EQ(f.payload, std::string("\x03\xE8", 2));
  // The TCP connection is closed once the close frame is out, so the raw end finds nothing more
  // than the end of the stream.
  auto after = Await(sex(), net::testing::ReadAll(pair.server));
  EXPECT_TRUE(Is(after.err, lib::runtime::ErrEOF()));
}

// Puts a ping between two fragments and ends with a close, all in one write, so a single Read may
// have to deal with several frames of different kinds.
TEST_F(WebsocketTest, ReadsAnswerPingsJoinFragmentsAndEndOnClose) {
  auto pair = TcpPair(cex(), sex());
  auto conn = detail::NewWebsocketConn(pair.client, true);
  std::string script;
  auto add = [&](ws::Opcode op, bool fin, std::string_view p) {
    auto f = ws::EncodeFrame(op, fin, std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()),
                             std::nullopt);
    script.append(f.begin(), f.end());
  };
  add(ws::Opcode::kBinary, false, "ab");
  add(ws::Opcode::kPing, true, "hi");
  // The reader gets a plain byte stream: "ab" and "cd" join across the ping, and the text message
  // "ef" follows with no mark of where a message ended.
  add(ws::Opcode::kContinuation, true, "cd");
  add(ws::Opcode::kText, true, "ef");
  auto close = ws::ClosePayload(ws::kCloseNormal);
  auto cf = ws::EncodeFrame(ws::Opcode::kClose, true, close, std::nullopt);
  script.append(cf.begin(), cf.end());
  ASSERT_TRUE(Await(sex(), pair.server->Write(Bytes(script))).has_value());

  auto all = Await(cex(), net::testing::ReadAll(conn));
  EXPECT_EQ(all.data, "abcdef");
  EXPECT_TRUE(Is(all.err, lib::runtime::ErrEOF())) << all.err.Message();
  // Both replies were written while ReadAll was running, so they already wait on the raw end, in
  // the order in which their causes came.
  auto pong = Await(sex(), ReadFrame(pair.server));
  EXPECT_EQ(pong.header.opcode, uint8_t(ws::Opcode::kPong));
  EXPECT_EQ(pong.payload, "hi");
  auto reply = Await(sex(), ReadFrame(pair.server));
  EXPECT_EQ(reply.header.opcode, uint8_t(ws::Opcode::kClose));
  EXPECT_EQ(reply.payload, std::string("\x03\xE8", 2));
}

// Checks the client's output frame by frame: kFrames binary frames of
// kFrameSize bytes, frame i filled with the letter 'a' + i, and kPings pongs.
// A pong cut into a data frame shows as a wrong letter, a wrong size or an
// opcode out of place.
constexpr int kFrames = 16, kPings = 100;
// Four times the checker's 65536-byte buffer, so each frame spans several reads. Sixteen of them
// make 4 MiB of payload.
constexpr size_t kFrameSize = 256 * 1024;
// Returns an empty string on success and otherwise a text naming the first thing out of place,
// which the caller compares with "".
asio::awaitable<std::string> CheckInterleaving(std::shared_ptr<net::Conn> c) {
  // Lives outside the loop because it carries the state of a frame that one read leaves
  // unfinished.
  ws::FrameDecoder d;
  int frames = 0, pongs = 0;
  char letter = 0;
  std::vector<uint8_t> buf(65536);
  // Both counts are needed: the last pong may come after the last frame or before it.
  while (frames < kFrames || pongs < kPings) {
    auto read = c->Read(std::as_writable_bytes(std::span(buf)));
    auto n = co_await std::move(read);
    if (!n) co_return "read: " + n.error().Message();
    auto bytes = std::span(buf.data(), *n);
    size_t off = 0;
    while (off < bytes.size()) {
      auto step = d.Next(bytes.subspan(off));
      if (!step) co_return step.error().Message();
      off += step->consumed;
      switch (step->kind) {
        case ws::FrameDecoder::Kind::kDataHeader:
          if (d.header().opcode != uint8_t(ws::Opcode::kBinary) || !d.header().fin ||
              d.header().payload_size != kFrameSize) {
            co_return fmt::format("frame {}: opcode {} size {}", frames, d.header().opcode,
                                  d.header().payload_size);
          }
          // The letter follows from the number of complete frames so far, from 'a' for the first
          // to 'p' for the sixteenth.
          letter = char('a' + frames);
          break;
        case ws::FrameDecoder::Kind::kData:
          for (uint8_t b : d.data()) {
            // A pong written into the middle of a frame would be taken for payload, since the
            // decoder goes by the announced length. Its bytes then differ from the letter.
            if (char(b) != letter) co_return fmt::format("frame {}: byte {:#x}", frames, b);
          }
          break;
        case ws::FrameDecoder::Kind::kDataEnd:
          // Counted at the end of the frame and not at its header, so a frame cut short does not
          // satisfy the loop.
          ++frames;
          break;
        case ws::FrameDecoder::Kind::kControl:
          if (d.header().opcode != uint8_t(ws::Opcode::kPong)) co_return "unexpected control frame";
          ++pongs;
          break;
        case ws::FrameDecoder::Kind::kNeedMore:
          break;
      }
    }
  }
  co_return "";
}

// Each write is awaited before the next begins, so the frames arrive in letter order. A failed
// write ends the task quietly, and the checker then misses frames.
asio::awaitable<void> WriteFrames(std::shared_ptr<net::Conn> c) {
  for (int i = 0; i < kFrames; ++i) {
    const std::string frame(kFrameSize, char('a' + i));
    auto write = c->Write(Bytes(frame));
    auto written = co_await std::move(write);
    if (!written) co_return;
  }
}

// The reading task answers pings while the writing task is inside large
// frames that the peer takes in slowly: every pong goes between two frames.
TEST_F(WebsocketTest, PongsNeverCutIntoADataFrame) {
  auto pair = TcpPair(cex(), sex());
  auto conn = detail::NewWebsocketConn(pair.client, true);
  std::string pings;
  // The payloads run from "p0" to "p99". With 2-byte headers that is 10 * 4 + 90 * 5 = 490 bytes,
  // sent in one go to make the reader produce pongs in quick succession.
  for (int i = 0; i < kPings; ++i) {
    std::string p = "p" + std::to_string(i);
    auto f = ws::EncodeFrame(ws::Opcode::kPing, true,
                             std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()),
                             std::nullopt);
    pings.append(f.begin(), f.end());
  }
  // Reader and writer share one connection as separate coroutines. Both need the write lock, the
  // one for pongs and the other for data frames.
  auto reading = asio::co_spawn(cex(), net::testing::ReadAll(conn), asio::use_future);
  auto writing = asio::co_spawn(cex(), WriteFrames(conn), asio::use_future);
  ASSERT_TRUE(Await(sex(), pair.server->Write(Bytes(pings))).has_value());
  // Reading from the raw end starts only after the pings are sent, which leaves the large writes
  // time to back up behind the socket buffers.
  EXPECT_EQ(Await(sex(), CheckInterleaving(pair.server), std::chrono::seconds(30)), "");
  // The writer must be done before the raw end closes. That close is then what makes ReadAll,
  // still waiting for more input, come to an end.
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  (void)pair.server->Close();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  (void)conn->Close();
}

// Frames only an extension could give meaning to, and continuations that
// belong to no message, fail the connection: the reader gets the error and
// the peer a close frame with 1002 (RFC 6455 5.2, 5.4, 7.1.7).
TEST_F(WebsocketTest, ProtocolViolationsFailWithCloseCode1002) {
  // Encodes a valid unmasked binary frame and then replaces its first byte, which holds FIN, the
  // three RSV bits and the opcode. The length byte stays correct, so only that first byte can be
  // the reason for a refusal.
  auto frame = [](uint8_t first, std::string_view p) {
    auto f = ws::EncodeFrame(ws::Opcode::kBinary, true,
                             std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()),
                             std::nullopt);
    f[0] = first;
    return std::string(f.begin(), f.end());
  };
  // The first bytes read as bits: 0xC2 is FIN (0x80), RSV1 (0x40) and opcode 2, while 0x92 has
  // RSV3 (0x10) instead. 0x02 lacks FIN, so the 0x82 after it starts a message while one is still
  // open.
  struct Case {
    const char* name;
    std::string script;
    std::string delivered;  // what the reader gets before the error
  } cases[] = {
      {"RSV1 on a binary frame", frame(0xC2, "ab"), ""},
      {"RSV3 after a good frame", frame(0x82, "ok") + frame(0x92, "ab"), "ok"},
      {"reserved data opcode 3", frame(0x83, "ab"), ""},
      {"reserved control opcode 0xB", frame(0x8B, "ab"), ""},
      {"continuation with no start", frame(0x80, "ab"), ""},
      {"new message inside a fragmented one", frame(0x02, "ab") + frame(0x82, "cd"), "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = TcpPair(cex(), sex());
    auto conn = detail::NewWebsocketConn(pair.client, true);
    ASSERT_TRUE(Await(sex(), pair.server->Write(Bytes(c.script))).has_value());
    auto all = Await(cex(), net::testing::ReadAll(conn));
    // Payload decoded before the bad frame is handed over first. Read keeps the error and returns
    // it on the next call, so "ok" is not lost.
    EXPECT_EQ(all.data, c.delivered);
    EXPECT_NE(all.err.Message().find("websocket error: "), std::string::npos) << all.err.Message();
    auto reply = Await(sex(), ReadFrame(pair.server));
    EXPECT_EQ(reply.header.opcode, uint8_t(ws::Opcode::kClose));
    // 0x03EA is 1002, protocol error. It must be the first frame the peer sees, as nothing was
    // written before.
    EXPECT_EQ(reply.payload, std::string("\x03\xEA", 2));
    EXPECT_TRUE(reply.header.masked);
    (void)conn->Close();
  }
}

TEST_F(WebsocketTest, OverlongControlFrameIsRefused) {
  auto pair = TcpPair(cex(), sex());
  auto conn = detail::NewWebsocketConn(pair.client, true);
  // A ping announcing 2^40 bytes: refused from its header alone.
  std::string frame = "\x89\x7F";
  // Eight length bytes, high byte first, with the 1 in the third: 2 to the power of 8 * 5 = 40.
  // The explicit size is needed because the literal starts with a zero byte.
  frame += std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8);
  ASSERT_TRUE(Await(sex(), pair.server->Write(Bytes(frame))).has_value());
  std::byte buf[64];
  // No payload was sent, so a reader that waited for the announced bytes would hang here instead
  // of returning the error.
  auto r = Await(cex(), conn->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("websocket error: "), std::string::npos) << r.error().Message();
}

// A numeric ed value is cut out of the path and becomes the limit, while other parameters stay:
// "/ws?a=1&ed=10" gives "/ws?a=1" and 10. A value that is empty or not a number leaves the config
// untouched.
TEST(WebsocketEarlyData, PathQueryTable) {
  struct Case {
    std::string path;
    bool applied;
    std::string want_path;
    int64_t want_max;
  } cases[] = {
      {"/ws?ed=2048", true, "/ws", 2048},
      {"/ws?ed=abc", false, "/ws?ed=abc", 0},
      {"/ws?ed=0", true, "/ws", 0},
      {"/ws?a=1&ed=10", true, "/ws?a=1", 10},
      {"/ws?ed=", false, "/ws?ed=", 0},
      {"/ws", false, "/ws", 0},
  };
  for (const auto& c : cases) {
    WebsocketConfig cfg;
    cfg.Path = c.path;
    EXPECT_EQ(detail::ApplyEarlyDataQuery(cfg), c.applied) << c.path;
    EXPECT_EQ(cfg.Path, c.want_path) << c.path;
    EXPECT_EQ(cfg.MaxEarlyData, c.want_max) << c.path;
    // The header name is set whenever ed was taken, even for ed=0, where the limit itself stays 0.
    EXPECT_EQ(cfg.EarlyDataHeaderName, c.applied ? "Sec-WebSocket-Protocol" : "") << c.path;
  }
}

// Checks the client's view of an answer. Connection is a list in which one entry must be upgrade,
// letter case does not count, and a 101 with wrong upgrade headers is reported as an unexpected
// status.
TEST(WebsocketAnswer, AcceptanceTable) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = ws::SecAccept(key);
  struct Case {
    std::string head;
    // False passes a null key, as in HTTP-upgrade mode; the answer is then accepted without an
    // accept header.
    bool with_key;
    std::string error;  // empty: accepted
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Accept: " + good + "\r\n\r\n", true, ""},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
       "Sec-WebSocket-Accept: " + good + "\r\n\r\n", true, ""},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", false, ""},
      {"HTTP/1.1 403 Forbidden\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false,
       "unexpected status: 403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n\r\n", false,
       "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", false,
       "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Accept: short\r\n\r\n", true, "unexpected Sec-Websocket-Accept length: 5"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Accept: " + ws::SecAccept("other") + "\r\n\r\n", true,
       "unexpected Sec-Websocket-Accept"},
  };
  for (const auto& c : cases) {
    auto head = ParseResponseHead(c.head);
    // Every head in the table must parse, so a refusal comes from the upgrade check and not from
    // the parser.
    ASSERT_TRUE(head.has_value()) << c.head;
    auto st = detail::CheckUpgradeResponse(*head, c.with_key ? &key : nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.head << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.head;
      // The two accept errors are told apart: "short" fails on its length of 5, while the value
      // computed from another key reaches the comparison.
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// The client's request and what follows it, seen by a scripted server.
struct Exchange {
  std::string request;
  std::vector<RawFrame> frames;
};

// The first payload fits in the request, the second exceeds the limit of 2048, and the third has
// no header name and so travels in the path.
TEST_F(WebsocketTest, FirstWriteTravelsInTheUpgradeRequest) {
  struct Case {
    size_t first_write;
    std::string header_name;
    size_t in_request;
  } cases[] = {{100, "Sec-WebSocket-Protocol", 100},
               {3000, "Sec-WebSocket-Protocol", 2048},
               {100, "", 100}};
  for (const auto& c : cases) {
    auto pair = TcpPair(cex(), sex());
    WebsocketConfig cfg;
    cfg.Host = "example.com";
    cfg.Port = "80";
    cfg.Path = "/ws";
    cfg.MaxEarlyData = 2048;
    cfg.EarlyDataHeaderName = c.header_name;
    auto conn = Await(cex(), StreamWebsocketConn({}, pair.client, cfg));
    ASSERT_TRUE(conn.has_value());
    // No server is running yet: the connection is returned with its handshake still pending, and
    // the first write starts it.
    EXPECT_TRUE(net::NeedHandshake(conn->get()));
    std::string payload;
    for (size_t i = 0; i < c.first_write; ++i) payload += char('a' + i % 26);
    // The server end as the request left it: bytes after the head first.
    auto server = asio::co_spawn(
        sex(),
        [](std::shared_ptr<net::Conn> s)
            -> asio::awaitable<std::pair<std::string, std::shared_ptr<net::Conn>>> {
          // The lambda captures nothing and takes the connection as a parameter. The closure is
          // gone once the statement ends, but parameters are kept in the coroutine frame.
          auto read = ReadRawHead(s, "request");
          auto raw = co_await std::move(read);
          EXPECT_TRUE(raw.has_value());
          auto answer = Answer101(raw->head);
          auto write = s->Write(Bytes(answer));
          (void)co_await std::move(write);
          if (!raw->rest.empty()) s = net::NewCachedConn(s, raw->rest);
          co_return std::make_pair(raw->head, s);
        }(pair.server),
        asio::use_future);
    // This write sends the request. The answer has to come from the coroutine started above, since
    // Await holds the test thread.
    auto written = Await(cex(), (*conn)->Write(Bytes(payload)));
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    // The count covers both parts, the bytes in the request and those sent as a frame.
    EXPECT_EQ(*written, payload.size());
    auto [req, server_conn] = server.get();
    auto head = ParseRequestHead(req);
    ASSERT_TRUE(head.has_value());
    std::string early = ws::EncodeEarlyData(
        std::span(reinterpret_cast<const uint8_t*>(payload.data()), c.in_request));
    if (c.header_name.empty()) {
      // The encoded data is appended straight to the path, with no separator.
      EXPECT_EQ(head->target, "/ws" + early);
    } else {
      EXPECT_EQ(head->target, "/ws");
      EXPECT_EQ(head->header.Get("Sec-WebSocket-Protocol"), early);
    }
    EXPECT_EQ(head->header.Get("Host"), "example.com");
    EXPECT_FALSE(net::NeedHandshake(conn->get()));
    // What did not fit follows as the first frame: 3000 - 2048 = 952 bytes.
    if (c.in_request < payload.size()) {
      auto f = Await(sex(), ReadFrame(server_conn));
      EXPECT_EQ(f.payload, payload.substr(c.in_request));
    }
    // Nothing else follows the request: the next frame is our marker.
    ASSERT_TRUE(Await(cex(), (*conn)->Write(Bytes(std::string("end")))).has_value());
    // Where the whole payload fitted in the request, this also shows that no empty frame was sent
    // for the missing rest.
    auto marker = Await(sex(), ReadFrame(server_conn));
    EXPECT_EQ(marker.payload, "end");
  }
}

TEST_F(WebsocketTest, HostHeaderReplacesRequestHostAndBadHeadersAreRefused) {
  {
    auto pair = TcpPair(cex(), sex());
    WebsocketConfig cfg;
    cfg.Host = "server.example";
    cfg.Path = "ws";  // no slash: one is added
    cfg.Headers = {{"host", {"cdn.example"}}, {"X-Extra", {"1"}}};
    // No early data is configured here, so the upgrade runs inside StreamWebsocketConn and the
    // server must be answering by then.
    auto server = asio::co_spawn(
        sex(),
        [](std::shared_ptr<net::Conn> s) -> asio::awaitable<std::string> {
          auto read = ReadRequest(s);
          std::string req = co_await std::move(read);
          auto answer = Answer101(req);
          auto write = s->Write(Bytes(answer));
          (void)co_await std::move(write);
          co_return req;
        }(pair.server),
        asio::use_future);
    auto conn = Await(cex(), StreamWebsocketConn({}, pair.client, cfg));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto head = ParseRequestHead(server.get());
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->target, "/ws");
    // Comparing the whole list shows that the lower-case "host" replaced the default: a second
    // Host line would make it longer.
    EXPECT_EQ(head->header.Values("Host"), std::vector<std::string>{"cdn.example"});
    EXPECT_EQ(head->header.Get("X-Extra"), "1");
    EXPECT_EQ(head->header.Get("Sec-WebSocket-Version"), "13");
  }
  // A line break in a value, one in a name, and a zero byte in a value. The last needs an explicit
  // size, or the string would stop at the zero.
  for (auto bad : {Header{{"X-A", {"v\r\nInjected: 1"}}}, Header{{"X\nA", {"v"}}},
                   Header{{"X-A", {std::string("v\0w", 3)}}}}) {
    auto script = std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{});
    WebsocketConfig cfg;
    cfg.Host = "h";
    cfg.Headers = bad;
    auto conn = Await(cex(), StreamWebsocketConn({}, script, cfg));
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().Message().find("invalid header"), std::string::npos);
    // The headers are checked before output starts, so not even part of a request reaches the
    // connection.
    EXPECT_TRUE(script->written.empty());
  }
}

// With fast open the connection is usable before the server has answered, so a refusal can show up
// no earlier than the first read. Both outcomes are tried.
TEST_F(WebsocketTest, FastOpenUpgradeChecksTheAnswerOnFirstRead) {
  for (bool good : {true, false}) {
    auto pair = TcpPair(cex(), sex());
    WebsocketConfig cfg;
    cfg.Host = "h";
    cfg.Path = "/up";
    cfg.V2rayHttpUpgrade = true;
    cfg.V2rayHttpUpgradeFastOpen = true;
    auto conn = Await(cex(), StreamWebsocketConn({}, pair.client, cfg));
    ASSERT_TRUE(conn.has_value());
    // Writes go out before any answer: the raw stream follows the request.
    ASSERT_TRUE(Await(cex(), (*conn)->Write(Bytes(std::string("payload")))).has_value());
    // Request and payload may arrive in one read, hence the helper that keeps the bytes after the
    // head.
    auto [req, server_conn] = Await(sex(), ReadRequestAndRest(pair.server));
    auto head = ParseRequestHead(req);
    ASSERT_TRUE(head.has_value());
    EXPECT_FALSE(head->header.Has("Sec-WebSocket-Key"));
    EXPECT_EQ(Await(sex(), ReadN(server_conn, 7)), "payload");
    // In the good case the reply follows the head in the same write. The client must pass on the
    // bytes after the blank line and not drop them with the head.
    std::string answer = good ? "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
                                "Upgrade: websocket\r\n\r\nraw-reply"
                              : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(Await(sex(), pair.server->Write(Bytes(answer))).has_value());
    std::byte buf[64];
    auto r = Await(cex(), (*conn)->Read(buf));
    if (good) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(net::testing::Text(std::span(buf, *r)), "raw-reply");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "unexpected status: 404 Not Found");
    }
  }
}

TEST_F(WebsocketTest, EarlyDataReadWaitsForDialAndEndsOnClose) {
  auto pair = TcpPair(cex(), sex());
  WebsocketConfig cfg;
  cfg.Host = "h";
  // The ed query turns early data on, so no request goes out until a first write, and a read
  // before that has nothing to read from.
  cfg.Path = "/ws?ed=64";
  auto conn = Await(cex(), StreamWebsocketConn({}, pair.client, cfg));
  ASSERT_TRUE(conn.has_value());
  auto c = *conn;
  // The reader may or may not have started when Close runs on the test thread, which is why two
  // errors are accepted below.
  auto reader = asio::co_spawn(
      cex(),
      [](std::shared_ptr<net::Conn> c) -> asio::awaitable<Result<size_t>> {
        std::byte buf[16];
        auto read = c->Read(buf);
        co_return co_await std::move(read);
      }(c),
      asio::use_future);
  ASSERT_TRUE(c->Close().has_value());
  // Returns only if Close wakes a waiting read; otherwise the test would hang here.
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  // Waiting when the close came, or not yet reading: either way it ends.
  EXPECT_TRUE(Is(r.error(), lib::runtime::ErrUnexpectedEOF()) ||
              Is(r.error(), lib::runtime::ErrClosedPipe()))
      << r.error().Message();
  // A first write after the close must fail and not start the handshake late.
  auto w = Await(cex(), c->Write(Bytes(std::string("x"))));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), lib::runtime::ErrClosedPipe()));
}

// The server side: a request read off the connection, the upgrade, reads.
struct ServerCase {
  std::string request;
  UpgradeOptions options;
  std::string client_sends;  // after the request, raw bytes
  std::string want_read;
  // True for HTTP-upgrade mode, where the answer carries no accept header and the stream is
  // unframed.
  bool want_raw;
};

TEST_F(WebsocketTest, ServerUpgradeTable) {
  std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  std::string early = "early!";
  auto std_b64 = "ZWFybHkh";  // "early!" in standard base64 (no padding needed)
  // Masked, as a client's frames are. The fixed key keeps the input the same on each run.
  auto frame = ws::EncodeFrame(ws::Opcode::kBinary, true,
                               std::span(reinterpret_cast<const uint8_t*>("data"), 4),
                               ws::MaskKey{1, 2, 3, 4});
  std::string framed(frame.begin(), frame.end());
  std::vector<ServerCase> cases = {
      // HTTP-upgrade mode: raw stream, no accept header.
      {"GET /up HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", {},
       "rawdata", "rawdata", true},
      // A key: WebSocket mode.
      {"GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: " + key + "\r\n\r\n", {}, framed, "data", false},
      // Letter case differs, no key: WebSocket mode with an empty key.
      {"GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n", {},
       framed, "data", false},
      // Early data accepted where configured.
      {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
       key + "\r\nSec-WebSocket-Protocol: " + std_b64 + "\r\n\r\n", {2048}, framed, early + "data",
       false},
      // Not configured: the value is a subprotocol.
      {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
       key + "\r\nSec-WebSocket-Protocol: chat\r\n\r\n", {}, framed, "data", false},
      // Longer than the configured bound: a subprotocol too.
      {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
       key + "\r\nSec-WebSocket-Protocol: " + std_b64 + "\r\n\r\n", {4}, framed, "data", false},
  };
  for (const auto& c : cases) {
    auto pair = TcpPair(cex(), sex());
    // Request and following bytes go out in one write, so reading the head may already pick up the
    // start of the stream.
    ASSERT_TRUE(Await(cex(), pair.client->Write(Bytes(c.request + c.client_sends))).has_value());
    auto served = Await(
        sex(), [](std::shared_ptr<net::Conn> s, UpgradeOptions o)
                   -> asio::awaitable<Result<std::shared_ptr<net::Conn>>> {
          auto read = ReadRequestHead(s);
          auto req = co_await std::move(read);
          if (!req) co_return lib::runtime::Fail(req.error());
          // Takes the connection from the parsed request, which still yields the bytes read past
          // the head. Using s here could lose them.
          auto w = NewHTTP1ResponseWriter(req->conn);
          auto up = StreamUpgradedWebsocketConn(w, req->head, o);
          co_return co_await std::move(up);
        }(pair.server, c.options));
    ASSERT_TRUE(served.has_value()) << served.error().Message();
    auto answer = Await(cex(), ReadRawHead(pair.client, "response"));
    ASSERT_TRUE(answer.has_value());
    auto head = ParseResponseHead(answer->head);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 101);
    // The accept header goes with framing, even for the request that has no key at all.
    EXPECT_EQ(head->header.Has("Sec-WebSocket-Accept"), !c.want_raw) << c.request;
    // The server does not name a subprotocol in its answer, whether it took the value as early
    // data or ignored it.
    EXPECT_FALSE(head->header.Has("Sec-WebSocket-Protocol"));
    // The request without a key is left out here; for it only the presence of the header is
    // checked above.
    if (c.request.find(key) != std::string::npos) {
      EXPECT_EQ(head->header.Get("Sec-WebSocket-Accept"), ws::SecAccept(key));
    }
    // Early data comes before the stream: "early!" and "data" read as one run of 10 bytes. Where
    // the value was not taken, the read starts at "data".
    EXPECT_EQ(Await(sex(), ReadN(*served, c.want_read.size())), c.want_read) << c.request;
  }
}

}  // namespace
}  // namespace tarvok::transport::vmess
