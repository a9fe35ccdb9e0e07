// The driver against the example programs of an independent QUIC library
// on 127.0.0.1: our client through a Transport against gtlsserver, and
// gtlsclient against our Listener, each with the smallest HTTP/3 request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/quic/http3.h"
#include "common/quic/peer_testing.h"
#include "common/quic/stream.h"
#include "common/quic/transport.h"

namespace tarvok::common::quic {
namespace {

namespace asio = boost::asio;
using net::testing::Await;
using net::testing::Worker;
using q::testing::Child;
using q::testing::Have;
using q::testing::TestCert;
using testing::ClientConfig;
using testing::ServerConfig;
using testing::TheirServer;
using testing::WaitBound;

// A GET on a fresh stream; returns the whole answer.
asio::awaitable<std::string> Get(std::shared_ptr<Connection> c) {
  auto open = c->OpenStream();
  auto s = co_await std::move(open);
  // A stream that cannot be opened gives an empty answer, which Requests counts as unanswered.
  if (!s) co_return std::string();
  const q::Bytes req = q::testing::GetRequest();
  auto write = (*s)->Write(std::as_bytes(std::span(req)));
  auto written = co_await std::move(write);
  EXPECT_TRUE(written.has_value());
  (void)(*s)->CloseWrite();
  // ReadAll runs until the peer ends its side, so a complete answer ends in EOF. Another error
  // fails the test, though the bytes read so far are still returned.
  auto all = net::testing::ReadAll(*s);
  auto got = co_await std::move(all);
  EXPECT_TRUE(Is(got.err, lib::runtime::ErrEOF())) << got.err.Message();
  co_return got.data;
}

// Returns how many of three requests were answered. It returns 0 at once if the control stream
// cannot be opened.
asio::awaitable<int> Requests(std::shared_ptr<Connection> c) {
  // The control stream with empty SETTINGS.
  auto open = c->OpenStream(false);
  auto control = co_await std::move(open);
  // The control stream is held until the coroutine returns and its write side is not closed here:
  // HTTP/3 treats the closing of a control stream as a connection error.
  if (!control) co_return 0;
  const uint8_t settings[] = {0x00, 0x04, 0x00};
  auto write = (*control)->Write(std::as_bytes(std::span(settings)));
  (void)co_await std::move(write);
  int answered = 0;
  // Each Get ends before the next one starts, so the requests use one stream after another; on a
  // fresh connection these are the client's bidirectional stream IDs 0, 4 and 8.
  for (int i = 0; i < 3; ++i) {
    auto get = Get(c);
    auto reply = co_await std::move(get);
    // The empty check comes first because reply[0] needs at least one byte. The condition adds 1
    // or 0.
    answered += !reply.empty() && reply[0] == 0x01;  // a HEADERS frame first
  }
  co_return answered;
}

TEST(TransportPeer, OurClientThroughTheDriverAgainstTheirServer) {
  if (!Have("/usr/sbin/gtlsserver")) GTEST_SKIP() << "ngtcp2-server is not installed";
  // The worker is declared first and so destroyed last, after the transport and connection that
  // use its executor.
  Worker w;
  TheirServer server;
  const uint16_t port = server.port;
  auto cfg = ClientConfig();
  // Port 0 lets the kernel choose a free port for the client socket.
  auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto c = Await(w.ex(), t->Dial(net::Address::IP("udp", "127.0.0.1", port), cfg));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Dial returns only after the handshake, so the protocol is already settled here.
  EXPECT_EQ((*c)->NegotiatedProtocol(), "h3");
  EXPECT_EQ(Await(w.ex(), Requests(*c)), 3);
  (*c)->Close(0x100, "done");  // H3_NO_ERROR
  (void)t->Close();
  // Connection::Close does not wait, so this pause gives the worker 100 ms to carry out the close
  // before the locals are destroyed.
  usleep(100000);
}

// Plays the server for one request: true means a request starting with a HEADERS frame came in and
// the reply was written. Only a bidirectional stream is accepted, so the client's unidirectional
// streams stay unread.
asio::awaitable<bool> Answer(std::shared_ptr<Listener> ln) {
  auto accept = ln->Accept(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto c = co_await std::move(accept);
  if (!c) co_return false;
  // Each wait has its own limit of 10 seconds, counted from when it starts and not from the start
  // of the coroutine.
  auto accept_stream = (*c)->AcceptStream(true, net::DeadlineClock::now() + std::chrono::seconds(10));
  auto s = co_await std::move(accept_stream);
  if (!s) co_return false;
  auto all = net::testing::ReadAll(*s);
  auto request = co_await std::move(all);
  // EOF shows that the client finished its request; the reply is written only after the whole
  // request was read.
  EXPECT_TRUE(Is(request.err, lib::runtime::ErrEOF())) << request.err.Message();
  if (request.data.empty() || request.data[0] != 0x01) co_return false;
  // :status 200 from the static table, then the end of the stream.
  const uint8_t reply[] = {0x01, 0x03, 0x00, 0x00, 0xd9};
  auto write = (*s)->Write(std::as_bytes(std::span(reply)));
  auto written = co_await std::move(write);
  (void)(*s)->CloseWrite();
  co_return written.has_value();
}

TEST(TransportPeer, TheirClientAgainstOurListener) {
  if (!Have("/usr/bin/gtlsclient")) GTEST_SKIP() << "ngtcp2-client is not installed";
  Worker w;
  TestCert cert;
  auto cfg = ServerConfig(cert);
  ASSERT_TRUE(cfg);
  auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto ln = t->Listen(cfg).value();
  // use_future hands the coroutine's result to the test thread, which is outside the worker's
  // executor.
  auto answered = asio::co_spawn(w.ex(), Answer(ln), asio::use_future);
  // The client is told to exit once its streams are closed, so its exit depends on Answer ending
  // the reply stream.
  Child client({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "127.0.0.1",
                std::to_string(ln->Addr().AddrPort().Port()), "https://127.0.0.1/"},
               cert.dir / "client.log");
  // get() would block without a limit, so the bounded wait must succeed first.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(client.Wait(10000), 0);
  (void)ln->Close();
  (void)t->Close();
  usleep(100000);
}

// Returns the response's :status value, or a text saying what failed, so that the caller's
// assertion can print the reason.
asio::awaitable<std::string> H3Get(std::shared_ptr<Connection> c) {
  auto make = H3Client::Make(c);
  auto client = co_await std::move(make);
  if (!client) co_return "no client: " + client.error().Message();
  H3Message req{{{":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", "/"}}, {}};
  auto trip = (*client)->RoundTrip(req, net::DeadlineClock::now() + std::chrono::seconds(10));
  auto resp = co_await std::move(trip);
  if (!resp) co_return "failed: " + resp.error().Message();
  // The first :status header decides; a response without one yields the text "no status".
  for (const auto& h : resp->headers) {
    if (h.name == ":status") co_return h.value;
  }
  co_return "no status";
}

TEST(TransportPeer, OurHTTP3ClientAgainstTheirServer) {
  if (!Have("/usr/sbin/gtlsserver")) GTEST_SKIP() << "ngtcp2-server is not installed";
  Worker w;
  TheirServer server;
  const uint16_t port = server.port;
  auto cfg = ClientConfig();
  auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto c = Await(w.ex(), t->Dial(net::Address::IP("udp", "127.0.0.1", port), cfg));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The check below tells a status from an error text by shape: "404" passes with three characters
  // and a leading 4, while "no status" fails on its length of nine.
  const std::string status = Await(w.ex(), H3Get(*c));
  // Any real answer: the example server has no document root configured.
  EXPECT_TRUE(status.size() == 3 && status[0] >= '2' && status[0] <= '5') << status;
  (*c)->Close(0x100, "");
  (void)t->Close();
  usleep(100000);
}

// Serves a single connection and then ends. A failed accept is not reported here; the test sees it
// through the client's exit code.
asio::awaitable<void> ServeFirst(std::shared_ptr<Listener> ln) {
  auto accept = ln->Accept(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto c = co_await std::move(accept);
  if (!c) co_return;
  // The handler ignores the request, so every request gets the same answer.
  auto serve = ServeH3(*c, [](const H3Message&) {
    return H3Message{{{":status", "200"}, {"content-type", "text/plain"}}, {'h', 'i', '\n'}};
  });
  (void)co_await std::move(serve);
}

TEST(TransportPeer, TheirHTTP3ClientAgainstOurServer) {
  if (!Have("/usr/bin/gtlsclient")) GTEST_SKIP() << "ngtcp2-client is not installed";
  // The request waits until the client has moved, rebound or updated its
  // keys, so the answer travels after the change.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--change-local-addr=100ms", "--delay-stream=400ms"},
      {"--change-local-addr=100ms", "--nat-rebinding", "--delay-stream=400ms"},
      {"--key-update=100ms", "--delay-stream=400ms"},
  };
  // Each case builds its own worker, transport and listener, because ServeFirst accepts just one
  // connection.
  for (const auto& extra : cases) {
    // The second and third cases share their first option, so lists longer than two also show the
    // second one: "--change-local-addr=100ms --nat-rebinding" against "--change-local-addr=100ms"
    // alone.
    SCOPED_TRACE(extra.empty() ? "plain" : extra[0] + (extra.size() > 2 ? " " + extra[1] : ""));
    Worker w;
    TestCert cert;
    auto cfg = ServerConfig(cert);
    ASSERT_TRUE(cfg);
    auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
    auto ln = t->Listen(cfg).value();
    asio::co_spawn(w.ex(), ServeFirst(ln), asio::detached);
    std::vector<std::string> args = {"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close"};
    // The extra options go before the positional host, port and URI.
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"127.0.0.1", std::to_string(ln->Addr().AddrPort().Port()), "https://127.0.0.1/"});
    Child client(args, cert.dir / "client.log");
    EXPECT_EQ(client.Wait(15000), 0);
    (void)ln->Close();
    (void)t->Close();
    usleep(200000);
  }
}

// The second connection of a client that kept the first one's ticket
// resumes and has its early data taken, each way.
TEST(TransportPeer, OurClientResumesWithEarlyDataAgainstTheirServer) {
  if (!Have("/usr/sbin/gtlsserver")) GTEST_SKIP() << "ngtcp2-server is not installed";
  Worker w;
  TheirServer server;
  const uint16_t port = server.port;
  auto cfg = ClientConfig();
  // The TLS settings are changed on a copy, which replaces the one in cfg before the first dial.
  auto tls = std::make_shared<lib::tls::Config>(*cfg->tls);
  // The cache must outlive the first connection. It hangs on cfg, which both rounds dial with; a
  // new cache in each round would leave the second without a ticket.
  tls->client_session_cache = lib::tls::NewLRUClientSessionCache();
  tls->early_data = true;
  cfg->tls = tls;
  auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first" : "resumed");
    auto c = Await(w.ex(), t->Dial(net::Address::IP("udp", "127.0.0.1", port), cfg));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    // An answer, by which time the ticket has come too.
    EXPECT_EQ(Await(w.ex(), Requests(*c)), 3);
    // The state is read through WithEngine because engine calls belong on the strand; the lambda
    // returns it by value, so the test thread works on its own copy.
    auto state = Await(w.ex(), (*c)->WithEngine([](q::Connection& e) { return e.TLSState(); }));
    // Round 0 starts with an empty cache, so both flags must be false; round 1 must have both
    // true.
    EXPECT_EQ(state.did_resume, round == 1);
    EXPECT_EQ(state.early_data_accepted, round == 1);
    (*c)->Close(0x100, "");
  }
  (void)t->Close();
  usleep(100000);
}

