/*
 * Checks which outbound a DNS dialer picks and how its connections are logged and counted. Proxy
 * and rule cases dial through recording outbounds installed in the tunnel's tables, while direct
 * and interface cases use real loopback sockets. Proxies, rules and mode are global state, so a
 * test installs what it needs and the fixture clears it afterwards. Coroutines run on runtime
 * executors while the test body waits in Drive, so what a recorder stores is atomic or guarded by
 * its mutex.
 */
#include "tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "constant/metadata.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "log/testing.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace tarvok::tunnel {
namespace {

namespace net = common::net;
using adapter::outbound::Base;
using adapter::outbound::BaseOption;
using constant::Metadata;
using lib::runtime::Context;
using lib::runtime::Fail;
using log::testing::LogCapture;

template <typename T>
T Drive(boost::asio::awaitable<T> aw) {
  return net::testing::Await(lib::runtime::Runtime::Default().Next(), std::move(aw));
}

// Drains whatever reaches the far end of a pipe.
boost::asio::awaitable<void> Drain(std::shared_ptr<net::Conn> c) {
  // c is held by value, so the spawned coroutine keeps the far end of the pipe alive. The loop
  // ends at the first failed read.
  std::array<std::byte, 512> buf;
  for (;;) {
    auto r = c->Read(buf);
    if (!co_await std::move(r)) co_return;
  }
}

// An outbound that records what it was asked for and hands out one end of
// a pipe whose other end swallows everything.
class RecordingOutbound final : public Base {
 public:
  // Opt is static because it runs before the Base subobject exists.
  RecordingOutbound(std::string name, bool udp) : Base(Opt(std::move(name), udp)) {}

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context, std::shared_ptr<Metadata> m) override {
    {
      // The lock's scope closes before the co_await below; a mutex held across a suspension could
      // be unlocked on another thread. The record is copied, so later changes to the shared one
      // don't alter what was seen.
      std::lock_guard lock(mu);
      last = *m;
    }
    dials++;
    auto ex = co_await boost::asio::this_coro::executor;
    auto [ours, theirs] = net::Pipe(ex);
    // Started before the connection is handed out, so a test's writes have a reader.
    lib::runtime::Spawn(ex, Drain(theirs));
    co_return adapter::outbound::NewConn(ours, *this);
  }

  std::atomic<int> dials{0};
  std::mutex mu;
  Metadata last;

 private:
  static BaseOption Opt(std::string name, bool udp) {
    BaseOption o;
    o.Name = std::move(name);
    o.Type = constant::AdapterType::kSocks5;
    o.UDP = udp;
    return o;
  }
};

class AllRule final : public constant::Rule {
 public:
  explicit AllRule(std::string target) : target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  // Matches whatever it is given, which makes the rule walk end at target_ without a look at the
  // address.
  constant::RuleMatch Match(Metadata&, const constant::RuleMatchHelper&) const override {
    return {true, target_};
  }
  std::string Payload() const override { return ""; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kMatch; }

 private:
  std::string target_;
};

// Replaces both tables, so Install({}) empties them. The table holds the adapter wrapped by
// NewProxy, while the test keeps its own pointer to the recorder inside and can read the counters.
void Install(std::map<std::string, std::shared_ptr<constant::ProxyAdapter>> adapters, RuleList rules = {}) {
  ProxyTable t;
  for (auto& [name, a] : adapters) t[name] = adapter::NewProxy(a);
  UpdateProxiesForTest(std::move(t), {});
  UpdateRulesForTest(std::move(rules), {}, {});
}

// Takes d by value: tests pass a temporary from NewDNSDialer, and the dialer must live until its
// member coroutine is done.
boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> Dial(std::shared_ptr<dns::DNSDialer> d,
                                                                std::string network, std::string address) {
  auto dial = d->DialContext({}, std::move(network), std::move(address));
  co_return co_await std::move(dial);
}

class DNSDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OnRunning();
    SetMode(TunnelMode::kRule);
  }
  // Without this the next test would find these proxies, rules and mode still in force.
  void TearDown() override {
    Install({});
    SetMode(TunnelMode::kRule);
  }
};

TEST_F(DNSDialerTest, RulesFollowTheTunnelMode) {
  struct Case {
    TunnelMode mode;
    std::string want;
  };
  // The rule names "target" in both rounds, so a dial that reaches "DIRECT" in the first can only
  // come from the mode.
  for (const Case& c : {Case{TunnelMode::kDirect, "DIRECT"}, Case{TunnelMode::kRule, "target"}}) {
    auto direct = std::make_shared<RecordingOutbound>("DIRECT", true);
    auto target = std::make_shared<RecordingOutbound>("target", true);
    Install({{"DIRECT", direct}, {"target", target}}, {std::make_shared<AllRule>("target")});
    SetMode(c.mode);
    auto conn = Drive(Dial(NewDNSDialer(nullptr, nullptr, "RULES"), "tcp", "192.0.2.53:53"));
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->Close();
    // Both recorders are installed in each round, so a wrong choice shows up as a dial on the
    // other one instead of a failed lookup.
    auto& chosen = c.want == "DIRECT" ? direct : target;
    auto& other = c.want == "DIRECT" ? target : direct;
    EXPECT_EQ(chosen->dials.load(), 1) << c.want;
    EXPECT_EQ(other->dials.load(), 0) << c.want;
    std::lock_guard lock(chosen->mu);
    EXPECT_EQ(chosen->last.Type, constant::Type::kINNER);
    EXPECT_EQ(chosen->last.RemoteAddress(), "192.0.2.53:53");
  }
}

