// Our mieru client over the UDP underlay against our server and its
// handler, through a relay that loses, delays and reorders datagrams
// (seeded): streams written on fragment boundaries and UDP packets arrive
// whole at every multiplexing level and in both handshake modes; a wrong
// password gets nothing through.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "lib/mieru/udp.h"
#include "lib/runtime/context.h"
#include "lib/runtime/future.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/mieru/mieru.h"
#include "listener/mieru/testing.h"
#include "listener/mieru/udp_testing.h"

namespace tarvok::listener::mieru {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace tm = transport::mieru;
using fixture::Datagram;
using fixture::Loopback;
using fixture::NewUdpClient;
using fixture::Stream;
using net::testing::Await;
using net::testing::Worker;

// Forwards between one client and the server, dropping `loss` of the
// datagrams each way and holding back `late` of them by 5 to 30 ms. Its task
// holds the relay's state: a datagram can still be in hand when the relay
// goes away.
class LossyRelay {
 public:
  // Binds port 0 on loopback, so the system picks a free port and clients learn it from Port().
  // The relay forwards from the moment it is constructed, because Run is spawned here.
  LossyRelay(asio::any_io_executor ex, uint16_t server, uint32_t seed, double loss, double late)
      : state_(std::make_shared<State>(*net::ListenUDP(ex, Loopback(0)), Loopback(server), seed, loss, late)) {
    lib::runtime::Spawn(ex, Run(state_));
  }
  // Run returns only when a read fails, so closing the socket is what ends it. A delayed datagram
  // may still try to write afterwards; its result is ignored.
  ~LossyRelay() { (void)state_->socket->Close(); }
  uint16_t Port() const { return state_->socket->LocalAddr().Port(); }
  uint64_t Dropped() const { return state_->dropped; }

 private:
  struct State {
    State(std::shared_ptr<net::PacketConn> socket, net::Address server, uint32_t seed, double loss, double late)
        : socket(std::move(socket)), server(server), rng(seed), loss(loss), late(late) {}
    std::shared_ptr<net::PacketConn> socket;
    // The client stays invalid until the first datagram that does not come from the server fills
    // it in.
    net::Address server, client;
    // Only Run draws from this generator, so it needs no lock. A seed fixes the sequence of draws,
    // but which datagram meets which draw still depends on arrival order.
    std::mt19937 rng;
    double loss, late;
    // Atomic because the test body reads it through Dropped() while Run may be counting on the
    // executor.
    std::atomic<uint64_t> dropped{0};
  };
  // Takes the socket and the bytes by value: the coroutine's frame then owns both through the
  // pause, whatever Run or the relay does meanwhile.
  static asio::awaitable<void> Later(std::shared_ptr<net::PacketConn> s, std::vector<std::byte> d,
                                     net::Address to, int ms) {
    auto pause = lib::runtime::Sleep(std::chrono::milliseconds(ms));
    (void)co_await std::move(pause);
    auto writing = s->WriteTo(d, to);
    (void)co_await std::move(writing);
  }
  // Handles one datagram per turn: find its direction, then drop it, hand it to Later, or forward
  // it at once.
  static asio::awaitable<void> Run(std::shared_ptr<State> st) {
    auto s = st->socket;
    auto ex = co_await asio::this_coro::executor;
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto reading = s->ReadFrom(buf);
      auto got = co_await std::move(reading);
      if (!got) co_return;
      // The source port alone tells the direction, which is enough while everything runs on
      // loopback.
      const bool from_server = got->from.Port() == st->server.Port();
      // The latest sender that is not the server becomes the return address, so the relay serves
      // one client socket at a time.
      if (!from_server) st->client = got->from;
      if (!st->client.Valid()) continue;
      const net::Address to = from_server ? st->client : st->server;
      std::uniform_real_distribution<double> u(0, 1);
      // The draw lies in [0, 1), so a loss of 0.0 drops nothing.
      if (u(st->rng) < st->loss) {
        ++st->dropped;
        continue;
      }
      // Copied out because the next read reuses buf while a delayed datagram is still waiting to
      // be sent.
      std::vector<std::byte> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
      // Only datagrams that survived the first draw get here: with loss 0.2 and late 0.1, about 8
      // in 100 are delayed.
      if (u(st->rng) < st->late) {
        // The remainder is 0 to 25, which gives 5 to 30 ms. Spawning instead of awaiting lets
        // later datagrams overtake this one, and that is where the reordering comes from.
        lib::runtime::Spawn(ex, Later(s, std::move(d), to, 5 + static_cast<int>(st->rng() % 26)));
        continue;
      }
      auto writing = s->WriteTo(d, to);
      (void)co_await std::move(writing);
    }
  }

