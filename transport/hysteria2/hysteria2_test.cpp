// Our Hysteria2 client against our server on loopback: plain, with
// salamander and with port hopping through a forwarded second port.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/bytes.h"
#include "lib/quic/connection_testing.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/server.h"
#include "transport/hysteria2/testing.h"

namespace tarvok::transport::hysteria2 {
namespace {

namespace asio = boost::asio;
using common::net::PacketConn;
using common::net::testing::Await;
using common::net::testing::Worker;
using common::quic::H3Message;
using namespace testing;

// Runs the same TCP and UDP exchange for each mix of salamander and port hopping. The echo servers
// are shared, while each case gets a fresh server fixture, dialer and client.
TEST(Hysteria2, ClientAgainstServer) {
  Worker w;
  Settle settle;
  Echoes echo(w.ex());
  struct Case {
    std::string obfs;
    bool hop;
  } cases[] = {{"", false}, {"salamander-pw", false}, {"", true}, {"salamander-pw", true}};
  for (const auto& c : cases) {
    Fixture f(w.ex(), c.obfs);
    auto d = std::make_shared<LoopbackDialer>(w.ex());
    auto o = Options(f.port, d);
    o.obfs_password = c.obfs;
    std::unique_ptr<Forwarder> fwd;
    if (c.hop) {
      fwd = std::make_unique<Forwarder>(w.ex(), Address::IP("udp", "127.0.0.1", f.port));
      // The list holds the server's own port and the forwarder's front port, so whichever one a
      // hop picks, the packets reach the same server.
      o.ports = fmt::format("{},{}", f.port, fwd->front->LocalAddr().Port());
      o.hop_interval = std::chrono::milliseconds(50);
    }
    auto client = Client::New(o);
    EXPECT_EQ(Await(w.ex(), Exchange(client, echo.tcp->Addr().Port(), echo.udp->LocalAddr().Port())), "ok")
        << "obfs=" << c.obfs << " hop=" << c.hop;
    if (c.hop) {
      // At a 50 ms interval, 200 ms leaves time for about four hops before the count of opened
      // sockets is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_GT(d->opened.load(), 2);
      // Still one connection after the hops.
      EXPECT_EQ(Await(w.ex(), Exchange(client, echo.tcp->Addr().Port(), echo.udp->LocalAddr().Port())), "ok");
    }
    // Compares with a list of the same length, so each recorded user must be the expected one,
    // however many times authentication was recorded.
    EXPECT_EQ(f.users, std::vector<std::string>(f.users.size(), "alice"));
    client->Close(Error::New("done"));
  }
}

asio::awaitable<std::string> Dial(std::shared_ptr<Client> c, std::string addr) {
  auto dial = c->DialTCP(addr);
  auto conn = co_await std::move(dial);
  co_return conn ? "ok" : conn.error().Message();
}

// Covers two ways of arriving without valid credentials, a Client with a wrong password and a bare
// HTTP/3 connection that sends none, and expects the fixture to record no user for either.
TEST(Hysteria2, WrongPasswordMeetsTheMasqueradeAndNothingIsProxied) {
  Worker w;
  Settle settle;
  Fixture f(w.ex());
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  auto bad = Client::New(Options(f.port, d, "wrong"));
  // The masquerade answers a failed login like an ordinary page, so the error carries status 200.
  EXPECT_EQ(Await(w.ex(), Dial(bad, "127.0.0.1:1")), "authentication failed, status code: 200");

  // A plain HTTP/3 client sees the web server; a proxy request stream
  // without authentication is never handed on.
  auto got = Await(w.ex(), [](uint16_t port, std::shared_ptr<LoopbackDialer> d) -> asio::awaitable<std::string> {
    // The port and dialer come in as parameters, which the coroutine frame keeps; captures would
    // live in the lambda object instead.
    auto cfg = std::make_shared<lib::quic::Config>();
    auto tls = lib::quic::testing::ClientTLS();
    // This dial bypasses Client and QUICDial, so the test names the HTTP/3 protocol for the TLS
    // handshake itself.
    tls->next_protos = {"h3"};
    cfg->tls = tls;
    auto listen = d->ListenPacket({});
    auto pc = co_await std::move(listen);
    auto dial = common::quic::Transport::DialOwned(*pc, Address::IP("udp", "127.0.0.1", port), cfg);
    auto conn = co_await std::move(dial);
    if (!conn) co_return conn.error().Message();
    auto make = common::quic::H3Client::Make(*conn);
    auto h3 = co_await std::move(make);
    if (!h3) co_return h3.error().Message();
    auto open = (*conn)->OpenStream();
    auto s = co_await std::move(open);
    // A well-formed proxy request on a connection that has not authenticated. No reply is read;
    // the GET that follows shows that the connection still serves web requests.
    const Bytes req = EncodeTCPRequest("127.0.0.1:1", "");
    auto write = (*s)->Write(std::as_bytes(std::span(req)));
    (void)co_await std::move(write);
    auto round_trip = (*h3)->RoundTrip({{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"},
                                         {":path", "/"}},
                                        {}},
                                       common::net::DeadlineClock::now() + std::chrono::seconds(5));
    auto resp = co_await std::move(round_trip);
    (*conn)->Close();
    auto done = (*conn)->Done();
    (void)co_await std::move(done);
    if (!resp) co_return resp.error().Message();
    co_return std::string(resp->body.begin(), resp->body.end());
  }(f.port, d));
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(f.users.empty());
}

TEST(Hysteria2, RateAgreementPicksTheController) {
  Worker w;
  Settle settle;
  Echoes echo(w.ex());
  std::mutex mu;
  std::vector<std::string> picked;
  // The hook is global and holds references to this test's locals, so it has to be cleared before
  // they go out of scope. The lock is needed because connections call it from the worker while the
  // test thread reads the list.
  SetCongestionHook([&](lib::quic::Connection&, std::string_view name, int64_t cwnd) {
    std::lock_guard lock(mu);
    picked.push_back(fmt::format("{}/{}", name, cwnd));
  });
  Fixture f(w.ex());
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  // Our upload set and a server allowance: Brutal on the client, and the
  // server follows the client's receive rate with Brutal too.
  auto fixed = Client::New(Options(f.port, d));
  EXPECT_EQ(Await(w.ex(), Dial(fixed, fmt::format("127.0.0.1:{}", echo.tcp->Addr().Port()))), "ok");
  {
    std::lock_guard lock(mu);
    // An agreed rate leads to Brutal, which bypasses the hook, so nothing may have been recorded
    // on either side.
    EXPECT_TRUE(picked.empty());
  }
  // No upload and no download rate: both sides let the hook choose.
  auto o = Options(f.port, d);
  // Sending 0 as the receive rate gives the server no rate to follow, and a send rate of 0 keeps
  // the client's minimum at 0 whatever the server allows.
  o.send_bps = o.recv_bps = 0;
  o.cwnd = 48;
  auto open = Client::New(o);
  EXPECT_EQ(Await(w.ex(), Dial(open, fmt::format("127.0.0.1:{}", echo.tcp->Addr().Port()))), "ok");
  {
    std::lock_guard lock(mu);
    // The server chooses while handling the authentication request, with its window of 0, and the
    // client only after reading the response, with the 48 set above; hence this order.
    EXPECT_EQ(picked, (std::vector<std::string>{"bbr/0", "bbr/48"}));
  }
  fixed->Close(Error::New("done"));
  open->Close(Error::New("proxy removed"));
  // Fails in Connection on the stored close reason before any dial, so the address does not
  // matter.
  EXPECT_EQ(Await(w.ex(), Dial(open, "127.0.0.1:1")), "proxy removed");
  SetCongestionHook(nullptr);
}

}  // namespace
}  // namespace tarvok::transport::hysteria2
