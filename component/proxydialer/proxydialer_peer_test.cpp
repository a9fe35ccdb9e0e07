// NewByName against a real SOCKS5 server: a test outbound that speaks SOCKS5
// to Debian's microsocks (on 127.0.0.1 with a free port, stopped by its
// process id when the test ends) reaches a local echo server, and the
// connection shows up in the statistics trackers.

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/dialer/dialer.h"
#include "component/proxydialer/proxydialer.h"
#include "component/proxydialer/testing.h"
#include "transport/socks5/socks5.h"

namespace tarvok::component::proxydialer {
namespace {

namespace asio = boost::asio;
namespace rt = lib::runtime;
using common::net::Address;
namespace testutil = common::testutil;
using common::net::testing::Await;
using common::net::testing::Bytes;
using common::net::testing::ReadN;
using common::net::testing::Worker;
using namespace std::chrono_literals;

// An outbound that reaches its destination through a SOCKS5 server.
class Socks5Proxy final : public testing::TestProxy {
 public:
  using TestProxy::TestProxy;

  // Connects to server_, then runs the SOCKS5 handshake on that same connection. The metadata
  // supplies only the target named in the request; after a successful handshake, bytes written
  // here are relayed to that target.
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    auto dialing = dialer::DialContext(ctx, "tcp", server_);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return rt::Fail(conn.error());
    transport::socks5::Addr target = transport::socks5::ParseAddr(m->RemoteAddress());
    // Left empty, so the handshake carries no login; the microsocks process below is started
    // without one too.
    std::optional<transport::socks5::Credentials> no_login;
    auto client_handshake = transport::socks5::ClientHandshake(
          *conn, target, transport::socks5::kCmdConnect, no_login);
    auto bound = co_await std::move(client_handshake);
    // Nothing owns the open TCP connection yet, so a failed handshake closes it before the error
    // is returned.
    if (!bound) {
      (void)(*conn)->Close();
      co_return rt::Fail(bound.error());
    }
    // The chain starts with this proxy's name, which is where the final "socks" in the expected
    // tracker line comes from.
    co_return std::make_shared<testing::EngineConn>(*conn, name_);
  }
};

// Reads back exactly as many bytes as it sent, which suits an echo server. A write error is
// returned as text, so the comparison in the test fails with the reason shown.
asio::awaitable<std::string> RoundTrip(std::shared_ptr<common::net::Conn> c, std::string msg) {
  auto writing = c->Write(Bytes(msg));
  auto w = co_await std::move(writing);

  if (!w) co_return "write: " + w.error().Message();
  auto read_n = ReadN(c, msg.size());
  co_return co_await std::move(read_n);
}

TEST(ProxyDialerPeer, ByNameThroughMicrosocks) {
  Worker w;
  // Port 0 lets the system choose; the real port is read back through Addr() when the target is
  // built.
  auto ln = common::net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln.has_value());
  asio::co_spawn(w.ex(), common::net::testing::EchoAccepted(*ln), asio::detached);

  // Chosen before the server starts, because the number goes on its command line.
  const uint16_t port = testutil::FreeTCPPort();
  ASSERT_NE(port, 0);
  // Declared before the process, so it is destroyed after it and the log file's directory outlasts
  // the server.
  testutil::TempDir dir("proxydialer-peer");
  testutil::PeerProcess socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)},
                              dir.File("microsocks.log"));
  ASSERT_TRUE(socks.Started()) << "microsocks is not installed";
  // Without this wait the dial below could arrive before microsocks listens and be refused.
  ASSERT_TRUE(socks.WaitForTCPPort(port)) << "microsocks did not open its port: " << socks.Log();

  auto table = std::make_shared<testing::FixedTable>();
  table->Put(std::make_shared<Socks5Proxy>("socks", "127.0.0.1:" + std::to_string(port)));
  auto tracker = std::make_shared<testing::RecordingTracker>();
  GlobalProxyTable().Store(table);
  GlobalStatisticTracker().Store(tracker);

  // A real outbound dialer makes the proxy dialer call DialContext, the one operation Socks5Proxy
  // redefines. Any other dialer would end in TestProxy's "no support".
  auto d = NewByName("socks", std::make_shared<dialer::Dialer>(dialer::NewDialer()));
  ASSERT_TRUE(d.has_value());
  const std::string target = (*ln)->Addr().String();
  auto conn = Await(w.ex(), (*d)->DialContext({}, "tcp", target));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(Await(w.ex(), RoundTrip(*conn, "through the proxy")), "through the proxy");
  EXPECT_EQ(tracker->Tracked(), (std::vector<std::string>{"tcp " + target + " Inner socks"}));
  // A zero wait only polls: an empty result means the server is still running after the round
  // trip.
  EXPECT_FALSE(socks.Wait(std::chrono::milliseconds(0)).has_value()) << "microsocks ended";

  (void)(*conn)->Close();
  (void)(*ln)->Close();
  // Both slots are process-wide, so they are emptied to keep this table and tracker out of later
  // tests.
  GlobalProxyTable().Store(nullptr);
  GlobalStatisticTracker().Store(nullptr);
}

}  // namespace
}  // namespace tarvok::component::proxydialer
