#include "listener/mixed/mixed.h"

#include <thread>

#include <gtest/gtest.h>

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
  auto c = co_await common::net::DialTCP(
      ex, common::net::Address::IP("tcp", lib::netip::MustParseAddrPort(addr)));
  if (!c) co_return "dial failed";
  auto conn = *c;
  if (!send.empty()) (void)co_await conn->Write(std::as_bytes(std::span(send)));
  else if (auto* wc = common::net::FindCapability<common::net::WriteCloser>(conn.get())) {
    (void)wc->CloseWrite();  // a client that connects and sends nothing
  }
  std::string got;
  char buf[512];
  (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(5));
  for (;;) {
    auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf)));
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

}  // namespace
}  // namespace tarvok::listener::mixed
