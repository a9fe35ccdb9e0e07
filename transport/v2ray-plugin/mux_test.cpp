/*
 * Tests the mux frames at two levels: the encoders and MuxDecoder on plain byte vectors, then the
 * connection from NewMux over a scripted, recording or TCP connection. Frame builds the server's
 * side by hand, without the encoders under test, and Hex makes the client's bytes comparable with
 * written-out answers. The connection tests follow a session from the first write, which carries
 * the new-session frame, through reads up to the end frame, to Close and its effect on a pending
 * read.
 */
#include "transport/v2ray-plugin/mux.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "transport/v2ray-plugin/codec.h"

namespace tarvok::transport::v2rayplugin {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ScriptConn;

std::string Hex(std::span<const uint8_t> b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}
std::string Hex(const std::string& b) {
  return Hex(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// Builds a frame for session 0. The data length and data are added when the option's low bit is
// set; otherwise data is ignored. Frame(2, 1, "hello") gives 00 04, 00 00, 02, 01, 00 05 and the
// five letters.
std::string Frame(uint8_t status, uint8_t option, const std::string& data,
                  const std::string& extra_meta = "") {
  std::string f;
  size_t m = 4 + extra_meta.size();
  f += char(m >> 8);
  f += char(m);
  // The explicit length is needed because a string built from the bare literal would stop at the
  // first zero byte and be empty.
  f += std::string("\x00\x00", 2);
  f += char(status);
  f += char(option);
  f += extra_meta;
  if (option & 1) {
    f += char(data.size() >> 8);
    f += char(data.size());
    f += data;
  }
  return f;
}

TEST(MuxCodec, FramesTheEngineSends) {
  auto v4 = NewSessionFrame(0, 0, "127.0.0.1", "");
  ASSERT_TRUE(v4);
  // 000c is the metadata length 12: id 0000, status 01, option 00, network 01, port 0000, address
  // type 01 and four address bytes. The IPv6 frame below has 8 + 16 = 24 bytes (0018), and the
  // name frame 8 + 1 + 7 = 16 (0010).
  EXPECT_EQ(Hex(*v4), "000c0000010001000001" "7f000001");
  auto mapped = NewSessionFrame(7, 443, "::ffff:10.0.0.1", "udp");
  EXPECT_EQ(Hex(*mapped), "000c0007010002" "01bb" "01" "0a000001");
  auto v6 = NewSessionFrame(0, 80, "2001:db8::1", "tcp");
  EXPECT_EQ(Hex(*v6), "00180000010001" "0050" "03" "20010db8000000000000000000000001");
  auto name = NewSessionFrame(0, 80, "ex.test", "tcp");
  EXPECT_EQ(Hex(*name), "00100000010001" "0050" "02" "07" + Hex(std::string("ex.test")));
  EXPECT_FALSE(NewSessionFrame(0, 80, std::string(256, 'a'), "tcp"));
  EXPECT_EQ(Hex(EndFrame(0)), "000400000300");

  std::vector<uint8_t> out;
  // Two full frames and one byte more, so the split has to produce a third frame with length 1.
  std::vector<uint8_t> data(65535 * 2 + 1, 0xab);
  AppendDataFrames(out, 0, data);
  ASSERT_EQ(out.size(), data.size() + 3 * kDataHeaderSize);
  // Each frame announces exactly what it carries: 65535, 65535, 1.
  size_t at = 0;
  for (size_t want : {65535u, 65535u, 1u}) {
    EXPECT_EQ(Hex(std::span(out).subspan(at, 6)), "000400000201");
    EXPECT_EQ(size_t(out[at + 6]) << 8 | out[at + 7], want);
    at += kDataHeaderSize + want;
  }
  EXPECT_EQ(at, out.size());
}

// The same frames in every split give the same payload.
TEST(MuxCodec, DecodesWholeFramesInAnySplit) {
  struct Case {
    const char* name;
    std::string wire;
    std::string payload;
    bool ended;
  };
  // Target metadata as a new-session frame has it: network 1, port 80 (00 50), type 1 and
  // 127.0.0.1. If the decoder did not skip these 8 bytes, it would read 01 00 as the data length.
  const std::string addr("\x01\x00\x50\x01\x7f\x00\x00\x01", 8);
  const Case cases[] = {
      {"keep", Frame(2, 1, "hello"), "hello", false},
      {"keep-alive and option 0 pass", Frame(4, 0, "") + Frame(2, 0, "") + Frame(2, 1, "x"), "x",
       false},
      {"keep-alive data is skipped whole", Frame(4, 1, "junk") + Frame(2, 1, "ok"), "ok", false},
      {"unknown status skipped whole", Frame(9, 1, "junk") + Frame(2, 1, "ok"), "ok", false},
      {"new-session metadata skipped whole", Frame(1, 1, "first", addr) + Frame(2, 1, "2nd"),
       "first2nd", false},
      {"zero-length data", Frame(2, 1, "") + Frame(2, 1, "a"), "a", false},
      {"end ends", Frame(2, 1, "a") + Frame(3, 0, "") + Frame(2, 1, "after"), "a", true},
      {"end with data", Frame(3, 1, "bye") + Frame(2, 1, "after"), "bye", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of one byte cut every field, pieces of three put the cuts at shifting places, and the
    // last size feeds the frames in one call.
    for (size_t piece : {size_t(1), size_t(3), c.wire.size()}) {
      // Each split needs a fresh decoder, because one that has seen an end frame ignores all later
      // bytes.
      MuxDecoder d;
      std::string got;
      for (size_t off = 0; off < c.wire.size(); off += piece) {
        std::string part = c.wire.substr(off, piece);
        std::vector<uint8_t> bytes(part.begin(), part.end());
        auto n = d.Decode(bytes);
        ASSERT_TRUE(n) << n.error().Message();
        // The first *n bytes are payload; what follows them in the vector is leftover framing.
        got.append(bytes.begin(), bytes.begin() + *n);
      }
      EXPECT_EQ(got, c.payload) << piece;
      EXPECT_EQ(d.Ended(), c.ended);
    }
  }
}

TEST(MuxCodec, RefusesBadMetadataLengths) {
  // 02 01 is 513, one above the limit, and 00 03 is one below the four fixed bytes.
  for (std::string head : {std::string("\x02\x01", 2), std::string("\x00\x03", 2)}) {
    MuxDecoder d;
    std::vector<uint8_t> bytes(head.begin(), head.end());
    bytes.resize(16);
    auto n = d.Decode(bytes);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "invalid metalen");
    // This is the start of a valid keep frame, so the refusal can come from nothing but the stored
    // error.
    std::vector<uint8_t> more = {0, 4, 0, 0, 2, 0};
    EXPECT_FALSE(d.Decode(more));  // final
  }
  MuxDecoder d;
  // No metadata follows, so success here means that the length was accepted and the decoder waits
  // for 512 more bytes.
  std::vector<uint8_t> max = {0x02, 0x00};  // 512 is allowed
  EXPECT_TRUE(d.Decode(max));
}

// Records every write as its own piece.
class RecordingConn : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  // Copies the bytes because MuxConn builds each frame buffer inside its own Write and frees it
  // when that ends.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    co_return p.size();
  }
  std::vector<std::string> writes;
};

TEST(MuxConn, WritesFramesByteExactOneWriteEach) {
  net::testing::Worker w;
  auto inner = std::make_shared<RecordingConn>(std::vector<std::string>{});
  auto mux = *NewMux(inner, kSessionID, 0, "127.0.0.1", "");
  EXPECT_EQ(Await(w.ex(), mux->Write(Bytes("hello"))).value(), 5u);
  EXPECT_EQ(Await(w.ex(), mux->Write(Bytes("abc"))).value(), 3u);
  // 70000 bytes need two frames, of 65535 and 4465 bytes, yet they must reach the inner connection
  // in one write. The result still counts the caller's bytes, without the two headers.
  std::string big(70000, 'z');
  EXPECT_EQ(Await(w.ex(), mux->Write(Bytes(big))).value(), big.size());
  ASSERT_EQ(inner->writes.size(), 3u);
  EXPECT_EQ(Hex(inner->writes[0]), "000c000001000100000" "17f000001" "0004000002010005" +
                                       Hex(std::string("hello")));
  EXPECT_EQ(Hex(inner->writes[1]), "0004000002010003" + Hex(std::string("abc")));
  EXPECT_EQ(inner->writes[2].size(), big.size() + 2 * kDataHeaderSize);
  // Skips the first frame, 8 + 65535 bytes, to look at the second header; its length 1171 in hex
  // is 4465.
  EXPECT_EQ(Hex(inner->writes[2].substr(65535 + 8, 8)), "0004000002011171");  // 4465 left
}

TEST(MuxConn, ReadsFramesAcrossSmallBuffersUntilTheEnd) {
  net::testing::Worker w;
  std::string body(1000, 'd');
  // A repeating alphabet makes lost or misplaced pieces visible, which a run of one letter would
  // hide.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  std::string wire = Frame(4, 0, "") + Frame(2, 1, body) + Frame(2, 1, "tail") + Frame(3, 0, "");
  // The server's bytes arrive in pieces that cut frames anywhere.
  std::vector<std::string> chunks;
  // Seven bytes are one fewer than a data header, so no such header arrives in one piece. Reads
  // that bring framing alone must wait for more instead of returning 0.
  for (size_t off = 0; off < wire.size(); off += 7) chunks.push_back(wire.substr(off, 7));
  auto inner = std::make_shared<ScriptConn>(chunks);
  auto mux = *NewMux(inner, kSessionID, 0, "127.0.0.1", "");
  // The lambda captures nothing and takes the connection as a parameter, so the coroutine frame
  // keeps it alive after the lambda object is gone.
  auto got = Await(w.ex(), [](std::shared_ptr<net::Conn> c) -> asio::awaitable<std::string> {
    std::string out;
    std::byte buf[300];
    for (;;) {
      auto reading = c->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) {
        out += Is(n.error(), lib::runtime::ErrEOF()) ? "|EOF" : "|" + n.error().Message();
        co_return out;
      }
      if (*n > 300) co_return "overlong read";
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }(mux));
  EXPECT_EQ(got, body + "tail|EOF");
}

TEST(MuxConn, ReadFailsOnABadFrame) {
  net::testing::Worker w;
  auto inner = std::make_shared<ScriptConn>(
      std::vector<std::string>{Frame(2, 1, "ok") + std::string("\x02\x01\x00\x00", 4)});
  auto mux = *NewMux(inner, kSessionID, 0, "127.0.0.1", "");
  // "ok" has to be returned before the length 02 01 (513) reaches the decoder, because a Decode
  // call that fails reports no payload.
  EXPECT_EQ(Await(w.ex(), net::testing::ReadN(mux, 2)), "ok");
  std::byte buf[16];
  auto n = Await(w.ex(), mux->Read(buf));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "invalid metalen");
}

