// Our mieru client against our server across a lossy path: both ends live
// in a network namespace whose loopback drops one TCP segment in twenty at
// random (nftables numgen; this kernel has no netem). The origins are in
// there too: the dispatcher dials from the worker of the accepted stream.
#include <gtest/gtest.h>

#include "adapter/outbound/mieru.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/mieru/mieru.h"
#include "listener/mieru/testing.h"

namespace tarvok::listener::mieru {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace tu = common::testutil;
using net::testing::Await;

TEST(MieruLossy, EveryLevelAndModeSurvivesDrops) {
  if (tu::FindProgram("nft").empty()) GTEST_SKIP() << "nft not installed";
  std::string why;
  auto ns = tu::NetNamespace::Create("mieru", &why);
  if (!ns) GTEST_SKIP() << why;
  tu::TempDir dir("mieru-loss");
  auto rules = dir.Write("rules.nft",
                         "table inet tvk {\n chain out {\n  type filter hook output priority 0;\n"
                         "  meta l4proto tcp numgen random mod 20 == 0 drop\n }\n}\n");
  auto nft = ns->Run({"nft", "-f", rules.string()});
  ASSERT_EQ(nft.exit_code, 0) << nft.output;

  // Threads started inside keep the namespace: the client's sockets and the
  // server's listener are made there.
  lib::runtime::Runtime* inside = nullptr;
  ASSERT_TRUE(ns->Within([&] {
    inside = new lib::runtime::Runtime(1);  // lives to the process end, as test runtimes do
    inside->Start();
  }));
  auto ex = inside->Next();

  std::unique_ptr<testing::Echo> tcp, udp;
  ASSERT_TRUE(ns->Within([&] {
    tcp = std::make_unique<testing::Echo>(SOCK_STREAM);
    udp = std::make_unique<testing::Echo>(SOCK_DGRAM, "u:");
  }));
  auto server = std::make_shared<Server>();
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  uint16_t port = 0;
  ASSERT_TRUE(ns->Within([&] {
    auto probe = net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
    port = (*probe)->Addr().Port();
    (void)(*probe)->Close();
    ServerConfig c;
    c.Bindings.push_back({port, "", false});
    c.Users.push_back({"alice", "secret"});
    c.Listen = fixture::LoopbackListen(ex);
    EXPECT_TRUE(server->Store(std::move(c)));
    EXPECT_TRUE(server->Start());
  }));
  lib::runtime::Spawn(ex, fixture::Serve(server, tunnel));

  const auto origin = net::Address::IP("tcp", "127.0.0.1", tcp->port());
  const auto target = net::Address::IP("udp", "127.0.0.1", udp->port());
  for (std::string level : {"MULTIPLEXING_OFF", "MULTIPLEXING_LOW", "MULTIPLEXING_HIGH"}) {
    for (std::string mode : {"HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"}) {
      adapter::outbound::MieruOption o;
      o.Name = "m";
      o.Server = "127.0.0.1";
      o.Port = port;
      o.Transport = "TCP";
      o.UDP = true;
      o.UserName = "alice";
      o.Password = "secret";
      o.Multiplexing = level;
      o.HandshakeMode = mode;
      std::shared_ptr<constant::ProxyAdapter> a = *adapter::outbound::NewMieru(o);
      EXPECT_EQ(Await(ex, adapter::outbound::testing::Stream(a, origin, 300000)), "ok") << level << mode;
      EXPECT_EQ(Await(ex, adapter::outbound::testing::Datagram(a, target, "ping")), "u:ping")
          << level << mode;
      EXPECT_TRUE(a->Close());
    }
  }
  EXPECT_TRUE(server->Stop());
}

}  // namespace
}  // namespace tarvok::listener::mieru
