/*
 * Checks both disguises from the client's side without a network. Script stands in for the TCP
 * connection: it records what a wrapper sends and plays back replies cut wherever a test chooses,
 * while the Write and ReadAll helpers run the wrapper's coroutines to completion on a Worker.
 * Malformed replies and exact request texts are checked by calling the codec directly.
 */
#include "transport/simple-obfs/obfs.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "transport/simple-obfs/codec.h"

namespace tarvok::transport::simpleobfs {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;
using net::testing::Worker;

// Keeps each write apart and serves scripted reads, one piece per read.
class Script final : public net::Conn {
 public:
  explicit Script(asio::any_io_executor ex) : ex_(ex) {}
  std::vector<std::vector<uint8_t>> writes;
  std::vector<std::vector<uint8_t>> reads;
  size_t next = 0;
  asio::awaitable<lib::runtime::Result<size_t>> Read(std::span<std::byte> buf) override {
    if (next >= reads.size()) co_return lib::runtime::Fail(lib::runtime::ErrEOF());
    auto& r = reads[next];
    // A piece longer than buf stays at the same index with its served front erased. Two pieces are
    // never joined, so a test decides exactly where the stream is cut.
    size_t n = std::min(buf.size(), r.size());
    std::memcpy(buf.data(), r.data(), n);
    r.erase(r.begin(), r.begin() + n);
    if (r.empty()) ++next;
    co_return n;
  }
  asio::awaitable<lib::runtime::Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto p = reinterpret_cast<const uint8_t*>(buf.data());
    writes.emplace_back(p, p + buf.size());
    co_return buf.size();
  }
  lib::runtime::Status Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  lib::runtime::Status SetReadDeadline(net::Deadline) override { return {}; }
  lib::runtime::Status SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

void Write(Worker& w, std::shared_ptr<net::Conn> c, std::vector<uint8_t> data) {
  // The lambda takes everything as parameters, because those are kept in the coroutine's frame,
  // while captures would live only as long as the lambda object.
  auto r = Await(w.ex(), [](std::shared_ptr<net::Conn> c,
                            std::vector<uint8_t> d) -> asio::awaitable<lib::runtime::Result<size_t>> {
    auto writing = c->Write(std::as_bytes(std::span(d)));
    co_return co_await std::move(writing);
  }(c, std::move(data)));
  ASSERT_TRUE(r);
}

// Reads with a buf_size buffer until EOF; the sizes of the reads too.
std::pair<std::string, std::vector<size_t>> ReadAll(Worker& w, std::shared_ptr<net::Conn> c,
                                                    size_t buf_size) {
  return Await(w.ex(), [](std::shared_ptr<net::Conn> c, size_t size)
                           -> asio::awaitable<std::pair<std::string, std::vector<size_t>>> {
    std::string got;
    std::vector<size_t> sizes;
    std::vector<std::byte> buf(size);
    for (;;) {
      auto reading = c->Read(buf);
      auto n = co_await std::move(reading);
      // Any error ends the loop, not EOF alone, so a decoding failure shows up in a test only as
      // missing text.
      if (!n) break;
      sizes.push_back(*n);
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return std::pair{got, sizes};
  }(c, buf_size));
}

TEST(SimpleObfsTLS, LongFirstWriteIsHelloThenRecords) {
  Worker w;
  auto raw = std::make_shared<Script>(w.ex());
  auto c = NewTLSObfs(raw, "example.com");
  // The empty write must not use up the disguise: the hello is still expected as the first
  // recorded write after it.
  Write(w, c, {});
  EXPECT_TRUE(raw->writes.empty()) << "an empty write sends nothing";
  Write(w, c, std::vector<uint8_t>(40000, 7));
  ASSERT_EQ(raw->writes.size(), 3u);
  const auto& hello = raw->writes[0];
  // The hello fills what the server reads of it at once, no more.
  const size_t s = 11, d = 16384 - 217 - s;
  // Of the 40000 bytes, d = 16384 - 217 - 11 = 16156 travel in the hello's ticket. The first three
  // lengths below each count what follows them: 16379 after the 5-byte record header, 16375 after
  // the 4-byte handshake header, 16246 after the extensions length that ends at offset 137.
  ASSERT_EQ(hello.size(), 16384u);
  EXPECT_EQ(hello[0], 0x16);
  EXPECT_EQ(size_t(hello[3] << 8 | hello[4]), 212 + d + s);
  EXPECT_EQ(size_t(hello[7] << 8 | hello[8]), 208 + d + s);
  EXPECT_EQ(size_t(hello[136] << 8 | hello[137]), 79 + d + s);
  EXPECT_EQ(hello[138], 0x00);
  EXPECT_EQ(hello[139], 0x23);  // the ticket first
  EXPECT_EQ(size_t(hello[140] << 8 | hello[141]), d);
  // 23844 bytes are left after the hello: one full record of 16384 and one of 7460, each behind
  // its own 5-byte header.
  EXPECT_EQ(raw->writes[1].size(), 5 + 16384u);
  EXPECT_EQ(raw->writes[2].size(), 5 + (40000 - d - 16384));
  EXPECT_EQ(raw->writes[2][0], 0x17);
}

// The server's reply is found by its records, however it is cut: a hello,
// a ChangeCipher record (type 20), then payload in any record type.
TEST(SimpleObfsTLS, ReplyRecordsAnySplit) {
  std::vector<uint8_t> reply = {0x16, 3, 3, 0, 90};
  reply.resize(5 + 90, 0x02);
  for (int b : {0x14, 3, 3, 0, 1, 1}) reply.push_back(uint8_t(b));
  // The length bytes 0x03e8 make 1000 payload bytes. They sit in a record of type 0x16, the
  // hello's own type, so only the position after the ChangeCipher record marks them as payload.
  std::vector<uint8_t> first = {0x16, 3, 3, 0x03, 0xe8};
  first.resize(5 + 1000, 'a');
  reply.insert(reply.end(), first.begin(), first.end());
  for (int b : {0x17, 3, 3, 0, 2, int('z'), int('z')}) reply.push_back(uint8_t(b));
  // One-byte pieces cut inside every record header, 100 falls just before the last byte of the
  // ChangeCipher record, and the last size delivers all 1113 bytes at once. The 300-byte buffer
  // also forces the 1000-byte payload out over several reads.
  for (size_t piece : {size_t(1), size_t(3), size_t(100), reply.size()}) {
    Worker w;
    auto raw = std::make_shared<Script>(w.ex());
    for (size_t off = 0; off < reply.size(); off += piece) {
      raw->reads.emplace_back(reply.begin() + off,
                              reply.begin() + std::min(reply.size(), off + piece));
    }
    auto [got, sizes] = ReadAll(w, NewTLSObfs(raw, "x"), 300);
    EXPECT_EQ(got, std::string(1000, 'a') + "zz") << piece;
  }
  TLSReplyDecoder d;
  std::vector<uint8_t> out;
  std::vector<uint8_t> not_hello = {0x17, 3, 3, 0, 1, 'x'};
  auto st = d.Decode(not_hello, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "obfs: bad TLS record");
  TLSReplyDecoder big;
  std::vector<uint8_t> huge = {0x16, 3, 3, 0xff, 0xff};
  EXPECT_FALSE(big.Decode(huge, out));
}

TEST(SimpleObfsHTTP, RequestTable) {
  auto req = HTTPRequest("example.com", "80", "KEY", 1, 0, {});
  EXPECT_EQ(std::string(req.begin(), req.end()),
            "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/7.1.0\r\n"
            "Connection: Upgrade\r\nSec-Websocket-Key: KEY\r\nUpgrade: websocket\r\n\r\n");
  std::vector<uint8_t> body = B("data");
  req = HTTPRequest("example.com", "8388", "KEY", 53, 1, body);
  EXPECT_EQ(std::string(req.begin(), req.end()),
            "GET / HTTP/1.1\r\nHost: example.com:8388\r\nUser-Agent: curl/7.53.1\r\n"
            "Content-Length: 4\r\nConnection: Upgrade\r\nSec-Websocket-Key: KEY\r\n"
            "Upgrade: websocket\r\n\r\ndata");
  Worker w;
  auto raw = std::make_shared<Script>(w.ex());
  auto c = NewHTTPObfs(raw, "h.test", "80");
  Write(w, c, B("first"));
  Write(w, c, B("second"));
  ASSERT_EQ(raw->writes.size(), 2u);
  auto first = std::string(raw->writes[0].begin(), raw->writes[0].end());
  EXPECT_TRUE(first.starts_with("GET / HTTP/1.1\r\nHost: h.test\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nfirst"));
  // 19 is the length of the label searched for, so the cut begins at the key itself. 24 characters
  // with = at the end fit the base64 of 16 bytes.
  auto key = first.substr(first.find("Sec-Websocket-Key: ") + 19, 24);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_EQ(std::string(raw->writes[1].begin(), raw->writes[1].end()), "second");
}

// The head may come in several reads; the payload behind it in the same
// read is handed out in pieces.
TEST(SimpleObfsHTTP, ReplyHeadAcrossReads) {
  Worker w;
  auto raw = std::make_shared<Script>(w.ex());
  raw->reads.push_back(B("HTTP/1.1 101 Switching Protocols\r\nUpgrade: web"));
  // The blank line that ends the head is itself cut, its last newline arriving in front of the
  // payload, so a search confined to one read would miss it.
  raw->reads.push_back(B("socket\r\n\r"));
  raw->reads.push_back(B("\n" + std::string(100, 'p')));
  raw->reads.push_back(B("tail"));
  auto [got, sizes] = ReadAll(w, NewHTTPObfs(raw, "h", "80"), 40);
  EXPECT_EQ(got, std::string(100, 'p') + "tail");
  // The 100 payload bytes behind the head leave as 40, 40 and 20; the third read stays short
  // instead of being filled up from the next piece.
  EXPECT_EQ(sizes, (std::vector<size_t>{40, 40, 20, 4}));

  HTTPReplyDecoder d;
  std::vector<uint8_t> out;
  std::vector<uint8_t> junk(kMaxHead + 1, 'x');
  EXPECT_EQ(d.Decode(junk, out).error().Message(), "obfs: response head too large");
}

}  // namespace
}  // namespace tarvok::transport::simpleobfs
