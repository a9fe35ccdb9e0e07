// The "ssr" outbound with the "origin" protocol and the "plain" disguise is
// Shadowsocks with a stream cipher: against ss-server of shadowsocks-libev
// for every stream method both know, a TCP stream to a loopback echo and a
// UDP datagram to a loopback UDP echo.

#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocksr.h"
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
using net::testing::EchoPackets;
using net::testing::Worker;
using outbound::testing::Datagram;
using outbound::testing::Stream;

const char* const kStreamMethods[] = {
    "aes-128-cfb", "aes-192-cfb",   "aes-256-cfb", "aes-128-ctr", "aes-192-ctr",
    "aes-256-ctr", "chacha20-ietf", "chacha20",    "rc4-md5",
};

TEST(ShadowSocksRPeer, OriginPlainAgainstSsServer) {
  if (testutil::FindProgram("ss-server").empty()) GTEST_SKIP() << "shadowsocks-libev not installed";
  Worker w;
  auto origin = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(w.ex(), EchoAccepted(origin));
  auto udp_origin = *net::ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
  lib::runtime::Spawn(w.ex(), EchoPackets(udp_origin));
  testutil::TempDir dir("ssr-peer");
  for (const char* method : kStreamMethods) {
    SCOPED_TRACE(method);
    const uint16_t port = testutil::FreeTCPPort();
    testutil::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                  "peer-secret", "-m", method, "-u"},
                                 dir.File(std::string(method) + ".log"));
    ASSERT_TRUE(server.WaitForTCPPort(port)) << server.Log();
    ShadowSocksROption o;
    o.Name = "ssr";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Cipher = method;
    o.Password = "peer-secret";
    o.Obfs = "plain";
    o.Protocol = "origin";
    o.UDP = true;
    auto ssr = NewShadowSocksR(o);
    ASSERT_TRUE(ssr) << ssr.error().Message();
    EXPECT_EQ(Await(w.ex(), Stream(*ssr, origin->Addr())), "ok") << server.Log();
    EXPECT_EQ(Await(w.ex(), Datagram(*ssr, udp_origin->LocalAddr(), "datagram")), "datagram")
        << server.Log();
  }
  (void)origin->Close();
  (void)udp_origin->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound
