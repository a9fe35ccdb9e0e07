// The WebSocket carrier against python3-websockets, both ways.
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "transport/vmess/websocket.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;

// The script is found from the source root macro, not from the directory the test happens to run
// in.
const std::string kScript = std::string(TARVOK_SOURCE_DIR) + "/transport/vmess/testdata/ws_peer.py";

// Runs the import in the same interpreter that later runs the script, so a zero exit code means
// the script can load the module too. Python exits with a non-zero code when an import fails.
bool HavePeer() {
  return testutil::RunCommand({"/usr/bin/python3", "-c", "import websockets"}).exit_code == 0;
}

class WebsocketPeerTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine without the module
  // reports skipped tests, not failed ones.
  void SetUp() override {
    if (!HavePeer()) GTEST_SKIP() << "python3-websockets is not installed";
  }
  // Runs the coroutines away from the test thread. The server test relies on this: its thread
  // blocks in RunCommand while ServeOnce has to go on answering.
  net::testing::Worker worker_;
  asio::any_io_executor ex() { return worker_.ex(); }
};

// Opens plain TCP and puts the client upgrade on top. With early data configured the result comes
// back before any request is sent, and the first write then carries it.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> Dial(uint16_t port, WebsocketConfig cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dial);
  if (!raw) co_return lib::runtime::Fail(raw.error());
  auto upgrade = StreamWebsocketConn({}, *raw, std::move(cfg));
  co_return co_await std::move(upgrade);
}

TEST_F(WebsocketPeerTest, ClientAgainstPythonServer) {
  testutil::TempDir dir("ws-peer");
  uint16_t port = testutil::FreeTCPPort();
  testutil::PeerProcess peer({"/usr/bin/python3", kScript, "server", std::to_string(port)},
                             dir.File("server.log"));
  // The port is chosen before the process starts, so the test waits until the script listens;
  // dialing sooner would be refused.
  ASSERT_TRUE(peer.WaitForTCPPort(port)) << peer.Log();

  // The second case takes both limit and header name from the ed query. The third sets a limit but
  // leaves the header name empty, which puts the data in the path.
  struct Case {
    std::string name;
    std::string path;
    int64_t max_early;
    std::string header;
  } cases[] = {
      {"no early data", "/plain", 0, ""},
      {"early data in the header", "/ws?ed=2048", 0, ""},
      {"early data in the path", "/ws", 2048, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebsocketConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::to_string(port);
    cfg.Path = c.path;
    cfg.MaxEarlyData = c.max_early;
    cfg.EarlyDataHeaderName = c.header;
    auto conn = Await(ex(), Dial(port, cfg));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message() << peer.Log();
    auto ws = *conn;
    bool early = c.path != "/plain";
    ASSERT_TRUE(Await(ex(), ws->Write(Bytes(std::string("hello")))).has_value());
    // The reply to early data is expected with a prefix: "early:" is 6 bytes and "hello" 5, hence
    // 11. A plain "hello" would show that the bytes came as an ordinary frame.
    if (early) {
      EXPECT_EQ(Await(ex(), ReadN(ws, 11)), "early:hello");
    } else {
      EXPECT_EQ(Await(ex(), ReadN(ws, 5)), "hello");
    }
    // 70000 is above 65535, so the frame needs the 64-bit length form. ReadN gathers the reply
    // over as many reads as it takes.
    std::string big(70000, 'b');
    ASSERT_TRUE(Await(ex(), ws->Write(Bytes(big))).has_value());
    EXPECT_EQ(Await(ex(), ReadN(ws, big.size())), big);
    ASSERT_TRUE(Await(ex(), ws->Write(Bytes(std::string("frag")))).has_value());
    EXPECT_EQ(Await(ex(), ReadN(ws, 13)), "one-two-three");
    // Pings are answered from inside Read, so the ReadN that waits for these 9 bytes is also what
    // lets a pong go out.
    ASSERT_TRUE(Await(ex(), ws->Write(Bytes(std::string("ping")))).has_value());
    EXPECT_EQ(Await(ex(), ReadN(ws, 9)), "pong-seen");
    ASSERT_TRUE(Await(ex(), ws->Write(Bytes(std::string("close")))).has_value());
    // ErrEOF stands for a close with code 1000 or with no code. Another code would end the stream
    // with an error that names it.
    auto rest = Await(ex(), net::testing::ReadAll(ws));
    EXPECT_EQ(rest.data, "");
    EXPECT_TRUE(Is(rest.err, lib::runtime::ErrEOF())) << rest.err.Message();
    (void)ws->Close();
  }
}

// One upgrade served on a loopback listener, echoing the first `echo` bytes.
asio::awaitable<Status> ServeOnce(std::shared_ptr<net::Listener> ln, UpgradeOptions options,
                                  size_t echo) {
  auto accept = ln->Accept();
  auto raw = co_await std::move(accept);
  if (!raw) co_return lib::runtime::Fail(raw.error());
  auto read = ReadRequestHead(*raw);
  auto req = co_await std::move(read);
  if (!req) co_return lib::runtime::Fail(req.error());
  if (req->head.target != "/tunnel") co_return lib::runtime::Fail("wrong path " + req->head.target);
  // The upgrade goes on with req->conn and not with raw, because reading the head may already have
  // taken bytes that follow it.
  auto upgrade = StreamUpgradedWebsocketConn(NewHTTP1ResponseWriter(req->conn), req->head, options);
  auto ws = co_await std::move(upgrade);
  if (!ws) co_return lib::runtime::Fail(ws.error());
  auto echo_read = ReadN(*ws, echo);
  std::string got = co_await std::move(echo_read);
  auto write = (*ws)->Write(Bytes(got));
  auto written = co_await std::move(write);
  if (!written) co_return lib::runtime::Fail(written.error());
  // Reads go on until the client's close, which is answered.
  auto drain = net::testing::ReadAll(*ws);
  auto end = co_await std::move(drain);
  if (!Is(end.err, lib::runtime::ErrEOF())) co_return lib::runtime::Fail(end.err);
  co_return Status{};
}

// The python client sends "hello" in two fragments and a ping; with early
// data it offers those bytes as its subprotocol, which the server takes in
// front of the stream when it is configured for early data.
TEST_F(WebsocketPeerTest, ServerAgainstPythonClient) {
  struct Case {
    std::string name;
    std::string early;
    int64_t max_early;
  } cases[] = {
      {"no early data", "", 0},
      {"early data in the subprotocol", "early bytes!", 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free port. The listener exists before the client is started,
    // so no waiting for the port is needed here.
    auto ln = net::ListenTCP(ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    ASSERT_TRUE(ln.has_value());
    // The echo count is the early data plus "hello": 0 + 5 = 5 in the first case, 12 + 5 = 17 in
    // the second.
    auto served = asio::co_spawn(ex(), ServeOnce(*ln, UpgradeOptions{c.max_early}, c.early.size() + 5),
                                 asio::use_future);
    auto port = (*ln)->Addr().Port();
    std::vector<std::string> argv = {"/usr/bin/python3", kScript, "client",
                                     "ws://127.0.0.1:" + std::to_string(port) + "/tunnel"};
    if (!c.early.empty()) argv.push_back(c.early);
    auto r = testutil::RunCommand(argv);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The bounded wait turns a stuck server into a test failure; calling get at once could block
    // for good.
    ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto st = served.get();
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    (void)(*ln)->Close();
  }
}

}  // namespace
}  // namespace tarvok::transport::vmess
