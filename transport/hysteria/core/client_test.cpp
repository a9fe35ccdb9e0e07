/*
 * Drives the client against an in-process version 1 server and echo servers on loopback. The
 * helper coroutines return a string, "ok" or the text of the step that failed, so a test can
 * compare one value and a failure names its step. Tests run them on a Worker's executor through
 * Await while the test thread blocks. Declaration order matters: the Worker comes first and Settle
 * second, so that whatever is declared later is destroyed before the pause and the worker goes
 * last.
 */
#include "transport/hysteria/core/client.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "transport/hysteria/core/server_testing.h"

namespace tarvok::transport::hysteria::core {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::Worker;
using common::net::PacketConn;
using testing::Echoes;
using testing::V1Server;

// Declared right after the worker: gives closing connections and their
// owned sockets time to end before the worker stops.
struct Settle {
  // Locals are destroyed in reverse order, so servers, dialers and clients declared after this
  // object are already gone when the sleep starts, while the worker still runs and can finish
  // their pending work.
  ~Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }
};

// Supplies the client's packet sockets. Binding to port 0 lets the system choose a free port, so a
// hop can open a new socket while the earlier one is still in use.
class LoopbackDialer final : public utils::PacketDialer {
 public:
  explicit LoopbackDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacket(Address) override {
    ++opened;
    co_return common::net::ListenUDP(ex_, Address::IP("udp", "127.0.0.1", 0)).value();
  }
  asio::awaitable<Result<Address>> RemoteAddr(std::string host_port) override {
    auto hp = utils::SplitHostPort(host_port);
    if (!hp) co_return lib::runtime::Fail(hp.error());
    co_return Address::IP("udp", hp->first, hp->second);
  }
  // Atomic because the test thread polls it while ListenPacket raises it on the worker.
  std::atomic<int> opened{0};

 private:
  asio::any_io_executor ex_;
};

// Builds a fresh QUIC and TLS config for each call, so a test may change its options without
// touching another client's. The ALPN name must be one the server accepts, and datagrams must be
// on because UDP messages travel in QUIC datagrams.
ClientOptions Options(uint16_t port, Bytes auth) {
  ClientOptions o;
  o.server = fmt::format("127.0.0.1:{}", port);
  o.protocol = "udp";
  o.auth = std::move(auth);
  auto cfg = std::make_shared<lib::quic::Config>();
  auto tls = lib::quic::testing::ClientTLS();
  tls->next_protos = {"hysteria"};
  cfg->tls = tls;
  cfg->datagrams = true;
  o.quic = cfg;
  o.send_bps = o.recv_bps = 10'000'000;
  o.congestion = congestion::BrutalCongestionFactory();
  return o;
}

// Bytes step by 13 modulo 256: seed 7 gives 7, 20, 33 and so on. As 13 is odd, the values repeat
// only after 256 bytes, so a chunk that is lost, doubled or moved shows up in the comparison
// unless the shift is a multiple of 256.
Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

// TCP through the client: writes of sizes around chunk boundaries come back
// whole; then UDP small and fragmented both ways.
asio::awaitable<std::string> Exchange(std::shared_ptr<Client> c, std::shared_ptr<LoopbackDialer> d, uint16_t tcp_port,
                                      uint16_t udp_port) {
  auto dial = c->DialTCP("127.0.0.1", tcp_port, d);
  auto conn = co_await std::move(dial);
  if (!conn) co_return "tcp: " + conn.error().Message();
  for (size_t size : {1, 1199, 1200, 1201, 16384, 65536}) {
    Bytes out = Pattern(size, static_cast<int>(size)), in(size);
    auto write = (*conn)->Write(std::as_bytes(std::span(out)));
    if (auto w = co_await std::move(write); !w) co_return "write: " + w.error().Message();
    // Read may return part of the data, since a stream keeps no write boundaries; ReadFull waits
    // until the whole of in is filled.
    auto read = common::net::ReadFull(**conn, in);
    if (auto r = co_await std::move(read); !r) co_return "read: " + r.error().Message();
    if (in != out) co_return fmt::format("tcp bytes differ at size {}", size);
  }
  (void)(*conn)->Close();
  auto dial_udp = c->DialUDP(d);
  auto udp = co_await std::move(dial_udp);
  if (!udp) co_return "udp: " + udp.error().Message();
  for (size_t size : {1, 1000, 3000}) {
    Bytes out = Pattern(size, 7);
    auto write = (*udp)->WriteTo(out, fmt::format("127.0.0.1:{}", udp_port));
    if (auto w = co_await std::move(write); !w) co_return "udp write: " + w.error().Message();
    (void)(*udp)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(5));
    auto read = (*udp)->ReadFrom();
    auto got = co_await std::move(read);
    if (!got) co_return "udp read: " + got.error().Message();
    if (got->first != out) co_return fmt::format("udp bytes differ at size {}", size);
    // The reply must also name the echo server as its sender, which checks the address carried in
    // the UDP message and not just its data.
    if (got->second != fmt::format("127.0.0.1:{}", udp_port)) co_return "udp from " + got->second;
  }
  (void)(*udp)->Close();
  co_return "ok";
}

