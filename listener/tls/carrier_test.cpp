/*
 * Runs CarrierServer ports on loopback with an echo as the protocol layer, so a reply equal to
 * what was sent shows that the bytes crossed a carrier unchanged. A test builds a Port, which
 * starts the server and closes it on leaving scope, and then drives a client against it: a
 * coroutine through RunOn, or curl. The shared counter tells afterwards how many connections
 * reached the protocol. Refused requests are judged by their answer and by that counter staying at
 * zero.
 */
#include "listener/tls/carrier.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "lib/runtime/test_util.h"
#include "listener/echo_testing.h"
#include "transport/gun/gun.h"
#include "transport/vmess/websocket.h"

namespace tarvok::listener::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// The protocol layer of these tests: everything read is written back, with
// the number of connections it was given counted.
struct EchoProtocol {
  // Shared because closing the server lets connections already being served go on, and such a task
  // may still hold the counter after the Port is gone.
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);

  // Static, with its arguments by value: the coroutine frame owns both, so a suspended echo
  // depends neither on this object nor on the lambda that started it.
  static asio::awaitable<void> Serve(std::shared_ptr<std::atomic<int>> served, std::shared_ptr<net::Conn> conn) {
    // Counted before the first suspension, so a client that has its echo back is already included.
    ++*served;
    auto echoing = net::testing::EchoConn(std::move(conn));
    co_await std::move(echoing);
  }
  Protocol Make() const {
    return [served = served](std::shared_ptr<net::Conn> conn) {
      return Serve(served, std::move(conn));
    };
  }
};

// One running server and the port number the system gave it. The defaults turn both carriers on;
// two empty strings turn both off.
struct Port {
  EchoProtocol protocol;
  std::unique_ptr<CarrierServer> server;
  uint16_t port = 0;

  explicit Port(Layer layer, std::string ws_path = "/ws", std::string grpc = "svc") {
    // Port 0 lets the system pick a free port, which is read back from AddrList below.
    auto started = CarrierServer::Start(std::move(layer), {"127.0.0.1:0", ws_path, grpc, "[test]"},
                                        protocol.Make());
    // An ASSERT cannot be used in a constructor, as it returns from the function. On failure
    // server stays null, which is why the tests check p.server before using the port.
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    server = std::move(*started);
    port = server->AddrList().at(0).Port();
  }
  ~Port() {
    if (server) (void)server->Close();
  }
};

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Dial(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dialing);
  if (!raw) co_return lib::runtime::Fail(raw.error());
  co_return std::shared_ptr<net::Conn>(*raw);
}

// Our clients of each carrier, in clear text: the protocol hears exactly
// what they send, whichever carrier brought it.
TEST(CarrierServer, EachCarrierReachesTheProtocol) {
  // An empty layer means clear text, so no ALPN names the protocol and the server tells the gun
  // client from the other two by the HTTP/2 preface.
  Port p(Layer{});
  ASSERT_TRUE(p.server);
  enum class Via { kWebsocket, kHTTPUpgrade, kGun };
  for (Via via : {Via::kWebsocket, Via::kHTTPUpgrade, Via::kGun}) {
    auto got =
        RunOn(SharedRuntime().Next(), [](uint16_t port, Via via) -> asio::awaitable<std::string> {
          auto dialing = Dial(port);
          auto raw = co_await std::move(dialing);
          if (!raw) co_return "dial: " + raw.error().Message();
          std::shared_ptr<net::Conn> conn;
          if (via == Via::kGun) {
            conn = transport::gun::StreamGunWithConn(
                *raw, nullptr, {.ServiceName = "svc", .Host = "carrier.test"}, nullptr, nullptr);
          } else {
            transport::vmess::WebsocketConfig ws;
            ws.Host = "carrier.test";
            // The server compares the target only up to the "?", so "/ws?x=1" has to match its
            // "/ws".
            ws.Path = "/ws?x=1";
            ws.V2rayHttpUpgrade = via == Via::kHTTPUpgrade;
            auto upgrading = transport::vmess::StreamWebsocketConn({}, *raw, ws);
            auto upgraded = co_await std::move(upgrading);
            if (!upgraded) co_return "upgrade: " + upgraded.error().Message();
            conn = *upgraded;
          }
          (void)conn->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
          auto exchanging = testing::Exchange(conn, "carried");
          auto out = co_await std::move(exchanging);
          (void)conn->Close();
          co_return out;
        }(p.port, via));
    EXPECT_EQ(got, "carried") << static_cast<int>(via);
  }
  // One connection for each carrier, and none handed over twice.
  EXPECT_EQ(*p.protocol.served, 3);
}

