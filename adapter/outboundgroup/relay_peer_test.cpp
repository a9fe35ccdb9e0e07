// A relay group of two SOCKS5 hops against real servers: Debian's microsocks
// as the first hop and danted as the second, both on 127.0.0.1 with free
// ports and ended by their process group when the test is over. The
// connection reaches a local echo server through both.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "adapter/outboundgroup/relay.h"
#include "adapter/outboundgroup/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/dialer/dialer.h"
#include "transport/socks5/socks5.h"

namespace tarvok::adapter::outboundgroup {
namespace {

namespace asio = boost::asio;
namespace socks5 = transport::socks5;
namespace testutil = common::testutil;
using common::net::Address;
using common::net::testing::Await;
using common::net::testing::Bytes;
using common::net::testing::ReadN;
using common::net::testing::Worker;
using namespace std::chrono_literals;

// A test-only SOCKS5 outbound (no login): reaches its server directly or
// through a given dialer, then asks it for the destination.
class Socks5Hop final : public component::proxydialer::testing::TestProxy {
 public:
  using TestProxy::TestProxy;
  // Counted apart, so a test can tell whether the hop was reached by its plain dial or over
  // another hop.
  std::atomic<int> direct_dials{0};
  std::atomic<int> chained_dials{0};

  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    // Counts the attempt before its outcome is known, so a failed dial is counted too.
    ++direct_dials;
    // The connection is opened to the hop's own server; the destination in m comes into play in
    // Handshake, once that connection stands.
    auto dialing = component::dialer::DialContext(ctx, "tcp", server_);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return Fail(conn.error());
    auto handshake = Handshake(*conn, m);
    co_return co_await std::move(handshake);
  }
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> d,
      std::shared_ptr<constant::Metadata> m) override {
    ++chained_dials;
    // Asks d for the same server_ that the plain dial would use. For the dante hop, d leads
    // through microsocks, so it is microsocks that connects to danted's port.
    auto dialing = d->DialContext(ctx, "tcp", server_);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return Fail(conn.error());
    auto handshake = Handshake(*conn, m);
    co_return co_await std::move(handshake);
  }
  // Handshake sends CONNECT and no other command, so TCP is what this hop can offer over a dialer.
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kTCP; }

 private:
  // The common end of both dial methods: takes an open connection to server_, asks the server to
  // connect to m's address and wraps the same connection under the hop's name. On failure it
  // closes the connection itself, because the callers hand back its result directly.
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Handshake(
      std::shared_ptr<common::net::Conn> conn, std::shared_ptr<constant::Metadata> m) {
    std::optional<socks5::Credentials> no_login;
    // What m names depends on the place in the chain: danted's address when the first hop dials
    // for the second, the echo server's when the last hop dials.
    auto client_handshake = socks5::ClientHandshake(conn, socks5::ParseAddr(m->RemoteAddress()),
                                                    socks5::kCmdConnect, no_login);
    auto bound = co_await std::move(client_handshake);
    if (!bound) {
      (void)conn->Close();
      co_return Fail(Errorf("{} handshake: {}", name_, bound.error()));
    }
    co_return std::shared_ptr<constant::Conn>(
        std::make_shared<component::proxydialer::testing::EngineConn>(conn, name_));
  }
};

// Writes msg and reads back as many bytes as were sent. Both parameters are taken by value, so
// they stay alive in the coroutine frame while the write or the read is suspended.
asio::awaitable<std::string> RoundTrip(std::shared_ptr<common::net::Conn> c, std::string msg) {
  auto writing = c->Write(Bytes(msg));
  auto w = co_await std::move(writing);

  // The error comes back as text, so the caller's comparison with the sent message fails and
  // prints it.
  if (!w) co_return "write: " + w.error().Message();
  auto read_n = ReadN(c, msg.size());
  co_return co_await std::move(read_n);
}

