// Our client downloads from gtlsserver on 127.0.0.1 through a UDP relay that
// reorders: a seeded share of the datagrams each way is held back by a few
// milliseconds while later ones pass. Loss detection must not take the
// reordering for loss so often that the download stalls, and the body
// arrives whole through the driver, with each controller.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <random>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/quic/peer_testing.h"
#include "common/quic/transport.h"
#include "tests/quiclink/downloads.h"

namespace tarvok::tests::quiclink {
namespace {

namespace asio = boost::asio;
namespace cq = common::quic;
namespace testutil = common::testutil;
namespace net = common::net;
using common::net::testing::Await;
using common::net::testing::Worker;

constexpr size_t kBody = 4 << 20;

// Relays between the first client that writes to it and the server; one
// datagram in ten is sent 2 to 12 ms late, on a generator seeded per run.
struct Relay {
  std::shared_ptr<net::PacketConn> pc;
  net::Address server;
  std::optional<net::Address> client;
  std::mt19937 rng;
  std::atomic<uint64_t> held{0};
};

asio::awaitable<void> SendLater(std::shared_ptr<Relay> r, std::vector<std::byte> d, net::Address to, int ms) {
  asio::steady_timer t(r->pc->Executor(), std::chrono::milliseconds(ms));
  auto wait = t.async_wait(asio::use_awaitable);
  co_await std::move(wait);
  auto write = r->pc->WriteTo(d, to);
  (void)co_await std::move(write);
}

asio::awaitable<void> RunRelay(std::shared_ptr<Relay> r) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto read = r->pc->ReadFrom(buf);
    auto got = co_await std::move(read);
    if (!got) co_return;
    const bool from_server = got->from.AddrPort() == r->server.AddrPort();
    if (!from_server && !r->client) r->client = got->from;
    if (!r->client) continue;
    const net::Address to = from_server ? *r->client : r->server;
    std::vector<std::byte> d(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->size));
    if (r->rng() % 10 == 0) {
      ++r->held;
      asio::co_spawn(r->pc->Executor(), SendLater(r, std::move(d), to, 2 + static_cast<int>(r->rng() % 11)),
                     asio::detached);
      continue;
    }
    auto write = r->pc->WriteTo(d, to);
    (void)co_await std::move(write);
  }
}

TEST(QuicReorderingRelay, DownloadsArriveWholeThroughReordering) {
  if (!lib::quic::testing::Have("/usr/sbin/gtlsserver")) GTEST_SKIP() << "ngtcp2-server is not installed";
  lib::quic::testing::TestCert cert;
  const auto htdocs = cert.dir / "htdocs";
  WriteBody(htdocs / "f", kBody);
  const uint16_t port = testutil::FreeUDPPort();
  testutil::PeerProcess server({"/usr/sbin/gtlsserver", "-q", "-d", htdocs.string(), "127.0.0.1",
                                std::to_string(port), cert.key.string(), cert.cert.string()},
                               cert.dir / "server.log");
  cq::testing::WaitBound(port);
  uint32_t seed = 1;
  for (const std::string controller : {"cubic", "new_reno", "bbr"}) {
    SCOPED_TRACE(controller);
    Worker rw, w;
    auto relay = std::make_shared<Relay>();
    relay->pc = net::ListenUDP(rw.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value();
    relay->server = net::Address::IP("udp", "127.0.0.1", port);
    relay->rng.seed(seed++);
    asio::co_spawn(rw.ex(), RunRelay(relay), asio::detached);
    auto t = cq::Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
    auto c = Await(w.ex(), t->Dial(relay->pc->LocalAddr(), cq::testing::ClientConfig()));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ(Await(w.ex(), Download(*c, controller, "127.0.0.1", kBody)), "");
    (*c)->Close(0x100, "");
    (void)t->Close();
    usleep(100000);
    (void)relay->pc->Close();
    usleep(20000);
    EXPECT_GT(relay->held.load(), 100u);  // the relay did reorder
  }
}

}  // namespace
}  // namespace tarvok::tests::quiclink
