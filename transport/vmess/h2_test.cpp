/*
 * Runs the HTTP/2 carrier against a live server over connected socket pairs, and H2Conn directly
 * where the carrier hides what is tested. Client and server work on separate executors while the
 * test thread blocks in Await or on a future. StreamH2Conn returns before the response head has
 * arrived, so a refused status or a silent server shows up only in the first Write or Read. The
 * tests therefore check the connection first and the calls on it afterwards.
 */
#include "transport/vmess/h2.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/tls/h2_session.h"
#include "lib/runtime/runtime.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using component::tls::H2Conn;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;
using net::testing::TcpPair;

// Answers with status, a line naming what was asked, then echoes.
std::shared_ptr<component::tls::HttpServer> EchoServer(int status) {
  auto srv = std::make_shared<component::tls::HttpServer>();
  srv->handler = [status](std::shared_ptr<component::tls::ResponseWriter> w,
                          std::shared_ptr<component::tls::Request> r) -> asio::awaitable<void> {
    std::string ae;
    for (const auto& [k, v] : r->header) {
      if (k == "accept-encoding") ae = v;
    }
    w->WriteHeader(status);
    // For the first test this gives "PUT /tunnel a.example identity" and a newline, so one string
    // comparison covers method, path, host and encoding.
    std::string line = r->method + " " + r->target + " " + r->host + " " + ae + "\n";
    auto head = w->Write(Bytes(line));
    (void)co_await std::move(head);
    std::byte buf[4096];
    for (;;) {
      auto read = r->body->Read(buf);
      auto n = co_await std::move(read);
      // The end of the request body arrives as an error too, so a finished client leaves the loop
      // here and the handler returns, which ends the response.
      if (!n) break;
      auto write = w->Write(std::span(buf, *n));
      auto written = co_await std::move(write);
      if (!written) break;
    }
  };
  return srv;
}

class H2CarrierTest : public ::testing::Test {
 protected:
  net::testing::Worker client_;
  net::testing::Worker server_;
};

TEST_F(H2CarrierTest, PutStreamCarriesBothDirections) {
  auto pair = TcpPair(client_.ex(), server_.ex());
  lib::runtime::Spawn(server_.ex(), component::tls::ServeHTTP2(pair.server, EchoServer(200), std::chrono::seconds(30)));
  H2Config cfg{{"a.example"}, "/tunnel"};
  auto conn = Await(client_.ex(), StreamH2Conn({}, pair.client, cfg));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(Await(client_.ex(), (*conn)->Write(Bytes(std::string("hello")))).has_value());
  std::string want = "PUT /tunnel a.example identity\nhello";
  EXPECT_EQ(Await(client_.ex(), ReadN(*conn, want.size())), want);
  std::string big(300000, 'z');
  // The reader starts before the write. 300000 bytes exceed HTTP/2's initial 65535-byte window,
  // and the server echoes while it receives, so a write with nobody reading the echo could wait
  // for window that is not given back.
  auto echo = asio::co_spawn(client_.ex(), ReadN(*conn, big.size()), asio::use_future);
  ASSERT_TRUE(Await(client_.ex(), (*conn)->Write(Bytes(big))).has_value());
  EXPECT_EQ(echo.get(), big);
  ASSERT_TRUE((*conn)->Close().has_value());
}

TEST_F(H2CarrierTest, StatusOtherThan200FailsTheFirstCall) {
  auto pair = TcpPair(client_.ex(), server_.ex());
  lib::runtime::Spawn(server_.ex(), component::tls::ServeHTTP2(pair.server, EchoServer(404), std::chrono::seconds(30)));
  auto conn = Await(client_.ex(), StreamH2Conn({}, pair.client, H2Config{{"h"}, "/"}));
  // The 404 is not known yet at this point: opening the stream succeeds, and the status is judged
  // when the first call waits for the head.
  ASSERT_TRUE(conn.has_value());
  auto w = Await(client_.ex(), (*conn)->Write(Bytes(std::string("x"))));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "h2: unexpected status: 404");
  std::byte buf[8];
  // The refusal sticks to the connection: a read after the failed write reports the same status
  // instead of waiting for a body.
  auto r = Await(client_.ex(), (*conn)->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "h2: unexpected status: 404");
  (void)(*conn)->Close();
}

TEST_F(H2CarrierTest, ReadDeadlineFailsReadsButNotTheStream) {
  auto pair = TcpPair(client_.ex(), server_.ex());
  lib::runtime::Spawn(server_.ex(), component::tls::ServeHTTP2(pair.server, EchoServer(200), std::chrono::seconds(30)));
  auto conn = Await(client_.ex(), StreamH2Conn({}, pair.client, H2Config{{"h"}, "/p"}));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(Await(client_.ex(), (*conn)->Write(Bytes(std::string("1")))).has_value());
  std::string line = "PUT /p h identity\n1";
  EXPECT_EQ(Await(client_.ex(), ReadN(*conn, line.size())), line);
  // The whole echo has been consumed above, so the next read has nothing to return and can end
  // only through the deadline.
  ASSERT_TRUE((*conn)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::milliseconds(50)).has_value());
  std::byte buf[8];
  auto r = Await(client_.ex(), (*conn)->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());
  ASSERT_TRUE((*conn)->SetReadDeadline(net::kNoDeadline).has_value());
  // With the deadline lifted, a fresh byte makes the full round trip, which shows that the timeout
  // ended one read and left the stream open.
  ASSERT_TRUE(Await(client_.ex(), (*conn)->Write(Bytes(std::string("2")))).has_value());
  EXPECT_EQ(Await(client_.ex(), ReadN(*conn, 1)), "2");
  (void)(*conn)->Close();
}