TEST(RelayPeer, TwoSocks5HopsThroughMicrosocksAndDante) {
  Worker w;
  testutil::TempDir dir("relay-peer");
  // Port 0 lets the system choose a free port; the metadata below takes the real one from the
  // listener.
  auto ln = common::net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln.has_value());
  asio::co_spawn(w.ex(), common::net::testing::EchoAccepted(*ln), asio::detached);

  const uint16_t first_port = testutil::FreeTCPPort();
  testutil::PeerProcess first({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(first_port)},
                              dir.File("microsocks.log"));
  ASSERT_TRUE(first.Started()) << "microsocks is not installed";
  // A started process may not be listening yet, and a dial that came too early would be refused.
  ASSERT_TRUE(first.WaitForTCPPort(first_port)) << first.Log();

  const uint16_t second_port = testutil::FreeTCPPort();
  // "internal" is where danted listens and "external" the address its own connections leave from.
  // Both methods are "none" because the hop offers no login.
  std::string conf = "logoutput: stderr\n"
                     "internal: 127.0.0.1 port = " + std::to_string(second_port) + "\n"
                     "external: 127.0.0.1\n"
                     "clientmethod: none\n"
                     "socksmethod: none\n";
  // Switching users needs root, so the two user lines are written only when the test runs as root.
  if (::geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
  // Dante checks twice: the client rule admits the TCP connection, the socks rule the request made
  // on it. Both must pass for the hop to get through.
  conf += "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
          "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before danted is started to read it.
  std::ofstream(dir.File("danted.conf")) << conf;
  testutil::PeerProcess second({"danted", "-f", dir.File("danted.conf").string(), "-N", "1"},
                               dir.File("danted.log"));
  ASSERT_TRUE(second.Started()) << "danted is not installed";
  ASSERT_TRUE(second.WaitForTCPPort(second_port)) << second.Log();

  auto hop1 = std::make_shared<Socks5Hop>("micro", "127.0.0.1:" + std::to_string(first_port));
  auto hop2 = std::make_shared<Socks5Hop>("dante", "127.0.0.1:" + std::to_string(second_port));
  GroupCommonOption o;
  o.Name = "chain";
  // The order in the vector is the order of the hops: micro is dialled from here, dante through
  // it.
  auto relay = NewRelay(o, {std::make_shared<testing::FakeProvider>(
                               "chain", std::vector<ProxyPtr>{hop1, hop2},
                               constant::provider::VehicleType::kCompatible)});

  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = (*ln)->Addr().Port();
  auto conn = Await(w.ex(), relay->DialContext({}, m));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message() << "\n" << second.Log();
  // The chain reads from the far end back: the hop that reaches the destination, the hop before
  // it, then the group's own name.
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"dante", "micro", "chain"}));
  EXPECT_EQ(Await(w.ex(), RoundTrip(*conn, "through two hops")), "through two hops");
  // microsocks was asked for danted, and danted, reached through it, for the
  // echo server.
  EXPECT_EQ(hop1->direct_dials, 1);
  // The first hop has nothing before it and uses its plain dial; the second must be reached solely
  // through the dialer.
  EXPECT_EQ(hop1->chained_dials, 0);
  EXPECT_EQ(hop2->direct_dials, 0);
  EXPECT_EQ(hop2->chained_dials, 1);
  (void)(*conn)->Close();

  // The second hop down: the relay fails with the first hop's view of it.
  auto dead = std::make_shared<Socks5Hop>("gone", "127.0.0.1:" + std::to_string(testutil::FreeTCPPort()));
  auto broken = NewRelay(o, {std::make_shared<testing::FakeProvider>(
                                "chain", std::vector<ProxyPtr>{hop1, dead},
                                constant::provider::VehicleType::kCompatible)});
  // m still names the running echo server and microsocks is still up, so the dead second hop is
  // what makes this dial fail.
  auto failed = Await(w.ex(), broken->DialContext({}, m));
  EXPECT_FALSE(failed.has_value());
  (void)(*ln)->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outboundgroup