// Atomic because the serving coroutine counts on the worker while the test thread polls.
struct Resumption {
  std::atomic<int> connections{0}, resumed{0}, early{0};
};

asio::awaitable<void> ServeAndRecord(std::shared_ptr<Listener> ln, std::shared_ptr<Resumption> seen) {
  // Accept has no deadline here, so the loop goes on taking connections until Accept fails.
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    // Serving is spawned separately, on the connection's strand, so requests can be handled while
    // this coroutine waits for the handshake and then accepts the next client.
    asio::co_spawn((*c)->Executor(), ServeH3(*c, [](const H3Message&) {
      return H3Message{{{":status", "200"}}, {'h', 'i', '\n'}};
    }), asio::detached);
    auto handshake = (*c)->Handshake(net::DeadlineClock::now() + std::chrono::seconds(10));
    // A connection whose handshake fails is left out of all three counts, and the loop goes on to
    // the next one.
    if (auto hs = co_await std::move(handshake); !hs) continue;
    auto read = (*c)->WithEngine([](q::Connection& e) { return e.TLSState(); });
    auto state = co_await std::move(read);
    ++seen->connections;
    // The flags are bools, so each adds 1 or 0.
    seen->resumed += state.did_resume;
    seen->early += state.early_data_accepted;
  }
}

