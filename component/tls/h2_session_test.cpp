#include "component/tls/h2_session.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;
using net::testing::TcpPair;

// "/fields" answers with fields HTTP/2 has no place for beside one it has;
// "/throw" fails in the handler.
std::shared_ptr<HttpServer> Server() {
  auto srv = std::make_shared<HttpServer>();
  srv->handler = [](std::shared_ptr<ResponseWriter> w,
                    std::shared_ptr<Request> r) -> asio::awaitable<void> {
    if (r->target == "/throw") throw std::runtime_error("handler bug");
    w->ResponseHeader() = {{"Connection", "close"},
                           {"Keep-Alive", "timeout=5"},
                           {"Transfer-Encoding", "chunked"},
                           {"Upgrade", "websocket"},
                           {"X-Kept", "1"}};
    w->WriteHeader(204);
    co_return;
  };
  return srv;
}

asio::awaitable<std::string> Ask(std::shared_ptr<H2Conn> h2, std::string path) {
  auto opened =
      h2->Open({{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", path}});
  if (!opened) co_return "open: " + opened.error().Message();
  (void)(*opened)->CloseWrite();
  auto [ctx, cancel] =
      lib::runtime::WithTimeout(lib::runtime::Context::Background(), std::chrono::seconds(10));
  auto responding = (*opened)->Response(ctx);
  auto head = co_await std::move(responding);
  cancel();
  if (!head) co_return head.error().Message();
  std::string out;
  for (const auto& h : *head) out += h.name + "=" + h.value + ";";
  co_return out;
}

// The response keeps only what HTTP/2 allows (a peer would take the rest as
// a protocol error), and a handler that throws resets its own stream while
// the connection goes on serving.
TEST(ServeHTTP2, DropsHTTP1FieldsAndResetsAThrowingHandlersStream) {
  net::testing::Worker client;
  net::testing::Worker server;
  auto pair = TcpPair(client.ex(), server.ex());
  lib::runtime::Spawn(server.ex(), ServeHTTP2(pair.server, Server()));
  auto h2 = H2Conn::Client(pair.client);
  ASSERT_TRUE(h2) << h2.error().Message();
  EXPECT_EQ(Await(client.ex(), Ask(*h2, "/fields")), ":status=204;x-kept=1;");
  EXPECT_EQ(Await(client.ex(), Ask(*h2, "/throw")), "http2: stream reset by peer (error code 2)");
  EXPECT_EQ(Await(client.ex(), Ask(*h2, "/fields")), ":status=204;x-kept=1;");
  (*h2)->Close(lib::runtime::Error::New("done"));
}

}  // namespace
}  // namespace tarvok::component::tls
