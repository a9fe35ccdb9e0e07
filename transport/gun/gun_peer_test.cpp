// gun against a python3-grpcio Tun service, both ways.
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"
#include "transport/gun/gun.h"

namespace tarvok::transport::gun {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;

const std::string kScript = std::string(TARVOK_SOURCE_DIR) + "/transport/gun/testdata/tun_peer.py";

bool HaveGrpc() {
  return testutil::RunCommand({"/usr/bin/python3", "-c", "import grpc"}).exit_code == 0;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialPort(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  co_return co_await std::move(dial);
}

TEST(GunPeer, ClientAgainstGrpcServer) {
  if (!HaveGrpc()) GTEST_SKIP() << "python3-grpcio is not installed";
  testutil::TempDir dir("gun-peer");
  uint16_t port = testutil::FreeTCPPort();
  testutil::PeerProcess peer({"/usr/bin/python3", kScript, "server", std::to_string(port), "tunnel.v1"},
                             dir.File("grpc.log"));
  ASSERT_TRUE(peer.WaitForTCPPort(port, std::chrono::seconds(30))) << peer.Log();
  net::testing::Worker w;
  auto t = NewHTTP2Client([port](Context, std::string, std::string) { return DialPort(port); },
                          nullptr, "", nullptr, nullptr);
  for (int round = 0; round < 2; ++round) {
    auto c = StreamGunWithTransport(t, Config{"tunnel.v1", "127.0.0.1:" + std::to_string(port), ""});
    ASSERT_TRUE(Await(w.ex(), c->Write(Bytes(std::string("abc")))).has_value());
    EXPECT_EQ(Await(w.ex(), ReadN(c, 15)), "hello-from-grpc") << peer.Log();
    EXPECT_EQ(Await(w.ex(), ReadN(c, 3)), "abc");
    std::string big(70000, 'q');
    ASSERT_TRUE(Await(w.ex(), c->Write(Bytes(big))).has_value());
    EXPECT_EQ(Await(w.ex(), ReadN(c, big.size())), big);
    (void)c->Close();
  }
  (void)CloseTransport(t);
}

asio::awaitable<void> Echo(std::shared_ptr<net::Conn> c) {
  std::byte buf[8192];
  for (;;) {
    auto read = c->Read(buf);
    auto n = co_await std::move(read);
    if (!n) co_return;
    if (*n == 0) continue;
    auto write = c->Write(std::span(buf, *n));
    auto written = co_await std::move(write);
    if (!written) co_return;
  }
}

asio::awaitable<void> AcceptAll(std::shared_ptr<net::Listener> ln, component::tls::Handler h) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    lib::runtime::Spawn((*c)->Executor(), ServeHTTP2(*c, h));
  }
}

TEST(GunPeer, ServerAgainstGrpcClient) {
  if (!HaveGrpc()) GTEST_SKIP() << "python3-grpcio is not installed";
  net::testing::Worker w;
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  auto h = NewServerHandler("tunnel.v1", [](std::shared_ptr<net::Conn> c) { return Echo(c); }, nullptr);
  lib::runtime::Spawn(w.ex(), AcceptAll(ln, h));
  auto r = testutil::RunCommand({"/usr/bin/python3", kScript, "client",
                                 std::to_string(ln->Addr().Port()), "tunnel.v1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  (void)ln->Close();
}

}  // namespace
}  // namespace tarvok::transport::gun
