#include "listener/tls/server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/ca/testing.h"
#include "component/tls/client_choice.h"
#include "component/tls/conn.h"
#include "lib/runtime/test_util.h"

namespace tarvok::listener::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using namespace std::chrono_literals;

Layer TestLayer() {
  auto cert = component::ca::testing::MakeCert(
      {.common_name = "secure.test", .dns_names = {"secure.test"}});
  Settings settings;
  settings.Certificate = cert.pem;
  settings.PrivateKey = cert.key_pem;
  auto layer = NewLayer(settings, nullptr);
  EXPECT_TRUE(layer) << layer.error().Message();
  return layer ? *layer : Layer{};
}

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  auto waiting = t.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// Copies from one connection to the other; the client's first `first`
// bytes go alone, a moment before the rest.
asio::awaitable<void> Forward(std::shared_ptr<net::Conn> from, std::shared_ptr<net::Conn> to,
                              size_t first) {
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto reading = from->Read({buf.data(), first > 0 ? std::min(first, buf.size()) : buf.size()});
    auto n = co_await std::move(reading);
    if (!n || *n == 0) break;
    auto writing = to->Write({buf.data(), *n});
    auto w = co_await std::move(writing);
    if (!w) break;
    if (first > 0) {
      first -= std::min(first, *n);
      if (first == 0) {
        auto pausing = Pause(50ms);
        co_await std::move(pausing);
      }
    }
  }
  (void)to->Close();
}

// A ClientHello that arrives in pieces around the end of its record header
// still shakes hands and carries data both ways.
TEST(Secure, ClientHelloCutAnywhereAroundItsHeader) {
  Layer layer = TestLayer();
  ASSERT_TRUE(layer.openssl);
  // Our clients on the engine (a TLS 1.3 hello the server answers on the
  // engine) and on OpenSSL (whose hello the server leaves to OpenSSL).
  for (bool openssl_client : {false, true}) {
    for (size_t first : {size_t{1}, size_t{4}, size_t{5}, size_t{6}, size_t{200}}) {
      SCOPED_TRACE(first);
      SCOPED_TRACE(openssl_client ? "OpenSSL client" : "engine client");
      auto ex = SharedRuntime().Next();
      auto inner = net::testing::TcpPair(ex, ex);  // client TLS <-> forwarder
      auto outer = net::testing::TcpPair(ex, ex);  // forwarder <-> server
      auto got =
          RunOn(ex,
                [](Layer layer, net::testing::ConnPair inner, net::testing::ConnPair outer,
                   size_t first, bool openssl_client) -> asio::awaitable<std::string> {
                  auto ex = co_await asio::this_coro::executor;
                  lib::runtime::Spawn(ex, Forward(inner.server, outer.client, first));
                  lib::runtime::Spawn(ex, Forward(outer.client, inner.server, 0));
                  lib::runtime::Spawn(
                      ex, [](Layer layer, std::shared_ptr<net::Conn> raw) -> asio::awaitable<void> {
                        auto securing = Secure(std::move(layer), std::move(raw), 5s);
                        auto secured = co_await std::move(securing);
                        if (!secured) co_return;
                        auto echoing = net::testing::EchoConn(*secured);
                        co_await std::move(echoing);
                      }(std::move(layer), outer.server));
                  auto cfg = std::make_shared<component::ca::Config>();
                  cfg->server_name = "secure.test";
                  cfg->insecure_skip_verify = true;
                  auto ctx = openssl_client ? component::tls::detail::NewOpenSSLClientContext(cfg)
                                            : component::tls::NewClientContext(cfg);
                  if (!ctx) co_return "context: " + ctx.error().Message();
                  auto made = component::tls::Client(inner.client, *ctx);
                  if (!made) co_return "client: " + made.error().Message();
                  auto tc = *made;
                  (void)tc->SetReadDeadline(net::DeadlineClock::now() + 10s);
                  auto shaking = tc->Handshake(lib::runtime::Context::Background());
                  auto shaken = co_await std::move(shaking);
                  if (!shaken) co_return "handshake: " + shaken.error().Message();
                  const std::string text = "through";
                  auto writing = tc->Write(net::testing::Bytes(text));
                  auto w = co_await std::move(writing);
                  if (!w) co_return "write: " + w.error().Message();
                  auto reading = net::testing::ReadN(tc, 7);
                  auto out = co_await std::move(reading);
                  (void)tc->Close();
                  co_return out;
                }(layer, inner, outer, first, openssl_client));
      EXPECT_EQ(got, "through");
    }
  }
}

// A client that sends less than a record header, or a header and part of
// the record it names, and waits is dropped when the handshake time is up.
TEST(Secure, ShortOfAHeaderEndsWithTheHandshakeTime) {
  Layer layer = TestLayer();
  ASSERT_TRUE(layer.openssl);
  const std::string kSent[] = {std::string("\x16"), std::string("\x16\x03\x01\x01\x00\x01\x00", 7)};
  for (const std::string& sent : kSent) {
    SCOPED_TRACE(sent.size());
    auto ex = SharedRuntime().Next();
    auto pair = net::testing::TcpPair(ex, ex);
    auto failed = RunOn(
        ex,
        [](Layer layer, net::testing::ConnPair pair, std::string sent) -> asio::awaitable<bool> {
          auto writing = pair.client->Write(net::testing::Bytes(sent));
          auto w = co_await std::move(writing);
          if (!w) co_return false;
          auto securing = Secure(std::move(layer), pair.server, 200ms);
          auto secured = co_await std::move(securing);
          co_return !secured.has_value();
        }(layer, pair, sent));
    EXPECT_TRUE(failed);
    (void)pair.client->Close();
  }
}

}  // namespace
}  // namespace tarvok::listener::tls