  std::shared_ptr<State> state_;
};

struct Running {
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::shared_ptr<testing::DirectTunnel> tunnel = std::make_shared<testing::DirectTunnel>();
  uint16_t port = 0;
};

// Order matters: the config with its socket factory is stored first, Start runs next, and only
// then is the port read and the accept side spawned.
Running StartServer(asio::any_io_executor ex) {
  Running r;
  // The socket binds a free port itself (a probed one may be taken again
  // before the server binds it); the test learns it from the factory.
  auto bound = std::make_shared<uint16_t>(0);
  ServerConfig c;
  c.Bindings.push_back({1, "", true});
  c.Users.push_back({"alice", "secret"});
  // Ignores the address it is asked for and binds port 0. The port cell is captured as a shared
  // pointer because the factory moves into the server's config and outlives this function.
  c.ListenPacket = [bound](asio::any_io_executor ex, std::string_view, std::string_view)
      -> Result<std::shared_ptr<net::PacketConn>> {
    auto pc = net::ListenUDP(ex, Loopback(0));
    if (pc) *bound = (*pc)->LocalAddr().Port();
    return pc;
  };
  EXPECT_TRUE(r.server->Store(std::move(c)));
  auto started = r.server->Start();
  EXPECT_TRUE(started) << started.error().Message();
  // Relies on Start having called the factory before returning; otherwise this would still be 0.
  r.port = *bound;
  lib::runtime::Spawn(ex, fixture::Serve(r.server, r.tunnel));
  return r;
}

// Runs n streams of 50000 bytes at once over one client. Returns "ok", or the first failure in
// starting order, which need not be the first in time.
asio::awaitable<std::string> Streams(std::shared_ptr<tm::Client> c, uint16_t echo, int n) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<lib::runtime::Future<std::string>> fs;
  // All are started before the first is awaited; awaiting each in turn would run them one after
  // another.
  for (int i = 0; i < n; ++i) fs.push_back(lib::runtime::SpawnFuture(ex, Stream(c, echo, {50000})));
  for (auto& f : fs) {
    auto getting = f.Get();
    auto got = co_await std::move(getting);
    // Two kinds of failure: the future itself ended in an error, or the stream finished and
    // returned a text other than "ok".
    if (!got) co_return got.error().Message();
    if (*got != "ok") co_return *got;
  }
  co_return "ok";
}

constexpr size_t kFrag = lib::mieru::kUdpFragment;

