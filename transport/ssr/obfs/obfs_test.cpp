/*
 * Tests the HTTP, random-head and TLS ticket disguises against scripted connections, with no
 * network. Script and Recorder stand in for the server: they return prepared pieces on reads, and
 * Recorder also keeps what was written. ReadAll and WriteText run a disguised connection and turn
 * its outcome into a string to compare. Zero replaces the random source, which makes lengths,
 * hosts and headers predictable.
 */
#include "transport/ssr/obfs/http.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/net/testing.h"

namespace tarvok::transport::ssr::obfs {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;
using net::testing::Worker;

// Picks the first entry of a list and the shortest length wherever a random number is asked for.
uint64_t Zero(uint64_t) { return 0; }

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(SsrHttpObfs, RequestHead) {
  Base base{"server.test", 8388, {}, 16, ""};
  // Above IV size + 30 + 64 bytes only a part of the data is coded into
  // the path.
  for (auto [len, coded] : {std::pair{110, 110}, std::pair{111, 46}}) {
    std::vector<uint8_t> data(len, 0xAB);
    auto req = Text(EncodeHTTPRequest(base, false, data, &Zero));
    std::string path = "GET /";
    for (int i = 0; i < coded; ++i) path += "%ab";
    // The space after the path is compared too, which proves that no further byte was coded.
    EXPECT_EQ(req.substr(0, path.size() + 1), path + " ") << len;
    const size_t end = req.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The rest follows the blank line uncoded: none of 110 bytes, and 111 - 46 = 65 of 111.
    EXPECT_EQ(req.size() - end - 4, size_t(len - coded)) << len;
    EXPECT_NE(req.find("\r\nHost: server.test:8388\r\n"), std::string::npos);
    EXPECT_NE(req.find("User-Agent: " + UserAgents()[0] + "\r\n"), std::string::npos);
    EXPECT_EQ(req.find("Content-Type"), std::string::npos);
  }
  base.Port = 80;
  // Holds one real newline and one written as backslash and n; both must come out as a line end.
  // Zero picks a.test, and port 80 is left out of the Host line.
  base.Param = "a.test,b.test#X-One: 1\nX-Two: 2\\nX-Three: 3";
  auto req = Text(EncodeHTTPRequest(base, true, std::vector<uint8_t>{1}, &Zero));
  EXPECT_EQ(req, "POST /%01 HTTP/1.1\r\nHost: a.test\r\nX-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\n\r\n");
  // Without a '#' the whole text is the host list and the default headers return, so the boundary
  // appears: 32 times the first letter, as Zero is the source.
  base.Param = "only.test";
  req = Text(EncodeHTTPRequest(base, true, std::vector<uint8_t>{1}, &Zero));
  EXPECT_NE(req.find("Host: only.test\r\n"), std::string::npos);
  EXPECT_NE(req.find("boundary=" + std::string(32, 'A') + "\r\n"), std::string::npos);
  EXPECT_EQ(UserAgents().size(), 250u);
}

// Serves scripted reads one piece each.
class Script final : public net::Conn {
 public:
  explicit Script(asio::any_io_executor ex) : ex_(ex) {}
  std::vector<std::string> reads;
  size_t next = 0;
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (next >= reads.size()) co_return lib::runtime::Fail(lib::runtime::ErrEOF());
    auto& r = reads[next];
    // A piece larger than the buffer is handed out over several reads; one read never joins two
    // pieces.
    size_t n = std::min(buf.size(), r.size());
    std::memcpy(buf.data(), r.data(), n);
    r.erase(0, n);
    if (r.empty()) ++next;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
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

asio::awaitable<std::string> ReadAll(std::shared_ptr<net::Conn> c) {
  std::string got;
  // Only 7 bytes, so longer data has to be delivered in several reads.
  std::vector<std::byte> buf(7);
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    // Every run ends in an error, EOF included. Its message goes after the bar, so one string
    // shows both the data and how the stream ended.
    if (!n) co_return got + "|" + n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(SsrHttpObfs, ResponseHeadInPieces) {
  Worker w;
  auto obfs = NewHTTPObfs(Base{"h", 80, {}, 0, ""}, false);
  struct Case {
    std::vector<std::string> reads;
    std::string want;
  };
  // The second case splits the blank line between two pieces, and the third ends inside the head.
  // In the last, the first read fills the 32 KiB buffer, which is still within the limit, and the
  // remaining 1 KiB goes over it.
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\n\r\npayload", "-more"}, "payload-more|EOF"},
      {{"HTTP/1.1 200", " OK\r\nX: y\r", "\n\r\n", "body"}, "body|EOF"},
      {{"HTTP/1.1 200 OK\r\n"}, "|unexpected EOF"},
      {{std::string(33 * 1024, 'h')}, "|http response head too long"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>(w.ex());
    script->reads = c.reads;
    EXPECT_EQ(Await(w.ex(), ReadAll(obfs->StreamConn(script))), c.want);
  }
}

}  // namespace
}  // namespace tarvok::transport::ssr::obfs

#include "transport/ssr/obfs/random_head.h"
#include "transport/ssr/tools/tools.h"

namespace tarvok::transport::ssr::obfs {
namespace {

// Keeps each write apart.
class Recorder final : public net::Conn {
 public:
  explicit Recorder(asio::any_io_executor ex, std::vector<std::string> reads)
      : ex_(ex), reads_(std::move(reads)) {}
  std::vector<std::string> writes;
  // The write with this index takes a few turns of the executor before its
  // bytes leave, as a socket's write may; later writes leave at once.
  size_t slow_write = SIZE_MAX;
  // Copies the whole piece at once, so the caller's buffer must be at least that long.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (next_ >= reads_.size()) co_return lib::runtime::Fail(lib::runtime::ErrEOF());
    auto& r = reads_[next_++];
    std::memcpy(buf.data(), r.data(), r.size());
    co_return r.size();
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::string bytes(reinterpret_cast<const char*>(buf.data()), buf.size());
    // The index is taken when a write starts, but its bytes are recorded when it finishes. A later
    // write that overtakes the slow one would therefore show up before it in writes.
    if (started_++ == slow_write) {
      for (int i = 0; i < 4; ++i) {
        auto yielding = asio::post(ex_, asio::use_awaitable);
        co_await std::move(yielding);
      }
    }
    writes.push_back(std::move(bytes));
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
  std::vector<std::string> reads_;
  size_t next_ = 0;
  size_t started_ = 0;
};

// The text is taken by value so that it lives in the coroutine's frame while the write is pending.
// An empty result means success.
asio::awaitable<std::string> WriteText(std::shared_ptr<net::Conn> c, std::string s) {
  auto writing = c->Write(std::as_bytes(std::span(s)));
  auto sent = co_await std::move(writing);
  co_return sent ? "" : sent.error().Message();
}

TEST(SsrRandomHead, HeadThenDataAfterTheServersHead) {
  auto head = RandomHead(&Zero);
  ASSERT_EQ(head.size(), 8u);
  const uint32_t crc = ~tools::Crc32(std::span(head).first(4));
  // The last four bytes hold the inverted CRC-32 of the first four, lowest byte first.
  EXPECT_EQ(head[4] | (head[5] << 8) | (head[6] << 16) | (uint32_t(head[7]) << 24), crc);

  Worker w;
  auto rec = std::make_shared<Recorder>(w.ex(), std::vector<std::string>{"server head", "reply"});
  auto c = NewRandomHead(&Zero)->StreamConn(rec);
  EXPECT_EQ(Await(w.ex(), WriteText(c, "first")), "");
  EXPECT_EQ(Await(w.ex(), WriteText(c, "second")), "");
  ASSERT_EQ(rec->writes.size(), 1u);  // only the head so far
  EXPECT_EQ(rec->writes[0].size(), 8u);
  // The first read skips the server's head, flushes the queue and reads on.
  EXPECT_EQ(Await(w.ex(), ReadAll(c)), "reply|EOF");
  ASSERT_EQ(rec->writes.size(), 2u);
  // Both queued writes leave joined, in the order they were made.
  EXPECT_EQ(rec->writes[1], "firstsecond");
  EXPECT_EQ(Await(w.ex(), WriteText(c, "raw")), "");
  EXPECT_EQ(rec->writes.back(), "raw");

  // A write made while the queued bytes are still on their way waits for
  // them: the server must find the cipher's IV right after the head.
  auto slow = std::make_shared<Recorder>(w.ex(), std::vector<std::string>{"server head", "reply"});
  // Write 0 is the random head, so 1 is the flush of the queue.
  slow->slow_write = 1;
  auto s = NewRandomHead(&Zero)->StreamConn(slow);
  EXPECT_EQ(Await(w.ex(), WriteText(s, "first")), "");
  // Runs on the worker while this thread goes on to write "next"; the future is collected below.
  auto reading = asio::co_spawn(w.ex(), ReadAll(s), asio::use_future);
  EXPECT_EQ(Await(w.ex(), WriteText(s, "next")), "");
  EXPECT_EQ(reading.get(), "reply|EOF");
  ASSERT_EQ(slow->writes.size(), 3u);
  EXPECT_EQ(slow->writes[1], "first");
  EXPECT_EQ(slow->writes[2], "next");

  // A failed first read is reported, not swallowed.
  auto dead = std::make_shared<Recorder>(w.ex(), std::vector<std::string>{});
  auto d = NewRandomHead(&Zero)->StreamConn(dead);
  EXPECT_EQ(Await(w.ex(), ReadAll(d)), "|EOF");
  EXPECT_TRUE(dead->writes.empty());
}

}  // namespace
}  // namespace tarvok::transport::ssr::obfs

#include "transport/ssr/obfs/tls12_ticket.h"

namespace tarvok::transport::ssr::obfs {
namespace {

TEST(SsrTls12Ticket, ClientHelloLayoutAndHost) {
  Base base{"cdn1", 443, std::vector<uint8_t>(16, 3), 16, ""};
  EXPECT_EQ(TicketHost(base, &Zero), "cdn1");
  // Address literals give an empty host name, for IPv4 and IPv6 alike.
  for (std::string ip : {"1.2.3.4", "::1"}) {
    base.Host = ip;
    EXPECT_EQ(TicketHost(base, &Zero), "") << ip;
  }
  base.Param = "a.test,b.test";
  // Param takes the place of Host, which is still "::1" here. Returning n - 1 picks the last
  // entry.
  EXPECT_EQ(TicketHost(base, [](uint64_t n) { return n - 1; }), "b.test");
  const std::vector<uint8_t> id(32, 9);
  auto hello = EncodeClientHello(base, id, &Zero);
  const size_t ticket = 128, host = 6;
  // 110 + 81 + 6 + 128 = 325 bytes, where 6 is the length of "a.test".
  ASSERT_EQ(hello.size(), 110 + 81 + host + ticket);
  EXPECT_EQ(hello[0], 0x16);
  // The record length leaves out its own 5-byte header: 325 - 5 = 320.
  EXPECT_EQ((hello[3] << 8) | hello[4], int(hello.size() - 5));
  EXPECT_EQ(hello[5], 0x01);
  EXPECT_EQ(hello[43], 0x20);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), hello.begin() + 44));
  // 28 bytes of cipher suites fill 78 to 105, and two bytes of compression methods follow. That
  // puts the extensions length at 108, with 81 + 6 + 128 = 215 bytes after it.
  EXPECT_EQ((hello[76] << 8) | hello[77], 0x1C);
  EXPECT_EQ((hello[108] << 8) | hello[109], int(81 + host + ticket));
  // The 32-byte random field starts at 11: 22 free bytes, then a 10-byte tag over them at 33.
  auto tag = TicketTag(base, id, std::span(hello).subspan(11, 22));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), hello.begin() + 33));
}

// A server flight for the client id in hello: server hello,
// ChangeCipherSpec, Finished; tagged like the client's.
std::string Flight(const Base& base, std::span<const uint8_t> id) {
  // A record header announcing 0x50 = 80 bytes; the body is filler apart from the tag put at 33.
  std::vector<uint8_t> f = {0x16, 0x03, 0x03, 0x00, 0x50};
  f.resize(5 + 0x50, 0x11);
  auto tag = TicketTag(base, id, std::span(f).subspan(11, 22));
  std::copy(tag.begin(), tag.end(), f.begin() + 33);
  f.insert(f.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
  // The Finished record announces 0x20 = 32 bytes: 22 of filler here and the 10-byte tag below.
  f.resize(f.size() + 22, 0x22);
  // Covers everything built so far, so a change to any earlier byte breaks it. The flight comes to
  // 85 + 11 + 32 = 128 bytes.
  auto end = TicketTag(base, id, f);
  f.insert(f.end(), end.begin(), end.end());
  return std::string(f.begin(), f.end());
}

TEST(SsrTls12Ticket, FlightAcrossReadsThenRecords) {
  Worker w;
  Base base{"h.test", 443, std::vector<uint8_t>(16, 3), 16, ""};
  auto obfs = NewTLS12Ticket(base, &Zero);
  // The client id is only in the hello: take it from there.
  auto rec0 = std::make_shared<Recorder>(w.ex(), std::vector<std::string>{});
  auto probe = obfs->StreamConn(rec0);
  ASSERT_EQ(Await(w.ex(), WriteText(probe, "x")), "");
  // The 32-byte session id of the hello. The flight built from it is replayed to another
  // connection below, so both must use the same id.
  std::vector<uint8_t> id(rec0->writes[0].begin() + 44, rec0->writes[0].begin() + 76);

  const std::string flight = Flight(base, id);
  const std::string record = std::string("\x17\x03\x03\x00\x05", 5) + "hello";
  // The first cut falls inside the server hello and the second three bytes into a data record's
  // header, so both have to be pieced together across reads.
  auto rec = std::make_shared<Recorder>(
      w.ex(), std::vector<std::string>{flight.substr(0, 30), flight.substr(30) + record.substr(0, 3),
                                       record.substr(3)});
  auto c = obfs->StreamConn(rec);
  ASSERT_EQ(Await(w.ex(), WriteText(c, "queued")), "");
  EXPECT_EQ(Await(w.ex(), ReadAll(c)), "hello|EOF");
  ASSERT_EQ(rec->writes.size(), 2u);
  // The finishing records, then the queued data as one record.
  EXPECT_EQ(rec->writes[1].substr(0, 6), std::string("\x14\x03\x03\x00\x01\x01", 6));
  // 5 bytes of header and the 6 of "queued" make the last 11.
  EXPECT_EQ(rec->writes[1].substr(rec->writes[1].size() - 11),
            std::string("\x17\x03\x03\x00\x06", 5) + "queued");
  // Established: records of 100 + r bytes while more than 2048 remain.
  ASSERT_EQ(Await(w.ex(), WriteText(c, std::string(3000, 'z'))), "");
  // Zero makes r 0: ten records of 100 bytes bring 3000 down to 2000, which goes out as one more.
  // Eleven headers of 5 bytes are added.
  EXPECT_EQ(rec->writes[2].size(), 3000u + 5 * 11);

  std::string bad = flight;
  // One flipped bit in the closing tag must fail the whole flight, with no data delivered.
  bad[bad.size() - 1] ^= 1;
  auto rec2 = std::make_shared<Recorder>(w.ex(), std::vector<std::string>{bad});
  auto c2 = obfs->StreamConn(rec2);
  ASSERT_EQ(Await(w.ex(), WriteText(c2, "q")), "");
  EXPECT_EQ(Await(w.ex(), ReadAll(c2)), "|tls1.2_ticket_auth hmac verifying failed");
}

}  // namespace
}  // namespace tarvok::transport::ssr::obfs