// Without a carrier the protocol takes the connection as it comes.
TEST(CarrierServer, WithoutACarrierTheProtocolTakesTheSocket) {
  // With both names empty the port has no HTTP/2 router, so the connection goes to the protocol
  // before anything is read from it.
  Port p(Layer{}, "", "");
  ASSERT_TRUE(p.server);
  auto got = RunOn(SharedRuntime().Next(), [](uint16_t port) -> asio::awaitable<std::string> {
    auto dialing = Dial(port);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return "dial: " + conn.error().Message();
    (void)(*conn)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
    // Even bytes that look like HTTP are the protocol's.
    auto exchanging = testing::Exchange(*conn, "GET /ws HTTP/1.1\r\n\r\n");
    co_return co_await std::move(exchanging);
  }(p.port));
  EXPECT_EQ(got, "GET /ws HTTP/1.1\r\n\r\n");
}

// What an HTTP/1.1 request that carries nothing is answered with, whole:
// no body, and nothing of why.
TEST(CarrierServer, RefusedHTTP1RequestsLearnNothing) {
  Port p(Layer{});
  ASSERT_TRUE(p.server);
  struct Case {
    std::string request;
    std::string answer;
  };
  // The first two differ from the preface "PRI" early, "GET" at byte one and "POST" at byte two,
  // so sniffing ends there and the HTTP/1.1 side gets the bytes put back in front.
  const Case cases[] = {
      {"GET /other HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      // The gun service is HTTP/2 only.
      {"POST /svc/Tun HTTP/1.1\r\nHost: a\r\nContent-Type: application/grpc\r\nContent-Length: "
       "0\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      // Not HTTP: closed without a word.
      {"\x16\x03\x01 hello\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    auto got = RunOn(
        SharedRuntime().Next(),
        [](uint16_t port, std::string request) -> asio::awaitable<std::string> {
          auto dialing = Dial(port);
          auto conn = co_await std::move(dialing);
          if (!conn) co_return "dial: " + conn.error().Message();
          auto writing = (*conn)->Write(std::as_bytes(std::span(request)));
          (void)co_await std::move(writing);
          (void)(*conn)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
          std::string out;
          std::vector<std::byte> buf(1024);
          // Reads until the connection ends or the deadline passes, so bytes after the expected
          // answer would show up in the comparison too.
          for (;;) {
            auto reading = (*conn)->Read(buf);
            auto n = co_await std::move(reading);
            if (!n) break;
            out.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          co_return out;
        }(p.port, c.request));
    EXPECT_EQ(got, c.answer) << c.request;
  }
  EXPECT_EQ(*p.protocol.served, 0);
}

// HTTP/2 requests, in clear text (by the preface) and under TLS (by ALPN,
// which the carriers add to the certificate's layer): the WebSocket path
// cannot be upgraded on a stream (500), everything else is not there
// (404), and neither answer has a body.
TEST(CarrierServer, HTTP2RequestsThatCarryNothing) {
  if (common::testutil::FindProgram("curl").empty()) GTEST_SKIP() << "curl not installed";
  auto cert = component::ca::testing::MakeCert(
      {.common_name = "carrier.test", .ip_addresses = {"127.0.0.1"}});
  Settings settings;
  settings.Certificate = cert.pem;
  settings.PrivateKey = cert.key_pem;
  auto secured = NewLayer(settings, nullptr);
  ASSERT_TRUE(secured) << secured.error().Message();
  // A fresh Port for each round starts its counter at zero.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "clear text");
    Port p(tls ? *secured : Layer{});
    ASSERT_TRUE(p.server);
    // Yields HTTP version, status and body size, as in "2 404 0". The doubled braces are fmt
    // escapes for curl's single ones, and -k accepts the test certificate.
    auto curl = [&](std::string args, std::string path) {
      return common::testutil::RunShell(
                 fmt::format(
                     "curl -sk --max-time 10 {} -o /dev/null -w '%{{http_version}} %{{http_code}} "
                     "%{{size_download}}' {}://127.0.0.1:{}{}",
                     args, tls ? "https" : "http", p.port, path))
          .output;
    };
    // In clear text plain --http2 would begin with an HTTP/1.1 upgrade request; prior knowledge
    // sends the preface at once.
    const std::string h2 = tls ? "--http2" : "--http2-prior-knowledge";
    EXPECT_EQ(curl(h2, "/ws"), "2 500 0");
    EXPECT_EQ(curl(h2, "/other"), "2 404 0");
    // The path is that of the gun service, but the content type is not gRPC, so the request falls
    // through to the 404 handler.
    EXPECT_EQ(curl(h2 + " -X POST -H 'Content-Type: text/plain' --data x", "/svc/Tun"), "2 404 0");
    EXPECT_EQ(curl("--http1.1", "/other"), "1.1 404 0");
    EXPECT_EQ(*p.protocol.served, 0);
  }
}

}  // namespace
}  // namespace tarvok::listener::tls
