/*
 * Runs HTTP/3 requests between two transports on loopback UDP, each on its own worker, and checks
 * what comes back. The server side accepts connections and passes them to ServeH3 or ServeH3Async
 * with a small handler; the client side dials, builds an H3Client and compares the replies with
 * what the handler must have produced. The cases cover body sizes, a handler that waits for a
 * later request, a stream taken away from HTTP/3, and a handshake whose first flight arrives in
 * pieces. The listener has to exist before the dial, because the client takes the port from its
 * address.
 */
#include "common/quic/http3.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrapper.h"
#include "common/quic/stream.h"
#include "common/quic/testing.h"
#include "lib/quic/connection_testing.h"

namespace tarvok::common::quic {
namespace {

namespace asio = boost::asio;
using net::testing::Await;
using net::testing::Worker;

std::shared_ptr<q::Config> H3Config(bool server) {
  auto c = std::make_shared<q::Config>();
  // Dereferencing copies the TLS settings, so setting next_protos below changes this config alone.
  auto tls = std::make_shared<lib::tls::Config>(server ? *q::testing::ServerTLS() : *q::testing::ClientTLS());
  tls->next_protos = {"h3"};
  c->tls = tls;
  return c;
}

// Echoes the request body with the path in a header.
H3Message Echo(const H3Message& req) {
  // Stays empty when the request has no :path, and the last one wins if there are several.
  std::string path;
  for (const auto& h : req.headers) {
    if (h.name == ":path") path = h.value;
  }
  return H3Message{{{":status", "200"}, {"x-path", path}}, req.body};
}

// ServeH3 returns only when its connection ends, so it is spawned rather than awaited; awaiting it
// would keep the next connection from being accepted.
asio::awaitable<void> ServeAll(std::shared_ptr<Listener> ln) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    asio::co_spawn((*c)->Executor(), ServeH3(*c, Echo), asio::detached);
  }
}

// Sends the requests one after another and returns how many bodies came back intact, or -1 if no
// client could be made. A failed trip is recorded and skipped, so the remaining sizes still run.
asio::awaitable<int> Requests(std::shared_ptr<Connection> c) {
  auto make = H3Client::Make(c);
  auto client = co_await std::move(make);
  if (!client) co_return -1;
  int ok = 0;
  // Size 0 takes the path where the headers alone end the stream. The pump reads at most 16384
  // bytes at a time, so 70000 needs at least five reads and 1 << 20 at least 64, which tests that
  // the body is put together in order.
  const size_t sizes[] = {0, 1, 1200, 70000, 1 << 20};
  for (size_t size : sizes) {
    std::vector<uint8_t> body(size);
    // 13 is odd, so the pattern repeats only every 256 bytes (i = 20 gives 260, stored as 4). A
    // chunk that is dropped or misplaced changes the body unless it is off by a multiple of 256.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 13);
    const std::string path = "/echo/" + std::to_string(size);
    H3Message req{{{":method", "POST"}, {":scheme", "https"}, {":authority", "quic.test"}, {":path", path}}, body};
    auto trip = (*client)->RoundTrip(req, net::DeadlineClock::now() + std::chrono::seconds(20));
    auto resp = co_await std::move(trip);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().Message());
    if (!resp) continue;
    const lib::http3::Headers want = {{":status", "200"}, {"x-path", path}};
    EXPECT_EQ(resp->headers, want);
    ok += resp->body == body;
  }
  co_return ok;
}