// A server that never answers the request: Close ends the first write that
// waits for the response head at once, not after the GOAWAY grace.
TEST_F(H2CarrierTest, CloseEndsAFirstWriteWaitingForTheHead) {
  auto pair = TcpPair(client_.ex(), server_.ex());
  auto conn = Await(client_.ex(), StreamH2Conn({}, pair.client, H2Config{{"h"}, "/p"}));
  ASSERT_TRUE(conn.has_value());
  // The spawned write runs on after its statement ends, so its bytes need a named owner.
  // Temporaries suffice in the other tests because Await blocks until the write is done.
  const std::string payload = "first";
  auto writing = asio::co_spawn(client_.ex(), (*conn)->Write(Bytes(payload)), asio::use_future);
  // A write still pending after 200 ms is waiting for the response head, which is the state Close
  // has to interrupt.
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto closed_at = std::chrono::steady_clock::now();
  (void)(*conn)->Close();
  // The 10 s bound turns a hang into a failure. The tighter check below, under 1 s from just
  // before Close, is the one that tells an immediate end from a delayed one.
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(1));
  EXPECT_FALSE(writing.get().has_value());
  (void)pair.server->Close();
}

TEST(H2Carrier, EmptyHostListIsRefused) {
  net::testing::Worker w;
  auto script = std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{});
  // With no host configured the call itself fails, before any stream exists to write to.
  auto conn = Await(w.ex(), StreamH2Conn({}, script, H2Config{}));
  EXPECT_FALSE(conn.has_value());
}

TEST_F(H2CarrierTest, ASilentPeerIsPingedAndDroppedAnAnsweringOneKept) {
  using namespace std::chrono_literals;
  // A peer that reads and never writes.
  auto silent = TcpPair(client_.ex(), server_.ex());
  auto dropped = H2Conn::Client(silent.client, {}, 50ms, 100ms);
  ASSERT_TRUE(dropped);
  // Waits at most 5 s for the connection to finish. The wait's own result is dropped and the
  // answer comes from CanTakeNewRequest, so a connection that outlives the 5 s yields false and
  // fails the test.
  auto wait_done = [](std::shared_ptr<H2Conn> c) -> asio::awaitable<bool> {
    auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context(), 5s);
    auto done = lib::runtime::RunUnder(ctx, c->Done());
    co_await std::move(done);
    cancel();
    co_return !c->CanTakeNewRequest();
  };
  EXPECT_TRUE(Await(client_.ex(), wait_done(*dropped)));

  // A server answers the pings: the connection stays through several of them.
  auto live = TcpPair(client_.ex(), server_.ex());
  lib::runtime::Spawn(server_.ex(), component::tls::ServeHTTP2(live.server, EchoServer(200), {}));
  auto kept = H2Conn::Client(live.client, {}, 50ms, 100ms);
  ASSERT_TRUE(kept);
  // 500 ms is more than three times 50 ms + 100 ms, so a connection whose pings went unanswered
  // would have been dropped by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE((*kept)->CanTakeNewRequest());
  (*kept)->Close(lib::runtime::ErrClosed());
}

TEST_F(H2CarrierTest, BodiesOfClosedStreamsGiveTheirWindowBack) {
  using namespace std::chrono_literals;
  // Each answer is 64 KiB and ends its stream at once, so the stream is
  // closed before its body is read; 24 of them are more than the
  // connection's 1 MiB window, which must open again as they are read.
  auto srv = std::make_shared<component::tls::HttpServer>();
  srv->handler = [](std::shared_ptr<component::tls::ResponseWriter> w,
                    std::shared_ptr<component::tls::Request>) -> asio::awaitable<void> {
    std::vector<std::byte> body(64 * 1024, std::byte{'x'});
    auto write = w->Write(body);
    (void)co_await std::move(write);
  };
  auto pair = TcpPair(client_.ex(), server_.ex());
  lib::runtime::Spawn(server_.ex(), component::tls::ServeHTTP2(pair.server, srv, {}));
  auto h2 = H2Conn::Client(pair.client);
  ASSERT_TRUE(h2);
  auto fetch = [](std::shared_ptr<H2Conn> c) -> asio::awaitable<Result<size_t>> {
    auto s = c->Open({{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/"}}, true);
    if (!s) co_return lib::runtime::Fail(s.error());
    (*s)->SetReadDeadline(net::DeadlineClock::now() + 3s);
    auto head = (*s)->Response({});
    if (auto h = co_await std::move(head); !h) co_return lib::runtime::Fail(h.error());
    auto pause = lib::runtime::Sleep(10ms);  // the stream closes meanwhile
    (void)co_await std::move(pause);
    size_t total = 0;
    std::vector<std::byte> buf(16 * 1024);
    for (;;) {
      auto read = (*s)->Read(buf);
      auto n = co_await std::move(read);
      if (!n) {
        // End of stream is the success path and returns the byte count; other errors, a timeout
        // among them, go to the caller.
        if (Is(n.error(), lib::runtime::ErrEOF())) co_return total;
        co_return lib::runtime::Fail(n.error());
      }
      total += *n;
    }
  };
  // The answers share one connection and come one after another. 16 of them use up 16 * 64 KiB = 1
  // MiB, so without returned window the answer at i = 16 would be the first to starve.
  for (int i = 0; i < 24; ++i) {
    auto got = Await(client_.ex(), fetch(*h2));
    ASSERT_TRUE(got) << "answer " << i << ": " << got.error().Message();
    EXPECT_EQ(*got, 64u * 1024);
  }
  (*h2)->Close(lib::runtime::ErrClosed());
}

}  // namespace
}  // namespace tarvok::transport::vmess
