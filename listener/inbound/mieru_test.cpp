/*
 * Exercises the mieru inbound from option checks down to bound sockets. The config tests compare
 * exact error texts and the bindings built from a port list. The accept-task tests replace the
 * server with a scripted one and the handler with a counter; since that task runs apart from the
 * test thread, both sides meet in atomic counters that the tests poll with WaitFor. The last test
 * uses the real server and proves that it listens by failing to bind the same port a second time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/tcp.h"
#include "lib/runtime/test_util.h"
#include "lib/yaml/yaml.h"
#include "listener/inbound/mieru.h"
#include "listener/inbound/parser.h"

namespace tarvok::listener::inbound {
namespace {

namespace asio = boost::asio;

// Sets only the fields these tests vary. An empty listen text stands for an entry without a listen
// address.
MieruOption Option(std::string transport, std::map<std::string, std::string> users,
                   std::string port, std::string listen = "") {
  MieruOption o;
  o.Transport = std::move(transport);
  o.Users = std::move(users);
  o.Port = std::move(port);
  o.Listen = std::move(listen);
  return o;
}

TEST(MieruConfig, ValidationAndBindings) {
  struct Case {
    MieruOption option;
    std::string error;
  };
  const std::map<std::string, std::string> one{{"a", "p"}};
  // Each case breaks one thing and keeps the rest valid, so the message shows which check fired.
  // The first one stays first, because the parser check below compares with cases[0].
  const Case cases[] = {
      {Option("tcp", one, "1"),
       "failed to build mieru server config: failed to validate mieru option: transport must be "
       "TCP or UDP"},
      {Option("TCP", {}, "1"),
       "failed to build mieru server config: failed to validate mieru option: users is empty"},
      {Option("UDP", {{"", "p"}}, "1"),
       "failed to build mieru server config: failed to validate mieru option: username is empty"},
      {Option("UDP", {{"a", ""}}, "1"),
       "failed to build mieru server config: failed to validate mieru option: password is empty"},
      {Option("TCP", one, ""), "failed to build mieru server config: port is not set"},
      {Option("TCP", one, "1", "localhost"), "ParseAddr(\"localhost\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    auto l = NewMieru(c.option);
    ASSERT_FALSE(l) << c.error;
    EXPECT_EQ(l.error().Message(), c.error);
  }
  // Parsed from an entry, the same errors come through the parser.
  auto doc = lib::yaml::Parse("{type: mieru, transport: tcp, port: 1, users: {a: b}}");
  ASSERT_TRUE(doc);
  // The port is the number 1 here while the option holds text; weak typing converts it, so the
  // entry gets as far as the transport check and fails there.
  auto parsed = ParseListener(doc->as_object());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), cases[0].error);

  // Users are written b before a on purpose: the option keeps them in a std::map, so the built
  // list is expected in name order, a then b.
  MieruOption ok = Option("UDP", {{"b", "2"}, {"a", "1"}}, "8000,8010-8020", "127.0.0.1");
  auto base = Base::New(ok);
  ASSERT_TRUE(base);
  auto config = BuildMieruServerConfig(ok, *base);
  ASSERT_TRUE(config) << config.error().Message();
  // Each part of the port text becomes one binding. The single port 8000 fills the number and
  // leaves the range empty; 8010-8020 stays text beside port number 0.
  EXPECT_EQ(config->PortBindings,
            (std::vector<MieruPortBinding>{{8000, "", MieruProtocol::kUDP},
                                           {0, "8010-8020", MieruProtocol::kUDP}}));
  EXPECT_EQ(config->Users, (std::vector<MieruUser>{{"a", "1"}, {"b", "2"}}));
  ASSERT_NE(config->StreamListenerFactory, nullptr);
  // One factory object is expected to serve both streams and packets, so the two pointers must be
  // equal.
  EXPECT_EQ(config->StreamListenerFactory, config->PacketListenerFactory);
}

// The configured listen address holds whatever host the mieru server asks
// for: "listen: 127.0.0.1" never opens the port on every interface.
TEST(MieruConfig, SocketsBindTheInboundsAddress) {
  MieruListenerFactory v4(lib::netip::MustParseAddr("127.0.0.1"));
  // Only the port is taken from the requested address; an empty host and a wildcard host give the
  // same result.
  EXPECT_EQ(v4.BindAddress(":8000").value_or("?"), "127.0.0.1:8000");
  EXPECT_EQ(v4.BindAddress("0.0.0.0:8000").value_or("?"), "127.0.0.1:8000");
  EXPECT_EQ(MieruListenerFactory(lib::netip::MustParseAddr("::1")).BindAddress("[::]:9").value_or("?"),
            "[::1]:9");
  // Without a colon there is no port to split off, so the call fails instead of guessing.
  EXPECT_FALSE(v4.BindAddress("8000"));

  auto ex = lib::runtime::testing::SharedRuntime().Next();
  auto stream = v4.Listen(ex, "tcp", "0.0.0.0:0");
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ((*stream)->Addr().String().substr(0, 10), "127.0.0.1:") << (*stream)->Addr().String();
  EXPECT_TRUE((*stream)->Close());
  auto packet = v4.ListenPacket(ex, "udp", ":0");
  ASSERT_TRUE(packet) << packet.error().Message();
  EXPECT_EQ((*packet)->LocalAddr().String().substr(0, 10), "127.0.0.1:");
  EXPECT_TRUE((*packet)->Close());
}

// A mieru server whose accepts are scripted: `accepts` requests, then
// failures (a lasting fault such as running out of descriptors) until
// Stop.
class FakeMieruServer : public MieruServer {
 public:
  Status Store(MieruServerConfig config) override {
    // Kept so that a test can inspect the configuration the inbound built.
    stored_ = std::move(config);
    return {};
  }
  Status Start() override {
    // Counted before the failure check, so a failed start is included in starts.
    ++starts;
    if (fail_start) return Fail("boom");
    running_ = true;
    return {};
  }
  Status Stop() override {
    ++stops;
    running_ = false;
    return {};
  }
  bool IsRunning() const override { return running_; }
  asio::awaitable<Result<std::pair<std::shared_ptr<common::net::Conn>, MieruRequest>>> Accept()
      override {
    ++accept_calls;
    // fetch_sub returns the value before the decrement: with accepts at 2, two calls see 2 and 1
    // and succeed, the third sees 0 and fails. Later failures push the count below zero.
    if (accepts.fetch_sub(1) > 0) {
      auto ex = co_await asio::this_coro::executor;
      // The handler gets one end of an in-memory pipe. The other end is closed at once, as no test
      // sends data over it.
      auto [a, b] = common::net::deadline::Pipe(ex);
      (void)b->Close();
      MieruRequest r;
      r.Command = 1;
      r.FQDN = "a.test";
      r.Port = 80;
      co_return std::pair{a, r};
    }
    // Fails without waiting, so the pace of repeated calls is set by the accept task alone.
    co_return Fail("too many open files");
  }

  std::atomic<int> accepts{0};
  std::atomic<int> accept_calls{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  bool fail_start = false;
  MieruServerConfig stored_;

 private:
  std::atomic<bool> running_{false};
};

std::atomic<int> handled{0};
asio::awaitable<void> CountingHandler(std::shared_ptr<common::net::Conn> conn,
                                      std::shared_ptr<constant::Tunnel>, MieruRequest request,
                                      adapter::inbound::Additions additions) {
  // Counts a connection only if the request arrived intact and three additions came with it; a
  // lost field shows up as a count that never reaches its target.
  if (request.FQDN == "a.test" && additions.size() == 3) ++handled;
  (void)conn->Close();
  co_return;
}

// Polls every 10 ms for up to 1000 rounds, about 10 seconds with a quick predicate. The last call
// of pred decides the result, so a condition met during the final sleep still counts.
template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

TEST(MieruInbound, AcceptTaskBacksOffAndEndsAfterClose) {
  auto server = std::make_shared<FakeMieruServer>();
  server->accepts = 2;
  auto l = NewMieruWith(Option("TCP", {{"a", "p"}}, "1", "127.0.0.1"), server, &CountingHandler);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(server->stored_.PortBindings.size(), 1u);
  EXPECT_EQ((*l)->Address(), "127.0.0.1:1");
  // handled is shared by the whole test program, so it is set to zero before the task can start.
  handled = 0;
  ASSERT_TRUE((*l)->Listen(nullptr));
  EXPECT_TRUE(WaitFor([&] { return handled.load() == 2; })) << handled.load();
  // Failing accepts pause 5, 10, 20, ... ms: well under 20 calls in 300 ms,
  // where retrying at once would make many thousands.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // With those pauses failures fall at about 0, 5, 15, 35, 75 and 155 ms, the next near 315 ms.
  // Together with the two successes that makes around 8 calls, well inside the limits below.
  int calls = server->accept_calls.load();
  EXPECT_LT(calls, 2 + 20) << calls;
  EXPECT_GE(calls, 3);
  EXPECT_TRUE((*l)->Close());
  EXPECT_EQ(server->stops.load(), 1);
  // The task ends on its next accept failure (at most a second away).
  ASSERT_TRUE(WaitFor([&] {
    // The sample window of 1.2 s is longer than the longest pause of one second, so an unchanged
    // count means the task has ended and is not merely sleeping.
    int before = server->accept_calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return server->accept_calls.load() == before;
  }));
  // Listening again starts the same server again.
  server->accepts = 1;
  ASSERT_TRUE((*l)->Listen(nullptr));
  EXPECT_EQ(server->starts.load(), 2);
  EXPECT_TRUE(WaitFor([&] { return handled.load() == 3; }));
  EXPECT_TRUE((*l)->Close());
}

TEST(MieruInbound, FailedStartIsWrappedAndClosedAfter) {
  auto server = std::make_shared<FakeMieruServer>();
  // Set before Listen, which is where the inbound calls Start.
  server->fail_start = true;
  auto l = NewMieruWith(Option("UDP", {{"a", "p"}}, "1"), server, &CountingHandler);
  ASSERT_TRUE(l);
  auto st = (*l)->Listen(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start mieru server: boom");
  // What the failed start may have opened is stopped by the manager's Close.
  EXPECT_TRUE((*l)->Close());
  EXPECT_EQ(server->stops.load(), 1);
  // A repeated Close succeeds without another Stop, so stops remains at 1.
  EXPECT_TRUE((*l)->Close());
  EXPECT_EQ(server->stops.load(), 1) << "nothing left to stop";
}

// The kind over the real server: it listens on the inbound's address and
// port, a TCP listener or a UDP socket as the transport asks.
TEST(MieruInbound, RealServerListensOnEitherUnderlay) {
  uint16_t port = 0;
  {
    // Binds port 0 to learn a free port number, then releases it so that the server can take it.
    auto ex = lib::runtime::Runtime::Default().Next();
    auto probe = common::net::ListenTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", 0));
    ASSERT_TRUE(probe);
    port = (*probe)->Addr().Port();
    (void)(*probe)->Close();
  }
  auto tcp = NewMieru(Option("TCP", {{"a", "p"}}, std::to_string(port), "127.0.0.1"));
  ASSERT_TRUE(tcp) << tcp.error().Message();
  ASSERT_TRUE((*tcp)->Listen(nullptr));
  auto again = common::net::ListenTCP(lib::runtime::Runtime::Default().Next(),
                                      common::net::Address::IP("tcp", "127.0.0.1", port));
  EXPECT_FALSE(again) << "the port is taken by the mieru server";
  EXPECT_TRUE((*tcp)->Close());

  // The same number can be used again because TCP and UDP ports are separate.
  auto udp = NewMieru(Option("UDP", {{"a", "p"}}, std::to_string(port), "127.0.0.1"));
  ASSERT_TRUE(udp);
  ASSERT_TRUE((*udp)->Listen(nullptr));
  auto taken = common::net::ListenUDP(lib::runtime::Runtime::Default().Next(),
                                      common::net::Address::IP("udp", "127.0.0.1", port));
  EXPECT_FALSE(taken) << "the UDP port is taken by the mieru server";
  EXPECT_TRUE((*udp)->Close());
  // Binding succeeds only if Close has released the socket by the time it returns.
  auto free_again = common::net::ListenUDP(lib::runtime::Runtime::Default().Next(),
                                           common::net::Address::IP("udp", "127.0.0.1", port));
  EXPECT_TRUE(free_again) << "closing the server frees its UDP port";
}

}  // namespace
}  // namespace tarvok::listener::inbound