TEST_F(DNSDialerTest, ProxiedConnectionIsListedButNotCounted) {
  auto proxy = std::make_shared<RecordingOutbound>("upstream-proxy", true);
  Install({{"upstream-proxy", proxy}});
  auto& manager = statistic::GlobalManager();
  // Taken before the dial and compared after the write, so traffic from earlier tests doesn't
  // matter.
  const auto totals = manager.Total(false);
  auto conn = Drive(Dial(NewDNSDialer(nullptr, nullptr, "upstream-proxy"), "tcp", "192.0.2.53:853"));
  ASSERT_TRUE(conn) << conn.error().Message();

  bool listed = false;
  // The snapshot may hold other connections, so the entry is found by its address. Port 853 is
  // used by no other test here, which keeps a leftover entry from matching.
  for (const auto& info : manager.Snapshot().Connections) {
    if (info->Metadata->RemoteAddress() == "192.0.2.53:853") {
      listed = true;
      EXPECT_EQ(info->Chain.Last(), "upstream-proxy");
      EXPECT_EQ(info->Metadata->Type, constant::Type::kINNER);
    }
  }
  EXPECT_TRUE(listed);
  // If the tracker fed the global totals, these 100 bytes would make them differ from the earlier
  // reading.
  std::vector<std::byte> query(100, std::byte{1});
  auto w = Drive((*conn)->Write(query));
  ASSERT_TRUE(w);
  EXPECT_EQ(manager.Total(false), totals);
  (void)(*conn)->Close();
}

TEST_F(DNSDialerTest, UDPThroughAnOutboundWithoutUDPFailsQuietly) {
  // With UDP off, DialContext stops at the SupportUDP check, before the call that would log a
  // failed dial. That is why the test expects the error but no warning.
  auto tcp_only = std::make_shared<RecordingOutbound>("tcp-only", false);
  Install({{"tcp-only", tcp_only}});
  LogCapture logs;
  auto conn = Drive(Dial(NewDNSDialer(nullptr, nullptr, "tcp-only"), "udp", "192.0.2.53:53"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "proxy adapter [tcp-only] UDP is not supported");
  EXPECT_TRUE(logs.Lines(log::LogLevel::kWarning).empty());
}

boost::asio::awaitable<void> EchoOnce(std::shared_ptr<net::PacketConn> pc) {
  std::array<std::byte, 512> buf;
  auto r = pc->ReadFrom(buf);
  auto got = co_await std::move(r);
  if (!got) co_return;
  // Sends back just the bytes received, not the whole 512-byte buffer, to whoever sent them.
  auto w = pc->WriteTo(std::span(buf).first(got->size), got->from);
  (void)co_await std::move(w);
}

// text is a by-value parameter, so the bytes being written stay valid while the write is
// suspended. A single read is enough because the reply is one datagram.
boost::asio::awaitable<Result<std::string>> Exchange(std::shared_ptr<net::Conn> c, std::string text) {
  auto w = c->Write(std::as_bytes(std::span(text)));
  if (auto n = co_await std::move(w); !n) co_return Fail(n.error());
  std::array<std::byte, 512> buf;
  auto r = c->Read(buf);
  auto n = co_await std::move(r);
  if (!n) co_return Fail(n.error());
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

TEST_F(DNSDialerTest, DirectAndInterfaceBoundDials) {
  auto ex = lib::runtime::Runtime::Default().Next();
  auto lo = lib::netip::MustParseAddr("127.0.0.1");
  // Empty proxy name: direct; "lo" names no proxy but the loopback interface.
  for (const std::string name : {"", "lo"}) {
    // Port 0 lets the system pick a free port; the dial then takes the real one from LocalAddr.
    auto server = net::ListenUDP(ex, net::Address::IP("udp", lo, 0));
    ASSERT_TRUE(server);
    lib::runtime::Spawn(ex, EchoOnce(*server));
    auto conn = Drive(Dial(NewDNSDialer(nullptr, nullptr, name), "udp", (*server)->LocalAddr().String()));
    ASSERT_TRUE(conn) << name << ": " << conn.error().Message();
    auto echo = Drive(Exchange(*conn, "ping"));
    ASSERT_TRUE(echo) << name << ": " << echo.error().Message();
    EXPECT_EQ(*echo, "ping");
    (void)(*conn)->Close();
    (void)(*server)->Close();

    // Nothing accepts here: the system completes the handshake from the listen backlog, so a
    // successful connect is all this half checks.
    auto listener = net::ListenTCP(ex, net::Address::IP("tcp", lo, 0));
    ASSERT_TRUE(listener);
    auto tcp = Drive(Dial(NewDNSDialer(nullptr, nullptr, name), "tcp", (*listener)->Addr().String()));
    EXPECT_TRUE(tcp) << name << ": " << tcp.error().Message();
    if (tcp) (void)(*tcp)->Close();
    (void)(*listener)->Close();
  }
}

TEST_F(DNSDialerTest, NameOfNeitherProxyNorInterfaceWarnsOnce) {
  LogCapture logs;
  // One dialer serves both dials because the warning flag belongs to the dialer; a new one per
  // round would warn twice.
  auto d = NewDNSDialer(nullptr, nullptr, "no-such-proxy0");
  for (int i = 0; i < 2; ++i) {
    // A UDP dial to loopback needs no listener, so the failure comes from the interface bind.
    // Round 0 logs and sets the flag, round 1 skips the lookup and fails silently.
    auto conn = Drive(Dial(d, "udp", "127.0.0.1:53"));
    EXPECT_FALSE(conn);
  }
  auto warnings = logs.Lines(log::LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no-such-proxy0"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace tarvok::tunnel
