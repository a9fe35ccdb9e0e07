/*
 * Tests the drawn amounts and times directly, then times real closes over a TCP pair. In the timed
 * test the server side runs Close while the client sends a chosen number of bytes and waits in a
 * read. The moment that read ends tells which of the three limits closed the connection.
 */
#include "adapter/inbound/drain.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"

namespace tarvok::adapter::inbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;
using net::testing::Worker;

TEST(Drain, SharesStayInTheirBounds) {
  // The upper ends are exclusive: the base is at most 199 and the jitter at most 9, so a share
  // reaches 208 at the highest, and a time 79 ms.
  Drain d({.min_bytes = 100, .max_bytes = 200, .jitter = 10,
           .min_time = std::chrono::milliseconds(50), .max_time = std::chrono::milliseconds(80)});
  for (int i = 0; i < 200; ++i) {
    EXPECT_GE(d.Bytes(), 100u);
    EXPECT_LT(d.Bytes(), 210u);
    EXPECT_GE(d.Time(), std::chrono::milliseconds(50));
    EXPECT_LT(d.Time(), std::chrono::milliseconds(80));
  }
}

// When the share has come the close follows at once; a peer that sends
// less is closed when the time drawn, or the caller's bound, has passed.
TEST(Drain, ClosesAfterItsShareOrItsTime) {
  Worker client, server;
  struct Case {
    const char* name;
    size_t send;
    // The bound of 100 ms lies well under the drawn 500 ms, so an end before 400 ms shows that the
    // bound did the closing.
    std::chrono::milliseconds not_after;  // 0: none
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"the share", 40, {}, {}, std::chrono::milliseconds(400)},
      {"less, the time", 39, {}, std::chrono::milliseconds(400), std::chrono::milliseconds(1500)},
      {"less, the bound", 0, std::chrono::milliseconds(100), {}, std::chrono::milliseconds(400)},
  };
  // Equal bounds and no jitter leave nothing to chance: the share is exactly 40 bytes and the time
  // 500 ms. Sending 39 bytes therefore falls one short and has to wait for the time.
  const Drain d({.min_bytes = 40, .max_bytes = 40, .jitter = 0,
                 .min_time = std::chrono::milliseconds(500), .max_time = std::chrono::milliseconds(500)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = net::testing::TcpPair(client.ex(), server.ex());
    const auto start = net::DeadlineClock::now();
    auto not_after = c.not_after.count() ? start + c.not_after : net::kNoDeadline;
    // Spawned on the server's executor, so it drains while the client coroutine below runs on its
    // own.
    auto draining = asio::co_spawn(server.ex(), d.Close(pair.server, not_after), asio::use_future);
    auto elapsed = Await(client.ex(), [](std::shared_ptr<net::Conn> conn, size_t n,
                                         net::Deadline start) -> asio::awaitable<std::chrono::milliseconds> {
      std::string bytes(n, 'x');
      if (n > 0) {
        auto writing = conn->Write(std::as_bytes(std::span(bytes)));
        (void)co_await std::move(writing);
      }
      (void)conn->SetReadDeadline(start + std::chrono::seconds(5));
      std::byte buf[16];
      // The server writes nothing, so this read ends when the server closes, or at the five second
      // deadline if it does not.
      auto reading = conn->Read(buf);
      (void)co_await std::move(reading);
      co_return std::chrono::duration_cast<std::chrono::milliseconds>(net::DeadlineClock::now() - start);
    }(pair.client, c.send, start));
    // Waits for Close to finish before the next case, and rethrows an exception it ended with.
    draining.get();
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
    (void)pair.client->Close();
  }
}

}  // namespace
}  // namespace tarvok::adapter::inbound