TEST(HysteriaClient, TCPAndUDPOverEachTransport) {
  Worker w;
  Settle settle;
  Echoes echo(w.ex());
  auto xplus = obfs::NewXPlusObfuscator({'x'});
  struct Case {
    std::string protocol;
    std::shared_ptr<const obfs::Obfuscator> obfs;
    bool hop;
  } cases[] = {{"udp", nullptr, false}, {"udp", xplus, false}, {"wechat-video", xplus, false}, {"udp", xplus, true}};
  for (const auto& c : cases) {
    std::shared_ptr<const obfs::Obfuscator> server_obfs = c.obfs;
    V1Server server(w.ex(), common::testutil::Str("pw"), server_obfs, c.protocol == "wechat-video");
    auto d = std::make_shared<LoopbackDialer>(w.ex());
    auto o = Options(server.Port(), common::testutil::Str("pw"));
    o.protocol = c.protocol;
    o.obfs = c.obfs;
    if (c.hop) {
      // The same port is listed twice because the server has only one. A hop then keeps its
      // destination but still asks the dialer for a new socket, which is what the counter shows.
      o.ports = fmt::format("{},{}", server.Port(), server.Port());
      o.hop_interval = std::chrono::milliseconds(100);
    }
    auto client = Client::New(o);
    EXPECT_EQ(Await(w.ex(), Exchange(client, d, echo.tcp->Addr().Port(), echo.udp->LocalAddr().Port())), "ok")
        << c.protocol << " obfs=" << (c.obfs != nullptr) << " hop=" << c.hop;
    // The wait is bounded at 300 steps of 10 ms, 3 seconds in all or thirty hop intervals, and
    // ends as soon as a second socket has been opened.
    if (c.hop) {
      // Hops go on underneath the one QUIC connection, which carries a
      // second exchange after them.
      for (int i = 0; i < 300 && d->opened.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GT(d->opened.load(), 1);
      EXPECT_EQ(Await(w.ex(), Exchange(client, d, echo.tcp->Addr().Port(), echo.udp->LocalAddr().Port())), "ok")
          << "after a hop";
    }
    // TCP and UDP, and the second exchange after a hop, must all have shared one connection.
    EXPECT_EQ(server.connections.load(), 1);
    (void)client->Close();
  }
}

asio::awaitable<std::string> DialText(std::shared_ptr<Client> c, std::shared_ptr<LoopbackDialer> d, std::string host,
                                      uint16_t port) {
  auto dial = c->DialTCP(host, port, d);
  auto conn = co_await std::move(dial);
  if (!conn) co_return conn.error().Message();
  co_return "ok";
}

// Covers three different failures: a wrong password fails the dial, a refused target fails the
// request although the password was right, and a closed client fails without going to the server.
TEST(HysteriaClient, RefusalsAndClose) {
  Worker w;
  Settle settle;
  V1Server server(w.ex(), common::testutil::Str("pw"));
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  auto bad = Client::New(Options(server.Port(), common::testutil::Str("nope")));
  EXPECT_EQ(Await(w.ex(), DialText(bad, d, "127.0.0.1", 1)), "auth error: wrong password");

  auto c = Client::New(Options(server.Port(), common::testutil::Str("pw")));
  EXPECT_EQ(Await(w.ex(), DialText(c, d, "refused", 1)), "connection rejected: blocked");
  (void)c->Close();
  // Taken after Close, so that the comparison at the end shows that neither dial made the client
  // connect again.
  const int before = server.connections.load();
  EXPECT_EQ(Await(w.ex(), DialText(c, d, "127.0.0.1", 1)), "closed");
  // The pointers are passed as parameters rather than captured, because a coroutine copies its
  // parameters into its own frame, while captures live in the lambda object.
  auto udp = Await(w.ex(), [](std::shared_ptr<Client> c, std::shared_ptr<LoopbackDialer> d) -> asio::awaitable<std::string> {
    auto dial = c->DialUDP(d);
    auto u = co_await std::move(dial);
    co_return u ? "ok" : u.error().Message();
  }(c, d));
  EXPECT_EQ(udp, "closed");
  EXPECT_EQ(server.connections.load(), before);
}

// With fast open the dial does not wait for the server's answer. Errors from the dial and the
// write carry a prefix here, so the bare refusal text shows that both succeeded and that the read
// reported it.
TEST(HysteriaClient, FastOpenReturnsAtOnceAndRefusesOnFirstRead) {
  Worker w;
  Settle settle;
  V1Server server(w.ex(), common::testutil::Str("pw"));
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  auto o = Options(server.Port(), common::testutil::Str("pw"));
  o.fast_open = true;
  auto c = Client::New(o);
  auto got = Await(w.ex(), [](std::shared_ptr<Client> c, std::shared_ptr<LoopbackDialer> d) -> asio::awaitable<std::string> {
    auto dial = c->DialTCP("slow", 80, d);
    auto conn = co_await std::move(dial);
    if (!conn) co_return "dial: " + conn.error().Message();
    const std::string hi = "hi";
    auto write = (*conn)->Write(std::as_bytes(std::span(hi)));
    if (auto wr = co_await std::move(write); !wr) co_return "write: " + wr.error().Message();
    std::vector<std::byte> buf(10);
    auto read = (*conn)->Read(buf);
    auto n = co_await std::move(read);
    co_return n ? "read data" : n.error().Message();
  }(c, d));
  EXPECT_EQ(got, "connection rejected: blocked");
}

// Ends sessions in two ways: first the server ends them while the connection stays up, then the
// connection itself is closed under a client that remains open.
TEST(HysteriaClient, SessionsEndWithTheirStreamAndTheirConnection) {
  Worker w;
  Settle settle;
  V1Server server(w.ex(), common::testutil::Str("pw"));
  Echoes echo(w.ex());
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  auto c = Client::New(Options(server.Port(), common::testutil::Str("pw")));
  auto open = [](std::shared_ptr<Client> c, std::shared_ptr<LoopbackDialer> d) -> asio::awaitable<std::shared_ptr<UDPConn>> {
    auto dial = c->DialUDP(d);
    auto u = co_await std::move(dial);
    co_return u ? *u : nullptr;
  };
  auto read = [](std::shared_ptr<UDPConn> u) -> asio::awaitable<std::string> {
    auto r = u->ReadFrom();
    auto got = co_await std::move(r);
    co_return got ? "data" : got.error().Message();
  };
  auto first = Await(w.ex(), open(c, d));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SessionID(), 42u);
  server.EndSessions();
  EXPECT_EQ(Await(w.ex(), read(first)), "closed");

  // A failed connection is replaced on the next dial; the sessions of the
  // old one end and the new one starts with its own table.
  auto second = Await(w.ex(), open(c, d));
  ASSERT_TRUE(second);
  // Kept from before the close so that it can be compared with its replacement and its session
  // table inspected afterwards.
  auto old_state = c->Current();
  old_state->conn->Close(0, "");
  EXPECT_EQ(Await(w.ex(), read(second)), "closed");
  EXPECT_EQ(Await(w.ex(), Exchange(c, d, echo.tcp->Addr().Port(), echo.udp->LocalAddr().Port())), "ok");
  // The first two sessions shared one connection, and the exchange after the close made the
  // second.
  EXPECT_EQ(server.connections.load(), 2);
  EXPECT_NE(c->Current(), old_state);
  EXPECT_TRUE(old_state->sessions.empty());
  (void)c->Close();
}

}  // namespace
}  // namespace tarvok::transport::hysteria::core