TEST(TransportPeer, TheirClientResumesWithEarlyDataAgainstOurServer) {
  if (!Have("/usr/bin/gtlsclient")) GTEST_SKIP() << "ngtcp2-client is not installed";
  Worker w;
  TestCert cert;
  auto cfg = ServerConfig(cert);
  ASSERT_TRUE(cfg);
  auto tls = std::make_shared<lib::tls::Config>(*cfg->tls);
  tls->early_data = true;
  cfg->tls = tls;
  auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto ln = t->Listen(cfg).value();
  auto seen = std::make_shared<Resumption>();
  asio::co_spawn(w.ex(), ServeAndRecord(ln, seen), asio::detached);
  // Both runs get the same two files, so the second can use the session and transport parameters
  // kept by the first. Early data needs both, since it is sent before the server's new parameters
  // arrive.
  const std::string session = (cert.dir / "session").string(), params = (cert.dir / "params").string();
  for (int round = 0; round < 2; ++round) {
    Child client({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "--session-file=" + session,
                  "--tp-file=" + params, "127.0.0.1", std::to_string(ln->Addr().AddrPort().Port()),
                  "https://127.0.0.1/"},
                 cert.dir / "client.log");
    // The first client must have exited before the second starts, as the second depends on the
    // files it leaves.
    EXPECT_EQ(client.Wait(15000), 0) << "round " << round;
  }
  // A client can exit before the server coroutine has counted it, so this polls up to 100 times at
  // 10 ms, about one second in all.
  for (int i = 0; i < 100 && seen->connections < 2; ++i) usleep(10000);
  EXPECT_EQ(seen->connections.load(), 2);
  // Of the two connections only the second has a session to resume, so the expected counts are 2,
  // 1 and 1.
  EXPECT_EQ(seen->resumed.load(), 1);
  EXPECT_EQ(seen->early.load(), 1);
  (void)ln->Close();
  (void)t->Close();
  usleep(100000);
}

}  // namespace
}  // namespace tarvok::common::quic
