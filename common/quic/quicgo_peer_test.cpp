// The driver against quic-go (Debian's golang-github-lucas-clemente-quic-go-dev,
// a peer built at test time from testdata/quicpeer.go) on 127.0.0.1: streams
// whose sizes sit on packet and read-chunk boundaries, DATAGRAM frames and
// HTTP/3, our client against its server and its client against our
// Listener.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/quic/http3.h"
#include "common/quic/peer_testing.h"
#include "common/quic/stream.h"
#include "common/quic/testing.h"
#include "common/quic/transport.h"

namespace tarvok::common::quic {
namespace {

namespace asio = boost::asio;
using net::testing::Await;
using net::testing::Worker;
using q::testing::TestCert;
using testing::ClientConfig;
using testing::QuicGoPeer;
using testing::ServerConfig;
using testing::WaitBound;

// Byte i is i * 13 + seed modulo 256, so seed 3 gives 3, 16, 29 and so on. 13 is odd, so 256
// neighbouring bytes are all different, and two streams with different seeds below 256 differ at
// every position.
std::vector<uint8_t> Pattern(size_t n, int seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

class QuicGoPeerTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running. The first call of QuicGoPeer builds
  // the program, so that test bears the build time.
  void SetUp() override {
    if (QuicGoPeer().empty()) GTEST_SKIP() << "no Go toolchain with quic-go";
  }
};

// One stream: writes the pattern, ends it, reads the echo to the end.
asio::awaitable<std::string> EchoOne(std::shared_ptr<Connection> c, size_t size, int seed) {
  auto open = c->OpenStream();
  auto s = co_await std::move(open);
  if (!s) co_return "open: " + s.error().Message();
  // Lives in the coroutine's frame, because Write holds only a span of it while it is suspended.
  const auto want = Pattern(size, seed);
  auto write = (*s)->Write(std::as_bytes(std::span(want)));
  auto written = co_await std::move(write);
  // Write loops until the whole pattern is buffered, so success here leaves no partial count to
  // check.
  if (!written) co_return "write: " + written.error().Message();
  (void)(*s)->CloseWrite();
  auto all = net::testing::ReadAll(*s);
  auto got = co_await std::move(all);
  // A clean end is itself an error value, ErrEOF. A reset stream or an ended connection stops the
  // read with a different one, even if all the bytes had arrived.
  if (!Is(got.err, lib::runtime::ErrEOF())) co_return "read: " + got.err.Message();
  // The sizes are compared first, so memcmp cannot read past the shorter buffer.
  if (got.data.size() != want.size() || std::memcmp(got.data.data(), want.data(), want.size()) != 0) {
    co_return "stream of " + std::to_string(size) + ": " + std::to_string(got.data.size()) + " bytes came back";
  }
  co_return std::string();
}

// Datagrams may be lost: sends until one comes back.
asio::awaitable<std::string> EchoDatagram(std::shared_ptr<Connection> c) {
  const uint8_t msg[] = {'d', 'g'};
  // At most 20 sends with up to 200 ms of waiting after each, about 4 seconds in all.
  for (int i = 0; i < 20; ++i) {
    auto send = c->SendDatagram(msg);
    auto sent = co_await std::move(send);
    if (!sent) co_return "send: " + sent.error().Message();
    // An error here is not reported: after a timeout the loop sends again, and when the connection
    // has ended the next SendDatagram gives the reason.
    auto receive = c->ReceiveDatagram(net::DeadlineClock::now() + std::chrono::milliseconds(200));
    auto got = co_await std::move(receive);
    // Each try sends the same two bytes, so a late echo of an earlier one counts as well.
    if (got) co_return *got == q::Bytes(msg, msg + 2) ? "" : "a different datagram came back";
  }
  co_return "no datagram came back";
}

TEST_F(QuicGoPeerTest, OurClientAgainstTheirServer) {
  Worker w;
  TestCert cert;
  const uint16_t port = testutil::FreeUDPPort();
  // Declared after cert, so it is destroyed first, while the certificate object that names its
  // files still exists.
  testutil::PeerProcess server({QuicGoPeer(), "server", "127.0.0.1:" + std::to_string(port), cert.cert.string(),
                                cert.key.string()},
                               cert.dir / "quicgo.log");
  // Without this wait the first packet of the dial could reach a port nobody has bound yet.
  WaitBound(port);
  auto cfg = ClientConfig("echo");
  cfg->datagrams = true;
  auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto c = Await(w.ex(), t->Dial(net::Address::IP("udp", "127.0.0.1", port), cfg));
  ASSERT_TRUE(c.has_value()) << c.error().Message() << server.Log();
  // Eight streams run at once on one connection. Each takes its index as seed, so bytes delivered
  // to the wrong stream do not match.
  const size_t sizes[] = {1, 1199, 1200, 1201, 16383, 16384, 70000, 1 << 20};
  std::vector<std::future<std::string>> echoes;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    echoes.push_back(asio::co_spawn(w.ex(), EchoOne(*c, sizes[i], static_cast<int>(i)), asio::use_future));
  }
  for (auto& e : echoes) {
    // Waiting with a limit comes before get(), which alone would block for ever on a stuck stream.
    // The 20 seconds start anew for each future.
    ASSERT_EQ(e.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(e.get(), "");
  }
  EXPECT_EQ(Await(w.ex(), EchoDatagram(*c)), "");
  (*c)->Close(0, "done");
  (void)t->Close();
  // Both closes above only post work to the strand. The pause lets the worker send the closing
  // datagrams and end its coroutines before w is destroyed.
  usleep(100000);
}

// Runs beside the stream loop of EchoConnection and ends at the first receive error. A failed send
// is ignored, as a connection that has ended shows up in the next receive.
asio::awaitable<void> EchoDatagrams(std::shared_ptr<Connection> c) {
  for (;;) {
    auto receive = c->ReceiveDatagram();
    auto got = co_await std::move(receive);
    if (!got) co_return;
    auto send = c->SendDatagram(*got);
    (void)co_await std::move(send);
  }
}

// Serves a single connection, and gives up after 20 seconds so that the coroutine does not wait
// for ever when the peer never connects.
asio::awaitable<void> EchoConnection(std::shared_ptr<Listener> ln) {
  auto accept = ln->Accept(net::DeadlineClock::now() + std::chrono::seconds(20));
  auto c = co_await std::move(accept);
  if (!c) co_return;
  asio::co_spawn((*c)->Executor(), EchoDatagrams(*c), asio::detached);
  for (;;) {
    auto accept_stream = (*c)->AcceptStream(true);
    auto s = co_await std::move(accept_stream);
    if (!s) co_return;
    // Each stream gets its own coroutine, which holds the stream, so a slow one does not keep
    // later ones from being accepted.
    asio::co_spawn((*c)->Executor(), testing::EchoStream(*s, 16384), asio::detached);
  }
}

TEST_F(QuicGoPeerTest, TheirClientAgainstOurListener) {
  Worker w;
  TestCert cert;
  auto cfg = ServerConfig(cert, "echo");
  // ServerConfig returns null when the key does not load, and the next line would dereference it.
  ASSERT_TRUE(cfg);
  cfg->datagrams = true;
  auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto ln = t->Listen(cfg).value();
  asio::co_spawn(w.ex(), EchoConnection(ln), asio::detached);
  // We bound port 0, so the port the system chose has to be read back from the listener.
  testutil::PeerProcess client({QuicGoPeer(), "client", "127.0.0.1:" + std::to_string(ln->Addr().AddrPort().Port())},
                               cert.dir / "quicgo.log");
  // The checks of the echoed data run in the peer, and its exit status is the verdict. No value
  // means it was still running after 30 seconds.
  const auto status = client.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << client.Log();
  // WEXITSTATUS has a meaning only when WIFEXITED holds; a peer killed by a signal fails the first
  // half.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << client.Log();
  (void)ln->Close();
  (void)t->Close();
  usleep(100000);
}

// Sends one GET and three POSTs over a single H3Client. A failed call returns at once, while a
// wrong answer is only noted in errors, so the remaining sizes are still tried.
asio::awaitable<std::string> H3Exchanges(std::shared_ptr<Connection> c) {
  auto make = H3Client::Make(c);
  auto client = co_await std::move(make);
  if (!client) co_return "no client: " + client.error().Message();
  std::string errors;
  H3Message get{{{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/x"}}, {}};
  auto trip = (*client)->RoundTrip(get, net::DeadlineClock::now() + std::chrono::seconds(10));
  auto resp = co_await std::move(trip);
  if (!resp) co_return "get: " + resp.error().Message();
  // HTTP/3 puts pseudo-headers before all other fields, so the status is the first header. The
  // emptiness test guards the index.
  if (resp->headers.empty() || resp->headers[0].value != "200" ||
      std::string(resp->body.begin(), resp->body.end()) != "hello /x") {
    errors += "get: a different answer; ";
  }
  for (size_t size : {size_t{1}, size_t{1200}, size_t{70000}}) {
    H3Message post{{{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/p"}},
                   Pattern(size, 3)};
    auto post_trip = (*client)->RoundTrip(post, net::DeadlineClock::now() + std::chrono::seconds(10));
    auto echoed = co_await std::move(post_trip);
    if (!echoed) co_return "post: " + echoed.error().Message();
    if (echoed->body != post.body) errors += "post of " + std::to_string(size) + " differs; ";
  }
  co_return errors;
}

TEST_F(QuicGoPeerTest, OurHTTP3ClientAgainstTheirServer) {
  Worker w;
  TestCert cert;
  const uint16_t port = testutil::FreeUDPPort();
  testutil::PeerProcess server({QuicGoPeer(), "h3server", "127.0.0.1:" + std::to_string(port), cert.cert.string(),
                                cert.key.string()},
                               cert.dir / "quicgo.log");
  WaitBound(port);
  auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  // Uses the default protocol name "h3", where the echo tests name "echo".
  auto c = Await(w.ex(), t->Dial(net::Address::IP("udp", "127.0.0.1", port), ClientConfig()));
  ASSERT_TRUE(c.has_value()) << c.error().Message() << server.Log();
  EXPECT_EQ(Await(w.ex(), H3Exchanges(*c)), "");
  (*c)->Close(0x100, "");
  (void)t->Close();
  usleep(100000);
}

asio::awaitable<void> ServeOne(std::shared_ptr<Listener> ln) {
  auto accept = ln->Accept(net::DeadlineClock::now() + std::chrono::seconds(20));
  auto c = co_await std::move(accept);
  if (!c) co_return;
  auto serve = ServeH3(*c, [](const H3Message& req) {
    // A POST gets its own body back; other methods get a text made from the path, so "/x" is
    // answered with "hello /x".
    std::string path, method;
    for (const auto& h : req.headers) {
      if (h.name == ":path") path = h.value;
      if (h.name == ":method") method = h.value;
    }
    if (method == "POST") return H3Message{{{":status", "200"}}, req.body};
    const std::string text = "hello " + path;
    return H3Message{{{":status", "200"}}, std::vector<uint8_t>(text.begin(), text.end())};
  });
  (void)co_await std::move(serve);
}

TEST_F(QuicGoPeerTest, TheirHTTP3ClientAgainstOurServer) {
  Worker w;
  TestCert cert;
  auto cfg = ServerConfig(cert);
  ASSERT_TRUE(cfg);
  auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto ln = t->Listen(cfg).value();
  // Spawned before the client starts, so its 20-second accept limit also covers the peer's start.
  asio::co_spawn(w.ex(), ServeOne(ln), asio::detached);
  testutil::PeerProcess client(
      {QuicGoPeer(), "h3client", "https://127.0.0.1:" + std::to_string(ln->Addr().AddrPort().Port()) + "/"},
      cert.dir / "quicgo.log");
  const auto status = client.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << client.Log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << client.Log();
  (void)ln->Close();
  (void)t->Close();
  usleep(100000);
}

}  // namespace
}  // namespace tarvok::common::quic
