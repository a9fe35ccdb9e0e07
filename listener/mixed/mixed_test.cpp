#include "listener/mixed/mixed.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_util.h"
#include "listener/auth/auth.h"
#include "listener/http/testing.h"
#include "listener/socks/socks.h"

namespace tarvok::listener::mixed {
namespace {

namespace asio = boost::asio;

// Closes l and waits for its accept loop to end, so that it never runs on
// into the process's exit.
void CloseAndWait(const std::shared_ptr<http::Listener>& l) {
  (void)l->Close();
  for (int i = 0; i < 500 && l->Serving(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// Sends bytes, then returns what the server answers until it closes or
// stops talking.
asio::awaitable<std::string> Probe(std::string addr, std::string send) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = common::net::DialTCP(
      ex, common::net::Address::IP("tcp", lib::netip::MustParseAddrPort(addr)));
  auto c = co_await std::move(dialing);

  if (!c) co_return "dial failed";
  auto conn = *c;
  if (!send.empty()) {
    auto writing = conn->Write(std::as_bytes(std::span(send)));
    (void)co_await std::move(writing);
  }
  else if (auto* wc = common::net::FindCapability<common::net::WriteCloser>(conn.get())) {
    (void)wc->CloseWrite();  // a client that connects and sends nothing
  }
  std::string got;
  char buf[512];
  (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(5));
  for (;;) {
    auto reading = conn->Read(std::as_writable_bytes(std::span(buf)));
    auto n = co_await std::move(reading);
    if (!n) {
      got += n.error().Timeout() ? "<open>" : "<closed>";
      break;
    }
    got.append(buf, *n);
    // Every answer of interest is short and comes in one piece; after it
    // check whether the server stays open only briefly.
    (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::milliseconds(200));
  }
  (void)conn->Close();
  co_return got;
}

TEST(MixedFrontEnd, FirstByteTable) {
  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  AuthServer s{true, "127.0.0.1:0", auth::NilAuthStore()};
  auto mixed = mixed::NewWithConfig(s, tunnel, {});
  ASSERT_TRUE(mixed) << mixed.error().Message();
  auto socks = socks::NewWithConfig(s, tunnel, {});
  ASSERT_TRUE(socks);
  struct Case {
    std::shared_ptr<Listener> l;
    std::string send;
    std::string want_prefix;
  } cases[] = {
      {*mixed, std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)},
      // SOCKS4 CONNECT to 127.0.0.1:1 (nothing listens): granted, then
      // closed by the dispatcher's failed dial.
      {*mixed, std::string("\x04\x01\x00\x01\x7f\x00\x00\x01u\x00", 10), std::string("\x00\x5a", 2)},
      {*mixed, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n"},
      {*mixed, std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14), "HTTP/1.1 400 "},
      {*mixed, "", "<closed>"},
      {*socks, "GET / HTTP/1.1\r\n\r\n", "<closed>"},
      {*socks, std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)},
  };
  for (const auto& c : cases) {
    auto got = RunOn(SharedRuntime().Next(), Probe(c.l->Address(), c.send));
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << "sent " << c.send.size() << " bytes, got " << got;
  }
  // Only the SOCKS4 and CONNECT cases reach the dispatcher.
  auto records = tunnel->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->Type, constant::Type::kSOCKS4);
  EXPECT_EQ(records[0]->InUser, "u");
  EXPECT_EQ(records[0]->InName, "DEFAULT-MIXED");
  EXPECT_EQ(records[1]->Type, constant::Type::kHTTPS);
  CloseAndWait(*mixed);
  CloseAndWait(*socks);
}

TEST(MixedFrontEnd, LanCheckOnDefaultListener) {
  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("10.0.0.0/8")});
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  AuthServer s{true, "127.0.0.1:0", auth::NilAuthStore()};
  auto mixed = mixed::NewWithConfig(s, tunnel, {});
  ASSERT_TRUE(mixed);
  auto got = RunOn(SharedRuntime().Next(), Probe((*mixed)->Address(), std::string("\x05\x01\x00", 3)));
  EXPECT_EQ(got, "<closed>");
  // A named listener with a store of its own skips the LAN check.
  s.AuthStore = auth::NewAuthStore();
  auto named = mixed::NewWithConfig(s, tunnel, {adapter::inbound::WithInName("m")});
  ASSERT_TRUE(named);
  got = RunOn(SharedRuntime().Next(), Probe((*named)->Address(), std::string("\x05\x01\x00", 3)));
  EXPECT_TRUE(got.starts_with(std::string("\x05\x00", 2))) << got;
  CloseAndWait(*mixed);
  CloseAndWait(*named);
  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
}

// How one client of the bound test fared: whether the server closed on it
// (else the client's own wait ran out) and after how long.
struct Fate {
  bool closed = false;
  std::chrono::milliseconds after{0};
  std::string echoed;
};

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  auto waiting = t.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// Sends request, reads reply_len bytes of answer, sends "ping" after idle
// (when given) and reads the echo; then waits for the server to close,
// up to 14 s from the start.
asio::awaitable<Fate> Client(std::string addr, std::string request, size_t reply_len,
                             std::chrono::milliseconds idle) {
  const auto start = std::chrono::steady_clock::now();
  Fate fate;
  auto ex = co_await asio::this_coro::executor;
  auto dialing = common::net::DialTCP(
      ex, common::net::Address::IP("tcp", lib::netip::MustParseAddrPort(addr)));
  auto c = co_await std::move(dialing);
  if (!c) co_return fate;
  auto conn = *c;
  (void)conn->SetReadDeadline(start + std::chrono::seconds(14));
  if (!request.empty()) {
    auto writing = conn->Write(std::as_bytes(std::span(request)));
    (void)co_await std::move(writing);
  }
  if (reply_len > 0) {
    auto reply = common::net::testing::ReadN(conn, reply_len);
    (void)co_await std::move(reply);
    auto idling = Pause(idle);
    co_await std::move(idling);
    std::string ping = "ping";
    auto writing = conn->Write(std::as_bytes(std::span(ping)));
    (void)co_await std::move(writing);
    auto echo = common::net::testing::ReadN(conn, 4);
    fate.echoed = co_await std::move(echo);
    (void)conn->Close();
    co_return fate;
  }
  std::byte buf[64];
  for (;;) {
    auto reading = conn->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) {
      fate.closed = !n.error().Timeout();
      break;
    }
  }
  fate.after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  (void)conn->Close();
  co_return fate;
}

// A client that connects and stalls before its request is complete is
// closed at the 10-second bound, whichever protocol it started; one whose
// request went through is not bound by it afterwards.
TEST(MixedFrontEnd, HalfOpenClientsCloseAtTheHandshakeBound) {
  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  AuthServer s{true, "127.0.0.1:0", auth::NilAuthStore()};
  auto mixed = mixed::NewWithConfig(s, tunnel, {});
  ASSERT_TRUE(mixed) << mixed.error().Message();
  common::net::testing::Worker echo_worker;
  auto echo = *common::net::ListenTCP(echo_worker.ex(),
                                      common::net::Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(echo_worker.ex(), common::net::testing::EchoAccepted(echo));
  const auto port = echo->Addr().Port();
  std::string socks5 = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                       char(port >> 8) + char(port & 0xff);
  std::string connect = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", port);
  const std::string addr = (*mixed)->Address();
  struct Case {
    const char* name;
    std::string request;
    size_t reply_len;  // 0: a stalled client
  } cases[] = {
      {"nothing", "", 0},
      {"GET", "GET", 0},
      {"socks5 greeting byte", "\x05", 0},
      {"half a socks5 request", std::string("\x05\x01\x00\x05\x01", 5), 0},
      {"socks5 connect", socks5, 2 + 10},
      {"http connect", connect, std::string("HTTP/1.1 200 Connection established\r\n\r\n").size()},
  };
  std::vector<std::future<Fate>> fates;
  for (const Case& c : cases) {
    fates.push_back(asio::co_spawn(
        SharedRuntime().Next(), Client(addr, c.request, c.reply_len, std::chrono::seconds(11)),
        asio::use_future));
  }
  for (size_t i = 0; i < fates.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(fates[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Fate fate = fates[i].get();
    if (cases[i].reply_len > 0) {
      EXPECT_EQ(fate.echoed, "ping");
      continue;
    }
    EXPECT_TRUE(fate.closed);
    EXPECT_GE(fate.after, std::chrono::seconds(9));
    EXPECT_LT(fate.after, std::chrono::seconds(13));
  }
  CloseAndWait(*mixed);
  (void)echo->Close();
}

}  // namespace
}  // namespace tarvok::listener::mixed
