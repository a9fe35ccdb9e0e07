// The "ss" outbound with the kcptun plug-in against the deployed programs:
// our client, kcptun-server in front of ss-server, a loopback echo origin.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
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
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = kcp_port;
    o.Cipher = "aes-256-gcm";
    o.Password = "peer-secret";
    o.Plugin = "kcptun";
    boost::json::object opts;
    opts["key"] = "kcp-secret";
    opts["crypt"] = c.crypt;
    opts["nocomp"] = c.nocomp;
    opts["smuxver"] = c.smuxver;
    opts["conn"] = std::to_string(c.conn);  // weakly typed
    o.PluginOpts = opts;
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Await(w.ex(), Stream(*ss, origin->Addr())), "ok") << kcp.Log() << ss_server.Log();
    }
    EXPECT_TRUE((*ss)->Close());
  }
  (void)origin->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound
