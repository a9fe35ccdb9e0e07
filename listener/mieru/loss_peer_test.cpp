// Our mieru client against our server across a lossy path: both ends live
// in a network namespace whose loopback drops one TCP segment in twenty at
// random, or one datagram in ten to and from the server's UDP port
// (nftables numgen; this kernel has no netem). The origins are in there
// too: the dispatcher dials from the worker of the accepted stream.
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
#include "listener/mieru/udp_testing.h"

namespace tarvok::listener::mieru {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace tu = common::testutil;
using net::testing::Await;

// One namespace for every test of the file: threads started inside keep
// it, and the first test to start the default runtime (the dispatcher's
// sockets come from it) does so in there.
struct Inside {
  std::unique_ptr<tu::NetNamespace> ns;
  lib::runtime::Runtime* runtime = nullptr;  // lives to the process end, as test runtimes do
  std::string why;
};

Inside& Shared() {
  static Inside* in = [] {
    auto* i = new Inside;
    auto ns = tu::NetNamespace::Create("mieru", &i->why);
    if (!ns) return i;
    i->ns = std::move(ns);
    if (!i->ns->Within([&] {
          i->runtime = new lib::runtime::Runtime(1);
          i->runtime->Start();
        })) {
      i->why = "cannot enter the namespace";
    }
    return i;
  }();
  return *in;
}

// Replaces the namespace's rules with one output chain holding `rule`.
void DropRule(tu::NetNamespace& ns, const std::string& rule) {
  tu::TempDir dir("mieru-loss");
  auto rules = dir.Write("rules.nft",
                         "flush ruleset\ntable inet tvk {\n chain out {\n"
                         "  type filter hook output priority 0;\n" + rule + " }\n}\n");
  auto nft = ns.Run({"nft", "-f", rules.string()});
  ASSERT_EQ(nft.exit_code, 0) << nft.output;
}

TEST(MieruLossy, EveryLevelAndModeSurvivesDrops) {
  if (tu::FindProgram("nft").empty()) GTEST_SKIP() << "nft not installed";
  auto& in = Shared();
  if (!in.ns || !in.runtime) GTEST_SKIP() << in.why;
  auto* ns = in.ns.get();
  DropRule(*ns, "  meta l4proto tcp numgen random mod 20 == 0 drop\n");
  auto ex = in.runtime->Next();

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

TEST(MieruLossy, TheUDPUnderlaySurvivesDrops) {
  if (tu::FindProgram("nft").empty()) GTEST_SKIP() << "nft not installed";
  auto& in = Shared();
  if (!in.ns || !in.runtime) GTEST_SKIP() << in.why;
  auto* ns = in.ns.get();
  DropRule(*ns, "");
  auto ex = in.runtime->Next();
  std::unique_ptr<testing::Echo> tcp, udp;
  ASSERT_TRUE(ns->Within([&] {
    tcp = std::make_unique<testing::Echo>(SOCK_STREAM);
    udp = std::make_unique<testing::Echo>(SOCK_DGRAM, "u:");
  }));
  auto server = std::make_shared<Server>();
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto port = std::make_shared<uint16_t>(0);
  ASSERT_TRUE(ns->Within([&] {
    ServerConfig c;
    c.Bindings.push_back({1, "", true});
    c.Users.push_back({"alice", "secret"});
    c.ListenPacket = [ex, port](asio::any_io_executor, std::string_view, std::string_view)
        -> Result<std::shared_ptr<net::PacketConn>> {
      auto pc = net::ListenUDP(ex, fixture::Loopback(0));
      if (pc) *port = (*pc)->LocalAddr().Port();
      return pc;
    };
    EXPECT_TRUE(server->Store(std::move(c)));
    EXPECT_TRUE(server->Start());
  }));
  lib::runtime::Spawn(ex, fixture::Serve(server, tunnel));
  const std::string p = std::to_string(*port);
  DropRule(*ns, "  udp dport " + p + " numgen random mod 10 == 0 drop\n"
                "  udp sport " + p + " numgen random mod 10 == 0 drop\n");

  for (auto level : {transport::mieru::Multiplexing::kOff, transport::mieru::Multiplexing::kHigh}) {
    for (auto mode : {transport::mieru::HandshakeMode::kStandard, transport::mieru::HandshakeMode::kNoWait}) {
      std::shared_ptr<transport::mieru::Client> c;
      ASSERT_TRUE(ns->Within([&] { c = fixture::NewUdpClient(ex, *port, "secret", level, mode); }));
      const auto name = std::to_string(static_cast<int>(level)) + "/" + std::to_string(static_cast<int>(mode));
      EXPECT_EQ(Await(ex, fixture::Stream(c, tcp->port(), {1, 1280, 300000})), "ok") << name;
      EXPECT_EQ(Await(ex, fixture::Datagram(c, udp->port(), "ping")), "u:ping") << name;
      EXPECT_TRUE(c->Stop());
    }
  }
  EXPECT_TRUE(server->Stop());
}

}  // namespace
}  // namespace tarvok::listener::mieru