TEST(MieruUdpUnderlay, StreamsAndPacketsThroughALossyRelay) {
  Worker w;
  auto running = StartServer(w.ex());
  // The UDP echo answers with a "u:" prefix, so "ping" must come back as "u:ping" and the reply
  // cannot be mistaken for the datagram that was sent.
  testing::Echo tcp(SOCK_STREAM), udp(SOCK_DGRAM, "u:");
  struct Case {
    tm::Multiplexing level;
    tm::HandshakeMode mode;
    double loss, late;
  };
  const std::vector<Case> cases = {
      {tm::Multiplexing::kOff, tm::HandshakeMode::kStandard, 0.0, 0.0},
      {tm::Multiplexing::kLow, tm::HandshakeMode::kNoWait, 0.05, 0.1},
      {tm::Multiplexing::kMiddle, tm::HandshakeMode::kStandard, 0.1, 0.2},
      {tm::Multiplexing::kHigh, tm::HandshakeMode::kNoWait, 0.1, 0.2},
      {tm::Multiplexing::kDefault, tm::HandshakeMode::kDefault, 0.2, 0.1},
  };
  // Counts up per case, so the five relays get seeds 1 to 5 and different loss patterns.
  uint32_t seed = 1;
  for (const Case& c : cases) {
    // Each case gets a fresh relay and client, while the one server and its port carry over
    // between cases.
    LossyRelay relay(w.ex(), running.port, seed++, c.loss, c.late);
    auto client = NewUdpClient(w.ex(), relay.Port(), "secret", c.level, c.mode);
    const std::string name = std::to_string(static_cast<int>(c.level)) + "/" +
                             std::to_string(static_cast<int>(c.mode)) + " loss " +
                             std::to_string(c.loss);
    // Pieces on and around the fragment size, and one of many fragments.
    EXPECT_EQ(Await(w.ex(), Stream(client, tcp.port(), {1, kFrag - 1, kFrag, kFrag + 1, 2 * kFrag, 100000})),
              "ok") << name;
    // A second, tiny stream on the same client checks that it is still usable after the large one
    // ended.
    EXPECT_EQ(Await(w.ex(), Stream(client, tcp.port(), {3})), "ok") << name;
    EXPECT_EQ(Await(w.ex(), Datagram(client, udp.port(), "ping")), "u:ping") << name;
    // Shows that the loss really happened. The case at 0.05 is left out since it could pass by
    // chance without a drop, and the one at 0.0 cannot drop.
    if (c.loss >= 0.1) { EXPECT_GT(relay.Dropped(), 0u) << name; }
    EXPECT_TRUE(client->Stop());
  }
  EXPECT_TRUE(running.server->Stop());
}

TEST(MieruUdpUnderlay, ConcurrentSessionsShareOneSocket) {
  Worker w;
  auto running = StartServer(w.ex());
  testing::Echo tcp(SOCK_STREAM);
  LossyRelay relay(w.ex(), running.port, 11, 0.05, 0.1);
  auto client = NewUdpClient(w.ex(), relay.Port(), "secret", tm::Multiplexing::kHigh,
                          tm::HandshakeMode::kStandard);
  EXPECT_EQ(Await(w.ex(), Streams(client, tcp.port(), 8)), "ok");
  // Exactly one connection per stream: lost or repeated datagrams must neither swallow a session
  // nor open it twice.
  EXPECT_EQ(running.tunnel->Count(), 8u);
  EXPECT_TRUE(client->Stop());
  EXPECT_TRUE(running.server->Stop());
}

TEST(MieruUdpUnderlay, WrongPasswordGetsNothingThrough) {
  Worker w;
  auto running = StartServer(w.ex());
  testing::Echo tcp(SOCK_STREAM);
  // No loss and no delay, so the relay cannot be the reason the stream fails.
  LossyRelay relay(w.ex(), running.port, 5, 0.0, 0.0);
  auto client = NewUdpClient(w.ex(), relay.Port(), "wrong", tm::Multiplexing::kLow,
                          tm::HandshakeMode::kStandard);
  const std::string got = Await(w.ex(), Stream(client, tcp.port(), {10}));
  EXPECT_NE(got.find("no reply from server"), std::string::npos) << got;
  // Checks the server's side as well: nothing was handed to the tunnel, so the client's error is
  // not just a lost reply.
  EXPECT_EQ(running.tunnel->Count(), 0u);
  EXPECT_TRUE(client->Stop());
  EXPECT_TRUE(running.server->Stop());
}

}  // namespace
}  // namespace tarvok::listener::mieru
