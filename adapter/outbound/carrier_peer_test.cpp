// A WebSocket chain built from the option records carries curl's HTTP
// traffic through a python3-websockets relay to a loopback HTTP server.
#include <gtest/gtest.h>

#include "adapter/outbound/carrier.h"
#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;

const std::string kRelay = std::string(TARVOK_SOURCE_DIR) + "/transport/vmess/testdata/ws_peer.py";

// Each connection curl makes goes through the chain to the relay.
asio::awaitable<void> Forward(std::shared_ptr<net::Conn> in, std::shared_ptr<CarrierChain> chain,
                              uint16_t relay_port) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", relay_port));
  auto raw = co_await std::move(dial);
  if (!raw) co_return;
  // A null context is not needed here: the braces pass a default one, and curl's own time limit
  // bounds the exchange.
  auto carriers = chain->StreamConnContext({}, *raw);
  auto out = co_await std::move(carriers);
  if (!out) {
    ADD_FAILURE() << out.error().Message();
    co_return;
  }
  // No protocol layer sits between the two ends, so curl's bytes enter the carriers as they are
  // and the HTTP server can answer them directly.
  auto relay = net::Relay(in, *out);
  co_await std::move(relay);
}

asio::awaitable<void> AcceptAll(std::shared_ptr<net::Listener> ln,
                                std::shared_ptr<CarrierChain> chain, uint16_t relay_port) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    // Accept fails once the test closes the listener, and that ends the loop.
    if (!c) co_return;
    // Spawned rather than awaited, so the loop can accept the next connection while this one is
    // still relaying. The arguments are shared pointers, which keep the connection and the chain
    // alive for the task.
    lib::runtime::Spawn((*c)->Executor(), Forward(*c, chain, relay_port));
  }
}

TEST(CarrierPeer, CurlThroughWebsocketRelay) {
  if (testutil::RunCommand({"/usr/bin/python3", "-c", "import websockets"}).exit_code != 0) {
    GTEST_SKIP() << "python3-websockets is not installed";
  }
  if (testutil::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
  testutil::TempDir dir("carrier-peer");
  // The page is compared whole below, so lost, repeated or cut-off data shows up as a mismatch.
  std::string page(50000, 'p');
  dir.Write("page.txt", page);
  uint16_t http_port = testutil::FreeTCPPort();
  testutil::PeerProcess http({"/usr/bin/python3", "-m", "http.server", std::to_string(http_port),
                              "--bind", "127.0.0.1", "--directory", dir.Path().string()},
                             dir.File("http.log"));
  // Waits until the server is listening; the relay and curl would otherwise race its start.
  ASSERT_TRUE(http.WaitForTCPPort(http_port)) << http.Log();
  uint16_t relay_port = testutil::FreeTCPPort();
  testutil::PeerProcess relay({"/usr/bin/python3", kRelay, "relay", std::to_string(relay_port),
                               std::to_string(http_port)},
                              dir.File("relay.log"));
  ASSERT_TRUE(relay.WaitForTCPPort(relay_port)) << relay.Log();

  CarrierOptions o;
  o.protocol = CarrierProtocol::kVmess;
  o.server = "127.0.0.1";
  o.port = relay_port;
  o.network = "ws";
  o.ws.Path = "/ws?ed=2048";
  o.ws.Headers = {{"X-Test", "1"}};
  // The second argument is the grpc dial function. This chain is "ws" and Forward dials each
  // connection itself, so null will do.
  auto chain = CarrierChain::New(o, nullptr);
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();

  net::testing::Worker w;
  // Port 0 lets the system pick a free port, which the curl URL reads back from ln->Addr().
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(w.ex(), AcceptAll(ln, *chain, relay_port));
  // The second round shows that one chain can carry more than one connection.
  for (int i = 0; i < 2; ++i) {
    // "--noproxy *" keeps proxy settings in the environment from sending the request elsewhere,
    // and "--max-time" turns a stall into a failed exit code.
    auto r = testutil::RunCommand({"curl", "-s", "--max-time", "20", "--noproxy", "*",
                                   "http://127.0.0.1:" + std::to_string(ln->Addr().Port()) + "/page.txt"});
    EXPECT_EQ(r.exit_code, 0) << relay.Log();
    EXPECT_EQ(r.output, page) << relay.Log();
  }
  (void)ln->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound
