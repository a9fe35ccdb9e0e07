// Our Hysteria2 client against our server across a lossy path: both ends
// live in a network namespace whose loopback drops one UDP datagram in
// fifty at random (nftables numgen; this kernel has no netem). Plain, with
// salamander and with port hopping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "common/net/testing.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"
#include "transport/hysteria2/testing.h"

namespace tarvok::transport::hysteria2 {
namespace {

using common::net::testing::Await;
using namespace testing;

// TCP in 64 KiB rounds, then one fragmented UDP packet, resent until an
// answer comes (UDP itself is not reliable).
asio::awaitable<std::string> LossyExchange(std::shared_ptr<Client> c, uint16_t tcp_port, uint16_t udp_port) {
  // The connection set-up (handshake and authentication) must succeed at
  // the first try: lost handshake and request datagrams are the QUIC
  // stack's to recover within the 10-second authentication bound.
  const auto started = std::chrono::steady_clock::now();
  auto dial = c->DialTCP(fmt::format("127.0.0.1:{}", tcp_port));
  auto conn = co_await std::move(dial);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::fprintf(stderr, "dial: %s after %lld ms\n", conn ? "connected" : conn.error().Message().c_str(),
               static_cast<long long>(took.count()));
  if (!conn) co_return "tcp: " + conn.error().Message();
  for (int round = 0; round < 16; ++round) {
    Bytes out = Pattern(65536, round), in(out.size());
    auto write = (*conn)->Write(std::as_bytes(std::span(out)));
    if (auto w = co_await std::move(write); !w) co_return "write: " + w.error().Message();
    auto read = common::net::ReadFull(**conn, in);
    if (auto r = co_await std::move(read); !r) co_return "read: " + r.error().Message();
    if (in != out) co_return fmt::format("round {} differs", round);
  }
  (void)(*conn)->Close();
  auto listen = c->ListenUDP();
  auto udp = co_await std::move(listen);
  if (!udp) co_return "udp: " + udp.error().Message();
  const Bytes out = Pattern(3000, 3);
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto write = (*udp)->WriteTo(out, fmt::format("127.0.0.1:{}", udp_port));
    if (auto w = co_await std::move(write); !w) co_return "udp write: " + w.error().Message();
    (void)(*udp)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(1));
    auto read = (*udp)->ReadFrom();
    auto got = co_await std::move(read);
    if (got && got->first == out) {
      (void)(*udp)->Close();
      co_return "ok";
    }
  }
  co_return "udp: no answer in 30 tries";
}

TEST(Hysteria2Lossy, SurvivesDrops) {
  std::string why;
  auto lossy = hysteria::core::testing::LossyNamespace::Make("hy2", &why);
  if (!lossy) GTEST_SKIP() << why;
  auto& ns = lossy->ns;
  auto ex = lossy->inside->Next();
  struct Case {
    std::string obfs;
    bool hop;
  } cases[] = {{"", false}, {"salt", false}, {"salt", true}};
  for (const auto& c : cases) {
    std::unique_ptr<Echoes> echo;
    std::unique_ptr<Fixture> f;
    std::unique_ptr<Forwarder> fwd;
    ASSERT_TRUE(ns->Within([&] {
      echo = std::make_unique<Echoes>(ex);
      f = std::make_unique<Fixture>(ex, c.obfs);
      if (c.hop) fwd = std::make_unique<Forwarder>(ex, Address::IP("udp", "127.0.0.1", f->port));
    }));
    auto d = std::make_shared<LoopbackDialer>(ex);
    auto o = Options(f->port, d);
    o.obfs_password = c.obfs;
    if (c.hop) {
      o.ports = fmt::format("{},{}", f->port, fwd->front->LocalAddr().Port());
      o.hop_interval = std::chrono::milliseconds(300);
    }
    auto client = Client::New(o);
    EXPECT_EQ(Await(ex, LossyExchange(client, echo->tcp->Addr().Port(), echo->udp->LocalAddr().Port()),
                    std::chrono::seconds(120)),
              "ok")
        << "obfs=" << c.obfs << " hop=" << c.hop;
    client->Close(Error::New("done"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    fwd.reset();
    f.reset();
    echo.reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace tarvok::transport::hysteria2
