// Our mieru client (the outbound) against our server over loopback TCP,
// through the handler to echo origins.
#include <gtest/gtest.h>

#include "adapter/outbound/mieru.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/mieru/mieru.h"
#include "listener/mieru/testing.h"

namespace tarvok::listener::mieru {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;
using net::testing::Worker;

// Binds port 0 so that the system picks a free port, notes the number and closes the listener. The
// server's binding and the client's option both need a number known beforehand.
uint16_t FreePort(asio::any_io_executor ex) {
  auto l = net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  uint16_t port = (*l)->Addr().Port();
  (void)(*l)->Close();
  return port;
}

struct Running {
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::shared_ptr<testing::DirectTunnel> tunnel = std::make_shared<testing::DirectTunnel>();
  uint16_t port = 0;
};

// The order matters: Store refuses a running server, and Serve ends at its first failed Accept, so
// it may be spawned only after Start has succeeded.
Running StartServer(asio::any_io_executor ex) {
  Running r;
  r.port = FreePort(ex);
  ServerConfig c;
  // One TCP port: the empty range makes the server use the port field, and false selects a
  // listener over a UDP socket.
  c.Bindings.push_back({r.port, "", false});
  c.Users.push_back({"alice", "secret"});
  c.Users.push_back({"bob", "hunter2"});
  c.Listen = fixture::LoopbackListen();
  EXPECT_TRUE(r.server->Store(std::move(c)));
  EXPECT_TRUE(r.server->Start());
  lib::runtime::Spawn(ex, fixture::Serve(r.server, r.tunnel));
  return r;
}

// Leaves the multiplexing level and handshake mode at their defaults; the tests set them per
// round.
adapter::outbound::MieruOption ClientOption(uint16_t port, std::string user, std::string password) {
  adapter::outbound::MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Transport = "TCP";
  o.UDP = true;
  o.UserName = std::move(user);
  o.Password = std::move(password);
  return o;
}

// Runs five levels times two modes, ten clients in turn, against one running server, so state left
// behind by one round would meet the next. The empty level covers an option that was not set.
TEST(MieruLoopback, StreamsAndDatagramsAtEveryLevelAndMode) {
  Worker w;
  auto running = StartServer(w.ex());
  // The "u:" prefix shows that an answer came from the UDP origin: "ping" must return as "u:ping",
  // not as a plain reflection.
  testing::Echo tcp(SOCK_STREAM), udp(SOCK_DGRAM, "u:");
  const auto origin = net::Address::IP("tcp", "127.0.0.1", tcp.port());
  const auto target = net::Address::IP("udp", "127.0.0.1", udp.port());
  for (std::string level : {"", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW", "MULTIPLEXING_MIDDLE",
                            "MULTIPLEXING_HIGH"}) {
    for (std::string mode : {"HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"}) {
      auto o = ClientOption(running.port, "bob", "hunter2");
      o.Multiplexing = level;
      o.HandshakeMode = mode;
      auto m = adapter::outbound::NewMieru(o);
      ASSERT_TRUE(m);
      std::shared_ptr<constant::ProxyAdapter> a = *m;
      // 100000 bytes: several full fragments and a short one.
      EXPECT_EQ(Await(w.ex(), adapter::outbound::testing::Stream(a, origin)), "ok") << level << mode;
      // The smallest stream, a single byte, on the same adapter that has just carried the large
      // one.
      EXPECT_EQ(Await(w.ex(), adapter::outbound::testing::Stream(a, origin, 1)), "ok") << level << mode;
      EXPECT_EQ(Await(w.ex(), adapter::outbound::testing::Datagram(a, target, "ping")), "u:ping")
          << level << mode;
      EXPECT_TRUE(a->Close());
    }
  }
  EXPECT_TRUE(running.server->Stop());
}

TEST(MieruLoopback, WrongPasswordIsRefused) {
  Worker w;
  auto running = StartServer(w.ex());
  testing::Echo tcp(SOCK_STREAM);
  const auto origin = net::Address::IP("tcp", "127.0.0.1", tcp.port());
  for (std::string mode : {"HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"}) {
    // The password is valid, but for bob. A server that matched passwords without regard to the
    // user name would let this through.
    auto o = ClientOption(running.port, "alice", "hunter2");
    o.HandshakeMode = mode;
    std::shared_ptr<constant::ProxyAdapter> a = *adapter::outbound::NewMieru(o);
    // Any text but "ok" passes, so the test does not depend on which step reports the refusal in
    // either handshake mode.
    EXPECT_NE(Await(w.ex(), adapter::outbound::testing::Stream(a, origin, 10)), "ok") << mode;
    EXPECT_TRUE(a->Close());
  }
  // A failed exchange alone could have other causes; the zero count shows that no request got as
  // far as the dispatcher.
  EXPECT_EQ(running.tunnel->Count(), 0u);
  EXPECT_TRUE(running.server->Stop());
}

}  // namespace
}  // namespace tarvok::listener::mieru