TEST(H3OverDriver, RequestsAndBodiesRoundTrip) {
  Worker sw, cw;
  auto server = Transport::Make(net::ListenUDP(sw.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto ln = server->Listen(H3Config(true)).value();
  asio::co_spawn(server->Executor(), ServeAll(ln), asio::detached);
  auto client = Transport::Make(net::ListenUDP(cw.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto c = Await(cw.ex(), client->Dial(net::Address::IP("udp", ln->Addr().AddrPort()), H3Config(false)));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(Await(cw.ex(), Requests(*c)), 5);
  (*c)->Close(0x100, "");
  (void)ln->Close();
  testing::CloseBoth(*client, *server);
}

// "/first" is answered only after "/second": an answer that waits must not
// hold up the requests behind it.
struct Order {
  std::atomic<bool> second_answered{false};
};

asio::awaitable<H3Message> Ordered(std::shared_ptr<Order> order, H3Message req) {
  std::string path;
  for (const auto& h : req.headers) {
    if (h.name == ":path") path = h.value;
  }
  if (path == "/second") {
    // Set when the handler runs, before the reply is on its way. It is never reset, so a later
    // "/first" would not wait.
    order->second_answered = true;
    co_return H3Message{{{":status", "200"}}, {'2'}};
  }
  // The timer suspends this coroutine without holding the connection's strand, on which "/second"
  // has to be handled. A blocking sleep here would keep "/second" out until the loop gave up. The
  // limit is about 2 s (400 * 5 ms), well inside the client's 10 s deadline.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  for (int i = 0; i < 400 && !order->second_answered; ++i) {
    t.expires_after(std::chrono::milliseconds(5));
    auto tick = t.async_wait(asio::use_awaitable);
    co_await std::move(tick);
  }
  // Reached if requests are handled strictly in turn; the test then sees "504:0" instead of
  // "200:70000".
  if (!order->second_answered) co_return H3Message{{{":status", "504"}}, {}};
  co_return H3Message{{{":status", "200"}}, std::vector<uint8_t>(70000, '1')};
}

asio::awaitable<void> ServeAllOrdered(std::shared_ptr<Listener> ln, std::shared_ptr<Order> order) {
  auto accept = ln->Accept();
  auto c = co_await std::move(accept);
  if (!c) co_return;
  // The lambda is a plain function that passes order on as an argument, so each Ordered coroutine
  // owns its reference and does not depend on the closure.
  auto serve = ServeH3Async(*c, [order](H3Message req) { return Ordered(order, std::move(req)); });
  (void)co_await std::move(serve);
}

// Folds the outcome into one string, such as "200:1" for status 200 and a one-byte body, or the
// error's message. It relies on :status being the first header of the reply.
asio::awaitable<std::string> StatusAndSize(std::shared_ptr<H3Client> client, std::string path) {
  H3Message req{{{":method", "GET"}, {":scheme", "https"}, {":authority", "quic.test"}, {":path", path}}, {}};
  auto trip = client->RoundTrip(req, net::DeadlineClock::now() + std::chrono::seconds(10));
  auto resp = co_await std::move(trip);
  if (!resp) co_return resp.error().Message();
  co_return resp->headers.at(0).value + ":" + std::to_string(resp->body.size());
}

TEST(H3OverDriver, AnswersThatWaitLetOthersPass) {
  Worker sw, cw;
  auto server = Transport::Make(net::ListenUDP(sw.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto ln = server->Listen(H3Config(true)).value();
  asio::co_spawn(server->Executor(), ServeAllOrdered(ln, std::make_shared<Order>()), asio::detached);
  auto client = Transport::Make(net::ListenUDP(cw.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto c = Await(cw.ex(), client->Dial(net::Address::IP("udp", ln->Addr().AddrPort()), H3Config(false)));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto h3 = Await(cw.ex(), H3Client::Make(*c));
  ASSERT_TRUE(h3.has_value());
  // use_future starts "/first" in the background, leaving this thread free to send "/second" while
  // the first is unanswered.
  auto first = asio::co_spawn(cw.ex(), StatusAndSize(*h3, "/first"), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let /first go out first
  EXPECT_EQ(Await(cw.ex(), StatusAndSize(*h3, "/second")), "200:1");
  // Bounds the wait, since get() alone would block for as long as the answer stayed away.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), "200:70000");
  // The connection goes on serving after both exchanges were forgotten.
  EXPECT_EQ(Await(cw.ex(), StatusAndSize(*h3, "/second")), "200:1");
  (*c)->Close(0x100, "");
  (void)ln->Close();
  testing::CloseBoth(*client, *server);
}

// A stream whose first byte is 0x7e is taken away from HTTP/3 (it gets its
// bytes echoed with "!"); requests on the same connection still get their
// answers.
asio::awaitable<void> ServeClaiming(std::shared_ptr<Listener> ln) {
  auto accept = ln->Accept();
  auto c = co_await std::move(accept);
  if (!c) co_return;
  H3StreamClaim o;
  // One byte is enough to decide, so this returns true or false at once and never asks for more.
  o.claim = [](std::span<const uint8_t> first) -> std::optional<bool> { return first[0] == 0x7e; };
  o.on_claimed = [](std::shared_ptr<Stream> s, std::vector<std::byte> first) {
    // The state goes in as parameters, not captures: the closure is a temporary that dies with
    // this statement, while parameters live in the coroutine's frame. That also keeps first valid
    // while Write is using it.
    asio::co_spawn(s->Executor(), [](std::shared_ptr<Stream> s, std::vector<std::byte> first) -> asio::awaitable<void> {
      first.push_back(std::byte{'!'});
      auto write = s->Write(first);
      (void)co_await std::move(write);
      (void)s->CloseWrite();
    }(s, std::move(first)), asio::detached);
  };
  auto handler = [](H3Message req) -> asio::awaitable<H3Message> { co_return Echo(req); };
  auto serve = ServeH3Async(*c, handler, std::move(o));
  (void)co_await std::move(serve);
}

// Uses the claimed stream first and sends the request afterwards, so the answer shows that the
// pump still serves the connection after giving a stream away.
asio::awaitable<std::string> ClaimAndAsk(std::shared_ptr<Connection> c) {
  auto make = H3Client::Make(c);
  auto client = co_await std::move(make);
  if (!client) co_return "client: " + client.error().Message();
  auto open = c->OpenStream();
  auto s = co_await std::move(open);
  if (!s) co_return "open: " + s.error().Message();
  // Four bytes: 0x7e, then "own" (the escape stops at 'o', which is no hex digit). The new owner
  // echoes only what was read while claiming and reads no further, so the text has to stay within
  // those 8 bytes.
  const std::string hi = "\x7eown";
  auto write = (*s)->Write(std::as_bytes(std::span(hi)));
  (void)co_await std::move(write);
  std::vector<std::byte> buf(16);
  std::string got;
  for (;;) {
    auto read = (*s)->Read(buf);
    auto n = co_await std::move(read);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  H3Message req{{{":method", "GET"}, {":scheme", "https"}, {":authority", "quic.test"}, {":path", "/later"}}, {}};
  auto trip = (*client)->RoundTrip(req, net::DeadlineClock::now() + std::chrono::seconds(10));
  auto resp = co_await std::move(trip);
  if (!resp) co_return got + " | " + resp.error().Message();
  // Index 1 is x-path, which Echo puts after :status.
  co_return got + " | " + resp->headers[1].value;
}

TEST(H3OverDriver, ClaimedStreamsLeaveHTTP3) {
  Worker sw, cw;
  auto server = Transport::Make(net::ListenUDP(sw.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto ln = server->Listen(H3Config(true)).value();
  asio::co_spawn(server->Executor(), ServeClaiming(ln), asio::detached);
  auto client = Transport::Make(net::ListenUDP(cw.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto c = Await(cw.ex(), client->Dial(net::Address::IP("udp", ln->Addr().AddrPort()), H3Config(false)));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(Await(cw.ex(), ClaimAndAsk(*c)), "\x7eown! | /later");
  (*c)->Close(0x100, "");
  (void)ln->Close();
  (void)client->Close();
  (void)server->Close();
  // Polls for up to 2 s until both sides have dropped their connections, while both workers are
  // still running.
  for (int i = 0; i < 200 && (client->ConnectionCount() > 0 || server->ConnectionCount() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Holds the second datagram a client sends back for a while, as a network
// may delay it. It hides the kernel socket, so every datagram goes
// through WriteTo.
class SecondDatagramLate : public net::PacketConnWrapper {
 public:
  using PacketConnWrapper::PacketConnWrapper;
  net::Endpoint* Upstream() const override { return nullptr; }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    // Counts across the whole socket, so exactly one datagram is held. The coroutine keeps only a
    // view of b, so the caller's bytes must stay valid through the 300 ms.
    if (++sent_ == 2) {
      asio::steady_timer t(inner_->Executor(), std::chrono::milliseconds(300));
      auto wait = t.async_wait(asio::use_awaitable);
      co_await std::move(wait);
    }
    auto write = inner_->WriteTo(b, std::move(to));
    auto written = co_await std::move(write);
    co_return written;
  }

 private:
  int sent_ = 0;
};

// A ClientHello too big for one Initial (browsers' post-quantum key shares
// make it so) reaches the server in two halves. The listener hands the
// connection out on the first, before the client's transport parameters
// are known and any stream may be opened: the server's HTTP/3 must wait
// for them instead of failing to open its control streams, which left
// such connections without HTTP/3 and their requests unanswered.
TEST(H3OverDriver, ServesAClientHelloSplitAcrossInitials) {
  Worker sw, cw;
  auto server = Transport::Make(net::ListenUDP(sw.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto ln = server->Listen(H3Config(true)).value();
  asio::co_spawn(server->Executor(), ServeAll(ln), asio::detached);
  auto cfg = H3Config(false);
  auto tls = std::make_shared<lib::tls::Config>(*cfg->tls);
  // Six names of 250 bytes, each with a length byte, add 1506 bytes, more than one Initial can
  // carry here. 250 stays under the 255 that a length byte allows, and "h3" remains the only name
  // the server shares.
  for (char c : std::string("abcdef")) tls->next_protos.push_back(std::string(250, c));  // 1.5 kB of ALPN
  cfg->tls = tls;
  auto pc = std::make_shared<SecondDatagramLate>(net::ListenUDP(cw.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
  auto client = Transport::Make(pc);
  auto c = Await(cw.ex(), client->Dial(net::Address::IP("udp", ln->Addr().AddrPort()), cfg));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto h3 = Await(cw.ex(), H3Client::Make(*c));
  ASSERT_TRUE(h3.has_value());
  // An empty GET echoed back gives "200:0"; a server that had given up on its control streams
  // would leave an error message here instead.
  EXPECT_EQ(Await(cw.ex(), StatusAndSize(*h3, "/split")), "200:0");
  (*c)->Close(0x100, "");
  (void)ln->Close();
  testing::CloseBoth(*client, *server);
}

}  // namespace
}  // namespace tarvok::common::quic
