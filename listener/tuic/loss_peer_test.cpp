// Our TUIC client against our TUIC server across a lossy path: both ends
// live in a network namespace whose loopback drops one UDP datagram in
// twenty at random (nftables numgen; this kernel has no netem). The origins
// are in there too.
#include <gtest/gtest.h>

#include "adapter/outbound/testing.h"
#include "adapter/outbound/tuic.h"
#include "common/net/testing.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/tuic/tuic.h"

namespace tarvok::listener::tuic {
namespace {

namespace net = common::net;
namespace tu = common::testutil;
using net::testing::Await;

constexpr std::string_view kUUID = "2b1e6a1c-0d5e-4f0a-9a52-3f3a1c9d7e01";

TEST(TuicLossy, EveryVersionAndRelayModeSurvivesDrops) {
  if (tu::FindProgram("nft").empty()) GTEST_SKIP() << "nft not installed";
  std::string why;
  auto ns = tu::NetNamespace::Create("tuic", &why);
  if (!ns) GTEST_SKIP() << why;
  tu::TempDir dir("tuic-loss");
  auto rules = dir.Write("rules.nft",
                         "table inet tvk {\n chain out {\n  type filter hook output priority 0;\n"
                         "  meta l4proto udp numgen random mod 20 == 0 drop\n }\n}\n");
  auto nft = ns->Run({"nft", "-f", rules.string()});
  ASSERT_EQ(nft.exit_code, 0) << nft.output;

  lib::runtime::Runtime* inside = nullptr;
  ASSERT_TRUE(ns->Within([&] {
    inside = new lib::runtime::Runtime(1);  // lives to the process end, as test runtimes do
    inside->Start();
  }));
  auto ex = inside->Next();

  std::unique_ptr<testing::Echo> tcp, udp;
  std::shared_ptr<Listener> server;
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  ASSERT_TRUE(ns->Within([&] {
    tcp = std::make_unique<testing::Echo>(SOCK_STREAM);
    udp = std::make_unique<testing::Echo>(SOCK_DGRAM, "u:");
    config::TuicServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Token = {"tok"};
    c.Users[std::string(kUUID)] = "pw";
    auto l = New(c, tunnel, {});
    EXPECT_TRUE(l) << l.error().Message();
    if (l) server = *l;
  }));
  ASSERT_TRUE(server);
  const uint16_t port = server->AddrList().at(0).Port();
  const auto origin = net::Address::IP("tcp", "127.0.0.1", tcp->port());
  const auto target = net::Address::IP("udp", "127.0.0.1", udp->port());
  struct Case {
    std::string name;
    std::function<void(adapter::outbound::TuicOption&)> tune;
  };
  const std::vector<Case> cases = {
      {"v4 native", [](auto& o) { o.Token = "tok"; }},
      {"v4 quic", [](auto& o) { o.Token = "tok"; o.UdpRelayMode = "quic"; }},
      {"v5 native", [](auto& o) { o.UUID = std::string(kUUID); o.Password = "pw"; }},
      {"v5 quic", [](auto& o) { o.UUID = std::string(kUUID); o.Password = "pw"; o.UdpRelayMode = "quic"; }},
      {"v5 udp over stream", [](auto& o) { o.UUID = std::string(kUUID); o.Password = "pw"; o.UDPOverStream = true; }},
  };
  for (const auto& c : cases) {
    adapter::outbound::TuicOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.SkipCertVerify = true;
    c.tune(o);
    std::shared_ptr<constant::ProxyAdapter> a = *adapter::outbound::NewTuic(o);
    EXPECT_EQ(Await(ex, adapter::outbound::testing::Stream(a, origin, 300000)), "ok") << c.name;
    // A datagram may be lost; one of a few tries comes back.
    std::string got;
    for (int i = 0; i < 5 && got != "u:ping"; ++i) got = Await(ex, adapter::outbound::testing::Datagram(a, target, "ping"));
    EXPECT_EQ(got, "u:ping") << c.name;
  }
  EXPECT_TRUE(server->Close());
}

}  // namespace
}  // namespace tarvok::listener::tuic
