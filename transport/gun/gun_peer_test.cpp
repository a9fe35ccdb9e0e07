// gun against a python3-grpcio Tun service, both ways, and against a
// python3-h2 server that shows the request as it arrived.
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/tls/h2_session.h"
#include "component/tls/testing.h"
#include "lib/runtime/runtime.h"
#include "transport/gun/gun.h"

namespace tarvok::transport::gun {
namespace {

// The gun handler behind the HTTP/2 server, idle connections closed as the
// inbound servers close them.
boost::asio::awaitable<void> ServeGun(std::shared_ptr<common::net::Conn> conn, component::tls::Handler h) {
  auto server = std::make_shared<component::tls::HttpServer>();
  server->handler = std::move(h);
  // Returns the awaitable of ServeHTTP2 itself; nothing runs until the caller awaits it.
  return component::tls::ServeHTTP2(std::move(conn), std::move(server), std::chrono::seconds(30));
}

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;

// One script plays both roles, chosen by its first argument: "server" here below, "client" in the
// last test.
const std::string kScript = std::string(TARVOK_SOURCE_DIR) + "/transport/gun/testdata/tun_peer.py";

const std::string kH2Script = std::string(TARVOK_SOURCE_DIR) + "/transport/vmess/testdata/h2_peer.py";

// Tries the import in the same interpreter that later runs the script, so a pass means the peer
// can load the module.
bool HaveGrpc() {
  return testutil::RunCommand({"/usr/bin/python3", "-c", "import grpc"}).exit_code == 0;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialPort(uint16_t port) {
  // The socket is made on the executor of the task that awaits the dial.
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  co_return co_await std::move(dial);
}

// The service speaks first with a 15-byte greeting, then echoes, so the greeting must be read
// before "abc".
TEST(GunPeer, ClientAgainstGrpcServer) {
  if (!HaveGrpc()) GTEST_SKIP() << "python3-grpcio is not installed";
  testutil::TempDir dir("gun-peer");
  uint16_t port = testutil::FreeTCPPort();
  testutil::PeerProcess peer({"/usr/bin/python3", kScript, "server", std::to_string(port), "tunnel.v1"},
                             dir.File("grpc.log"));
  // The interpreter needs time to start listening; dialling earlier could be refused and fail the
  // first stream.
  ASSERT_TRUE(peer.WaitForTCPPort(port, std::chrono::seconds(30))) << peer.Log();
  net::testing::Worker w;
  // The dial function ignores the network and address it is given and goes to the peer's port.
  // With tls null the connection is plain HTTP/2.
  auto t = NewHTTP2Client([port](Context, std::string, std::string) { return DialPort(port); },
                          nullptr, "", nullptr, nullptr);
  // The second round opens a new stream on the same transport after the first was closed, so
  // closing a stream must leave the transport usable.
  for (int round = 0; round < 2; ++round) {
    auto c = StreamGunWithTransport(t, Config{"tunnel.v1", "127.0.0.1:" + std::to_string(port), ""});
    ASSERT_TRUE(Await(w.ex(), c->Write(Bytes(std::string("abc")))).has_value());
    EXPECT_EQ(Await(w.ex(), ReadN(c, 15)), "hello-from-grpc") << peer.Log();
    EXPECT_EQ(Await(w.ex(), ReadN(c, 3)), "abc");
    // More than HTTP/2's default flow-control window of 65535 bytes, so with default settings the
    // transfer depends on window updates. Its length takes three varint bytes, making a 9-byte
    // header.
    std::string big(70000, 'q');
    ASSERT_TRUE(Await(w.ex(), c->Write(Bytes(big))).has_value());
    EXPECT_EQ(Await(w.ex(), ReadN(c, big.size())), big);
    (void)c->Close();
  }
  (void)CloseTransport(t);
}

// The request as an independent HTTP/2 server reads it: method, the path
// from the service name as is, the authority from Host, the gRPC headers;
// and a status other than 200 failing the stream with the status named.
TEST(GunPeer, RequestAndStatusAgainstPythonH2) {
  // The test is skipped, not failed, where the module cannot be imported.
  if (testutil::RunCommand({"/usr/bin/python3", "-c", "import h2"}).exit_code != 0) {
    GTEST_SKIP() << "python3-h2 is not installed";
  }
  net::testing::Worker w;
  testutil::TempDir dir("gun-h2");
  const std::string ua = "grpc-c++/1.36.0 grpc-c/15.0.0 (linux; chttp2)";
  // With status 200, want is the request line the peer sends back on the stream; otherwise it is
  // the message of the failed Read.
  struct Case {
    std::string service, host;
    int status;
    std::string want;  // the line, or the error
  } cases[] = {
      {"", "only.example", 200, "POST /GunService/Tun only.example application/grpc https " + ua + "\n"},
      {"my.pkg/Svc x", "127.0.0.1:443", 200,
       "POST /my.pkg/Svc x/Tun 127.0.0.1:443 application/grpc https " + ua + "\n"},
      {"", "only.example", 403, "gun: unexpected status: 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + std::to_string(c.status));
    // Each case gets a peer of its own, because the status to answer with is fixed on the peer's
    // command line. The port in the log's name tells the logs apart.
    uint16_t port = testutil::FreeTCPPort();
    testutil::PeerProcess peer(
        {"/usr/bin/python3", kH2Script, std::to_string(port), std::to_string(c.status), "grpc"},
        dir.File("h2-" + std::to_string(port) + ".log"));
    ASSERT_TRUE(peer.WaitForTCPPort(port)) << peer.Log();
    auto t = NewHTTP2Client([port](Context, std::string, std::string) { return DialPort(port); },
                            nullptr, "", nullptr, nullptr);
    auto conn = StreamGunWithTransport(t, Config{c.service, c.host, ""});
    // Nothing is written first: the request starts by itself, and Read waits for the response head
    // and reports its status.
    if (c.status != 200) {
      std::byte buf[64];
      auto r = Await(w.ex(), conn->Read(buf));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    } else {
      // Reading exactly this many bytes leaves the stream at the start of the echo that the loop
      // below relies on.
      EXPECT_EQ(Await(w.ex(), ReadN(conn, c.want.size())), c.want) << peer.Log();
      // Messages of 127 and 128 bytes (one and two varint bytes) and an
      // empty one come back through the echo read as one stream.
      for (size_t n : {size_t(127), size_t(128), size_t(0), size_t(5000)}) {
        // The letter depends on the size ('x' for 127, 'y' for 128, 'i' for 5000), so bytes of one
        // message showing up in another are noticed.
        std::string msg(n, char('a' + n % 26));
        ASSERT_TRUE(Await(w.ex(), conn->Write(Bytes(msg))).has_value());
        // Nothing is awaited for the empty message; if its echo arrives as a zero-byte read, the
        // 5000-byte ReadN after it has to pass over it.
        if (n > 0) { EXPECT_EQ(Await(w.ex(), ReadN(conn, n)), msg); }
      }
    }
    (void)conn->Close();
    (void)CloseTransport(t);
  }
}

asio::awaitable<void> Echo(std::shared_ptr<net::Conn> c) {
  std::byte buf[8192];
  for (;;) {
    auto read = c->Read(buf);
    auto n = co_await std::move(read);
    if (!n) co_return;
    // Zero bytes mean an empty message, not the end, so the loop goes on.
    if (*n == 0) continue;
    // The write is awaited before the next read, since both use buf. A message above 8192 bytes
    // goes back as several.
    auto write = c->Write(std::span(buf, *n));
    auto written = co_await std::move(write);
    if (!written) co_return;
  }
}

TEST(GunPeer, ServerAgainstGrpcClient) {
  if (!HaveGrpc()) GTEST_SKIP() << "python3-grpcio is not installed";
  net::testing::Worker w;
  // Port 0 lets the system pick a free port, which the script is told through Addr().
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  auto h = NewServerHandler("tunnel.v1", [](std::shared_ptr<net::Conn> c) { return Echo(c); }, nullptr);
  // The accept loop has to be running on the worker beforehand, because RunCommand holds this
  // thread until the script exits.
  lib::runtime::Spawn(w.ex(), component::tls::testing::AcceptEach(
                                  ln, nullptr, [h](std::shared_ptr<net::Conn> c) { return ServeGun(c, h); }));
  auto r = testutil::RunCommand({"/usr/bin/python3", kScript, "client",
                                 std::to_string(ln->Addr().Port()), "tunnel.v1"});
  // The checks of the echoed data are the script's; here only its exit code counts, with its
  // output shown on failure.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  (void)ln->Close();
}

}  // namespace
}  // namespace tarvok::transport::gun
