// The "ss" outbound with the kcptun plug-in against the deployed programs:
// our client, kcptun-server in front of ss-server, a loopback echo origin;
// on loopback, and all of them inside a network namespace whose loopback
// drops UDP datagrams at random (nftables numgen; this kernel has no
// netem), at two rates. Every round trip is compared byte for byte.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound {
namespace {

namespace net = common::net;
namespace testutil = common::testutil;
using net::Address;
using net::testing::Await;
using net::testing::EchoAccepted;
using net::testing::Worker;
using outbound::testing::Stream;

// An "ss" proxy to ss-server's secret over kcptun-server at port, with the
// plug-in options opts and the shared KCP key.
ShadowSocksOption OverKcptun(uint16_t port, boost::json::object opts) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = "aes-256-gcm";
  o.Password = "peer-secret";
  o.Plugin = "kcptun";
  opts["key"] = "kcp-secret";
  o.PluginOpts = std::move(opts);
  return o;
}

TEST(ShadowSocksKcptunPeer, OurClientThroughKcptunServerToSsServer) {
  if (testutil::FindProgram("ss-server").empty() || testutil::FindProgram("kcptun-server").empty()) {
    GTEST_SKIP() << "shadowsocks-libev or kcptun not installed";
  }
  Worker w;
  auto origin = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(w.ex(), EchoAccepted(origin));
  testutil::TempDir dir("ss-kcptun-peer");
  const uint16_t ss_port = testutil::FreeTCPPort();
  testutil::PeerProcess ss_server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k",
                                   "peer-secret", "-m", "aes-256-gcm"},
                                  dir.File("ss-server.log"));
  ASSERT_TRUE(ss_server.WaitForTCPPort(ss_port)) << ss_server.Log();
  struct Case {
    const char* crypt;
    bool nocomp;
    int smuxver;
    int conn;
  } cases[] = {{"aes", false, 1, 1},   {"salsa20", true, 2, 3}, {"xtea", false, 2, 3},
               {"twofish", true, 1, 2}, {"none", true, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crypt);
    const uint16_t kcp_port = testutil::FreeUDPPort();
    std::vector<std::string> argv = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(kcp_port), "-t",
                                     "127.0.0.1:" + std::to_string(ss_port), "--key", "kcp-secret", "--crypt",
                                     c.crypt, "--smuxver", std::to_string(c.smuxver), "--quiet"};
    if (c.nocomp) argv.push_back("--nocomp");
    testutil::PeerProcess kcp(argv, dir.File(std::string("kcptun-") + c.crypt + ".log"));
    ASSERT_TRUE(kcp.WaitForUDPPort(kcp_port)) << kcp.Log();
    boost::json::object opts;
    opts["crypt"] = c.crypt;
    opts["nocomp"] = c.nocomp;
    opts["smuxver"] = c.smuxver;
    opts["conn"] = std::to_string(c.conn);  // weakly typed
    auto ss = NewShadowSocks(OverKcptun(kcp_port, std::move(opts)));
    ASSERT_TRUE(ss) << ss.error().Message();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Await(w.ex(), Stream(*ss, origin->Addr())), "ok") << kcp.Log() << ss_server.Log();
    }
    EXPECT_TRUE((*ss)->Close());
  }
  (void)origin->Close();
}

// Rules dropping one arriving UDP datagram in `one_in`, leaving TCP alone
// (the ss-server side of kcptun-server is TCP on the same loopback). Drops
// on arrival, as a lossy path would: a drop on output fails the sender's
// write with EPERM instead.
std::string LossRules(int one_in) {
  return "flush ruleset\ntable inet tvk {\n chain in {\n  type filter hook input priority 0;\n"
         "  meta l4proto udp numgen random mod " +
         std::to_string(one_in) + " == 0 counter drop\n }\n}\n";
}

TEST(ShadowSocksKcptunLossy, OurClientThroughKcptunServerSurvivesDrops) {
  for (const char* p : {"ss-server", "kcptun-server", "nft"}) {
    if (testutil::FindProgram(p).empty()) GTEST_SKIP() << p << " not installed";
  }
  std::string why;
  auto ns = testutil::NetNamespace::Create("sskcp", &why);
  if (!ns) GTEST_SKIP() << why;
  testutil::TempDir dir("ss-kcptun-loss");

  // The worker's thread is started from inside, so every socket it opens
  // (origin, client datagram sockets) belongs to the namespace.
  std::unique_ptr<Worker> w;
  std::shared_ptr<net::Listener> origin;
  ASSERT_TRUE(ns->Within([&] {
    w = std::make_unique<Worker>();
    auto l = net::ListenTCP(w->ex(), Address::IP("tcp", "127.0.0.1", 0));
    if (l) origin = *l;
  }));
  ASSERT_TRUE(origin);
  lib::runtime::Spawn(w->ex(), EchoAccepted(origin));

  const uint16_t ss_port = testutil::FreeTCPPort();
  testutil::PeerProcess ss_server(ns->Command({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k",
                                               "peer-secret", "-m", "aes-256-gcm"}),
                                  dir.File("ss-server.log"));
  ASSERT_TRUE(ns->WaitForTCPPort(ss_port, &ss_server)) << ss_server.Log();
  const uint16_t kcp_port = testutil::FreeUDPPort();
  testutil::PeerProcess kcp(ns->Command({"kcptun-server", "-l", "127.0.0.1:" + std::to_string(kcp_port), "-t",
                                         "127.0.0.1:" + std::to_string(ss_port), "--key", "kcp-secret", "--crypt",
                                         "aes", "--mode", "fast", "--quiet"}),
                            dir.File("kcptun-server.log"));
  // No UDP probe across namespaces: give the server a moment to bind; the
  // first dial retries through KCP anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  struct Case {
    int one_in;  // drop rate 1/one_in
    int conn;
    size_t size;
  } cases[] = {{50, 1, 1000000}, {50, 3, 300000}, {10, 1, 300000}, {10, 2, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("1/" + std::to_string(c.one_in) + " conn " + std::to_string(c.conn));
    auto rules = dir.Write("rules.nft", LossRules(c.one_in));
    auto nft = ns->Run({"nft", "-f", rules.string()});
    ASSERT_EQ(nft.exit_code, 0) << nft.output;
    boost::json::object opts;
    opts["crypt"] = "aes";
    opts["mode"] = "fast";
    opts["conn"] = c.conn;
    auto ss = NewShadowSocks(OverKcptun(kcp_port, std::move(opts)));
    ASSERT_TRUE(ss) << ss.error().Message();
    // Two streams in turn: a fresh session and a reused one.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Await(w->ex(), Stream(*ss, origin->Addr(), c.size)), "ok") << kcp.Log() << ss_server.Log();
    }
    EXPECT_TRUE((*ss)->Close());
    // The rule did drop some: the path was lossy, not only configured so.
    auto listed = ns->Run({"nft", "list", "ruleset"});
    EXPECT_EQ(listed.output.find("packets 0 "), std::string::npos) << listed.output;
  }
  (void)origin->Close();
  kcp.Stop();
  ss_server.Stop();
}

}  // namespace
}  // namespace tarvok::adapter::outbound