TEST(MuxConn, CloseSendsTheEndFrameThenCloses) {
  net::testing::Worker w;
  auto pair = net::testing::TcpPair(w.ex(), w.ex());
  auto mux = *NewMux(pair.client, kSessionID, 0, "127.0.0.1", "");
  ASSERT_TRUE(Await(w.ex(), mux->Write(Bytes("x"))));
  // The write above has finished, so Close finds none in progress and sends the end frame. During
  // a write it would close the inner connection at once, without that frame.
  ASSERT_TRUE(mux->Close());
  // Close returns before the end frame is out, since a separate task sends it. Reading up to EOF
  // waits for both the frame and the close that follows it.
  auto rest = Await(w.ex(), net::testing::ReadAll(pair.server));
  EXPECT_EQ(Hex(rest.data), "000c0000010001000001" "7f000001" "000400000201000178" "000400000300");
  EXPECT_TRUE(Is(rest.err, lib::runtime::ErrEOF())) << rest.err.Message();
  EXPECT_FALSE(Await(w.ex(), mux->Write(Bytes("late"))));
  // Closed before any write: only the end frame.
  auto pair2 = net::testing::TcpPair(w.ex(), w.ex());
  // The new-session frame waits for a first write that does not come here, so the server must not
  // see it.
  auto idle = *NewMux(pair2.client, kSessionID, 0, "127.0.0.1", "");
  ASSERT_TRUE(idle->Close());
  EXPECT_EQ(Hex(Await(w.ex(), net::testing::ReadAll(pair2.server)).data), "000400000300");
}

TEST(MuxConn, CloseEndsAPendingRead) {
  net::testing::Worker w;
  auto pair = net::testing::TcpPair(w.ex(), w.ex());
  auto mux = *NewMux(pair.client, kSessionID, 0, "127.0.0.1", "");
  // Starts the read on the worker and keeps a future, leaving this thread free to call Close
  // meanwhile.
  auto pending = asio::co_spawn(w.ex(), net::testing::ReadAll(mux), asio::use_future);
  // Gives the read time to reach the inner connection. Were Close to come first, Read would fail
  // at its opening check and the pending case would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(mux->Close());
  // The bounded wait turns a read that Close failed to wake into a test failure instead of a hang.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Close wakes the read through a passed deadline, but Read looks at closed_ after the inner
  // failure and reports ErrClosed in place of the deadline's error.
  EXPECT_TRUE(Is(pending.get().err, lib::runtime::ErrClosed()));
}

}  // namespace
}  // namespace tarvok::transport::v2rayplugin
