/*
 * Drives the dispatcher inside the test process, with pipes or loopback sockets as clients and
 * scripted outbounds as servers. A typical test publishes tables through Install, hands one end of
 * a pair to HandleTCPConn with a record from Record, and then reads what the outbound saw: its
 * dial count, the last record and the log lines. The mode, status, tables, sniffer, timings,
 * process finder and resolver defaults are process-wide, so a test must put back what the fixture
 * does not, and these tests cannot run in parallel within one process. Dials are mostly made to
 * fail, which lets the road end by itself and makes the counts final once Drive returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "adapter/outbound/builtin.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrapper.h"
#include "common/net/wrappers.h"
#include "component/loopback/loopback.h"
#include "component/nat/nat.h"
#include "component/resolver/resolver.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "log/testing.h"
#include "tunnel/internal.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/testing.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace tarvok::tunnel {
namespace {

namespace net = common::net;
using adapter::outbound::Base;
using adapter::outbound::BaseOption;
using constant::Metadata;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Fail;
using net::testing::Bytes;
using namespace std::chrono_literals;
using log::testing::LogCapture;

// ---- helpers ----------------------------------------------------------------

template <typename T>
T Drive(boost::asio::awaitable<T> aw) {
  // Starts the coroutine on an executor of the default runtime and waits for it from the test's
  // own thread. It must not be called from a runtime worker, which would then be waiting for work
  // it may have to do itself.
  return net::testing::Await(lib::runtime::Runtime::Default().Next(), std::move(aw));
}
void Drive(boost::asio::awaitable<void> aw) {
  net::testing::Await(lib::runtime::Runtime::Default().Next(), std::move(aw));
}

boost::asio::awaitable<void> SleepFor(std::chrono::nanoseconds d) {
  auto sleeping = lib::runtime::Sleep(d);
  (void)co_await std::move(sleeping);
}

// Polls p every 5 ms until it holds or the bound has passed. The last call after the loop counts a
// condition that came true during the final sleep, so p has to be cheap and harmless to repeat.
template <typename Pred>
bool Eventually(Pred p, std::chrono::milliseconds bound = 5000ms) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

using DialFn = std::function<boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>>(
    Context, std::shared_ptr<Metadata>)>;
using ListenFn =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>>(
        Context, std::shared_ptr<Metadata>)>;

// An outbound whose dials the test scripts.
class FakeOutbound final : public Base {
 public:
  // Without a listen function the outbound can only serve stream dials: ListenPacketContext would
  // call an empty std::function, which throws std::bad_function_call.
  FakeOutbound(std::string name, DialFn dial, ListenFn listen = nullptr)
      : Base(Opt(std::move(name))), dial_(std::move(dial)), listen_(std::move(listen)) {}

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<Metadata> m) override {
    // Counted before the scripted dial runs, so dials that fail or hang until their context ends
    // are counted too.
    dials++;
    {
      // The record is copied here because m is moved into the dial below. The lock ends with this
      // block, so the mutex is never held across the co_await. Each dial overwrites last, so after
      // retries it holds the record of the final attempt.
      std::lock_guard lock(mu);
      last = *m;
    }
    auto dialing = dial_(std::move(ctx), std::move(m));
    auto out = co_await std::move(dialing);
    co_return out;
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<Metadata> m) override {
    listens++;
    auto listening = listen_(std::move(ctx), std::move(m));
    auto out = co_await std::move(listening);
    co_return out;
  }

  std::atomic<int> dials{0};
  std::atomic<int> listens{0};
  std::mutex mu;
  Metadata last;

 private:
  // Static because it runs while the Base part is still being built, before dial_ and listen_
  // exist.
  static BaseOption Opt(std::string name) {
    BaseOption o;
    o.Name = std::move(name);
    o.Type = constant::AdapterType::kSocks5;
    o.UDP = true;
    return o;
  }
  DialFn dial_;
  ListenFn listen_;
};

DialFn FailWith(Error e) {
  // The error is captured by value, so one function can fail every retry with the same error. The
  // captures of a coroutine lambda live in the closure, not in the coroutine's frame; here the
  // closure sits in the outbound's dial_, which therefore has to outlive the dial.
  return [e](Context, std::shared_ptr<Metadata>)
             -> boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> {
    co_return Fail(e);
  };
}

// A rule that matches every record and names its target. Its type and its empty payload are what
// the expected log lines show as "Match/" and "Match()".
class AllRule final : public constant::Rule {
 public:
  explicit AllRule(std::string target) : target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(Metadata&, const constant::RuleMatchHelper&) const override {
    return {true, target_};
  }
  std::string Payload() const override { return ""; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kMatch; }

 private:
  std::string target_;
};

struct Env {
  std::shared_ptr<FakeOutbound> fake;
  std::shared_ptr<FakeOutbound> direct;
  std::shared_ptr<FakeOutbound> global;
};

// Wraps every adapter in a fresh proxy and publishes proxies and rules in two steps, so for a
// moment the new proxies stand beside the old rules. Call it before handing over a connection. The
// installed sniffer is kept, and a test that sets one has to remove it itself.
void Install(std::map<std::string, std::shared_ptr<constant::ProxyAdapter>> adapters,
             RuleList rules = {}) {
  ProxyTable t;
  for (auto& [name, a] : adapters) t[name] = adapter::NewProxy(a);
  UpdateProxiesForTest(std::move(t), {});
  UpdateRulesForTest(std::move(rules), {}, {});
}

// Starts from the default Timing rather than the current one, so calls do not add up:
// FastTiming(1) after FastTiming(10, 300ms) has the 5 s budget again. The back-off shrinks from 10
// ms to 1 s down to 1 to 2 ms, which keeps ten refused dials short. The first-byte wait stays at
// its default of 200 ms.
void FastTiming(int attempts = 10, std::chrono::nanoseconds budget = 5s) {
  detail::Timing t;
  t.max_attempts = attempts;
  t.dial_budget = budget;
  t.backoff_min = 1ms;
  t.backoff_max = 2ms;
  detail::SetTimingForTest(t);
}

std::shared_ptr<Metadata> Record(std::string host = "example.com", uint16_t port = 80) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  m->SrcIP = lib::netip::MustParseAddr("192.168.1.2");
  m->SrcPort = 50000;
  m->Type = constant::Type::kSOCKS5;
  return m;
}

// The buffer belongs to the coroutine's frame, so it stays valid while the read is suspended.
// Callers look only at success or failure: an error tells them that the other end was closed.
boost::asio::awaitable<Result<size_t>> ReadSome(std::shared_ptr<net::Conn> c) {
  std::array<std::byte, 64> buf;
  auto reading = c->Read(buf);
  auto out = co_await std::move(reading);
  co_return out;
}

// Sets the shared state before each test and clears part of it afterwards. Whatever TearDown does
// not name (sniffer, process finder, find-process mode, hosts, enhancer) stays in force for later
// tests unless the test resets it.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OnRunning();
    SetMode(TunnelMode::kRule);
    FastTiming();
  }
  void TearDown() override {
    // Publishing empty tables also drops the table's references to the test's fake outbounds.
    Install({});
    detail::SetTimingForTest(detail::Timing{});
    OnRunning();
  }
};

// ---- state --------------------------------------------------------------------

TEST(TunnelState, ModeTexts) {
  struct Case {
    std::string text;
    bool ok;
    TunnelMode want;
  };
  const Case cases[] = {
      {"RULE", true, TunnelMode::kRule},     {"Rule", true, TunnelMode::kRule},
      {"rule", true, TunnelMode::kRule},     {"Global", true, TunnelMode::kGlobal},
      {"DIRECT", true, TunnelMode::kDirect}, {"auto", false, TunnelMode::kGlobal},
  };
  for (const auto& c : cases) {
    // Starts at kGlobal so that the "auto" row, which wants kGlobal, shows that a failed parse
    // leaves m unchanged.
    TunnelMode m = TunnelMode::kGlobal;
    auto st = UnmarshalText(m, c.text);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "invalid mode");
    }
    EXPECT_EQ(m, c.want) << c.text;
  }
  // The enum has a fixed underlying type, so 7 is a legal value without an enumerator and has to
  // reach the fallback text.
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
}

// Answers every TCP sniff with result; for kClosed it closes the client as
// the real sniffer does when the client ends before sending anything.
class FakeSniffer final : public SnifferDispatcher {
 public:
  explicit FakeSniffer(bool enable, SniffResult result = SniffResult::kUnchanged)
      : enable_(enable), result_(result) {}
  bool Enable() const override { return enable_; }
  boost::asio::awaitable<SniffResult> TCPSniff(std::shared_ptr<net::BufferedConn> conn,
                                               std::shared_ptr<Metadata> m) override {
    if (result_ == SniffResult::kClosed) (void)conn->Close();
    // Writes to the record the dispatcher itself holds. The result only reports the change; the
    // dial that follows sees the new host because the record is shared.
    if (result_ == SniffResult::kReplaced) m->Host = "sniffed.example";
    co_return result_;
  }
  std::shared_ptr<constant::PacketSender> UDPSniff(
      std::shared_ptr<constant::PacketAdapter>,
      std::shared_ptr<constant::PacketSender> sender) override {
    // Hands the sender back unwrapped, so datagrams take their usual path.
    return sender;
  }

 private:
  bool enable_;
  SniffResult result_;
};

TEST(TunnelState, SniffingFollowsTheInstalledSniffer) {
  UpdateSniffer(nullptr);
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing());  // nothing to sniff with
  UpdateSniffer(std::make_shared<FakeSniffer>(false));
  SetSniffing(true);
  EXPECT_FALSE(IsSniffing());  // a disabled sniffer cannot be switched on
  // Installing an enabled sniffer turns the switch on by itself, which is why the next check comes
  // without a SetSniffing call.
  UpdateSniffer(std::make_shared<FakeSniffer>(true));
  EXPECT_TRUE(IsSniffing());
  SetSniffing(false);
  EXPECT_FALSE(IsSniffing());
  SetSniffing(true);
  EXPECT_TRUE(IsSniffing());
  UpdateSniffer(nullptr);
  EXPECT_FALSE(IsSniffing());
}

// Only Proxies() matters to the merge under test. The other members give the smallest answers the
// interface accepts.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  explicit FakeProvider(std::vector<std::shared_ptr<constant::Proxy>> proxies)
      : proxies_(std::move(proxies)) {}
  boost::asio::awaitable<Status> Initial() override { co_return Status{}; }
  std::string Name() const override { return "provider"; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kProxy;
  }
  boost::asio::awaitable<Status> Update() override { co_return Status{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kInline;
  }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  boost::asio::awaitable<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  std::vector<std::shared_ptr<constant::Proxy>> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, constant::StatusRanges, std::string,
                               uint32_t) override {}
  void Touch() override {}
  uint32_t Version() const override { return 1; }

 private:
  std::vector<std::shared_ptr<constant::Proxy>> proxies_;
};

TEST(TunnelState, ProvidersProxiesWinOverTheTable) {
  // The table holds a and b, the provider a and c, so the merged map has three names, not four.
  // The two proxies called "a" can only be told apart by pointer, hence the pointer comparisons
  // below.
  auto table_a = adapter::NewProxy(adapter::outbound::NewRejectWithOption({"a"}));
  auto table_b = adapter::NewProxy(adapter::outbound::NewRejectWithOption({"b"}));
  auto provided_a = adapter::NewProxy(adapter::outbound::NewRejectWithOption({"a"}));
  auto provided_c = adapter::NewProxy(adapter::outbound::NewRejectWithOption({"c"}));
  constant::provider::ProxyProviderMap providers;
  providers["p"] = std::make_shared<FakeProvider>(
      std::vector<std::shared_ptr<constant::Proxy>>{provided_a, provided_c});
  UpdateProxiesForTest({{"a", table_a}, {"b", table_b}}, std::move(providers));
  auto all = ProxiesWithProviders();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all["a"], provided_a);
  EXPECT_EQ(all["b"], table_b);
  EXPECT_EQ(all["c"], provided_c);
  UpdateProxiesForTest({}, {});
}

TEST(TunnelState, RulesKeepTheirOwnerWhileAWalkHoldsThem) {
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  // The owner is moved in, so from here the published set holds the only strong reference and
  // watch can tell when that set is gone.
  UpdateRulesForTest({}, {}, {}, std::move(owner));
  auto walk = Rules();  // a rule walk in flight
  // The new set has a null owner. The old one is no longer published, so walk alone keeps it, and
  // with it the owner, alive. Resetting walk has to free both at once.
  UpdateRulesForTest({}, {}, {});
  EXPECT_FALSE(watch.expired());
  walk.reset();
  EXPECT_TRUE(watch.expired());
}

// One publication replaces every part at once; a set already taken keeps
// all of its parts, and a partial update keeps the parts it does not name.
TEST(TunnelState, TablesArePublishedAndReadAsOneSet) {
  auto reject = adapter::NewProxy(adapter::outbound::NewRejectWithOption({"G"}));
  Tables first;
  first.proxies["G"] = reject;
  first.rules.push_back(std::make_shared<AllRule>("G"));
  first.sub_rules["sub"] = {};
  // Passed by value, so first keeps its contents and can be published again further down.
  UpdateTables(first);
  auto walk = CurrentTables();

  UpdateTables({});
  EXPECT_TRUE(CurrentTables()->proxies.empty());
  EXPECT_TRUE(CurrentTables()->rules.empty());
  ASSERT_EQ(walk->rules.size(), 1u);
  // Follows the rule's target into the proxies of the same set. Had the walk read live tables, the
  // rule could name an outbound that the second publication has already removed.
  EXPECT_EQ(walk->proxies.count(walk->rules[0]->Adapter()), 1u);
  EXPECT_EQ(walk->sub_rules.count("sub"), 1u);

  UpdateTables(first);
  // Replaces only the rule parts: "G" must survive in the proxies while the rules become empty.
  // The proxy update below makes the same check the other way round.
  UpdateRulesForTest({}, {}, {});
  EXPECT_EQ(Proxies()->count("G"), 1u);
  EXPECT_TRUE(Rules()->empty());
  UpdateProxiesForTest({}, {});
  EXPECT_TRUE(Proxies()->empty());
  UpdateTables({});
}

// The providers' view: closing by name reaches the records whose chain
// holds exactly that name.
TEST(TunnelState, CloseConnectionsThroughMatchesWholeNames) {
  // The process's workers: a closed connection's last steps may still be
  // queued on them when the test ends.
  auto ex = lib::runtime::Runtime::Default().Next();
  auto& m = statistic::GlobalManager();
  // Builds a tracked connection with a chosen chain. Creating the tracker is what registers it
  // with the manager, as the Get below confirms. The cast reaches its Tracker side, which has
  // ID().
  auto track = [&](constant::Chain chain) {
    auto pair = net::testing::TcpPair(ex, ex);
    auto conn = std::make_shared<statistic::testing::ChainConn>(pair.client, std::move(chain));
    auto t = statistic::NewTCPTracker(conn, m, std::make_shared<Metadata>(), nullptr, 0, 0, true);
    return std::dynamic_pointer_cast<statistic::Tracker>(t);
  };
  // The name sought is the middle link here, so a check of only the first or last link would miss
  // it. In the other chain it is just the beginning of "subway", so a substring match would close
  // one connection too many.
  auto through = track(constant::Chain{"node", "sub", "Proxy"});
  auto other = track(constant::Chain{"node", "subway"});
  ASSERT_NE(m.Get(through->ID()), nullptr);
  DefaultProviderTunnel()->CloseConnectionsThrough("sub");
  // Checked without polling: the record must have left the manager by the time the call returns.
  EXPECT_EQ(m.Get(through->ID()), nullptr);
  EXPECT_NE(m.Get(other->ID()), nullptr);
  (void)other->Close();
}

// ---- admission ---------------------------------------------------------------

TEST_F(TunnelTest, AdmissionByStatusAndInboundType) {
  struct Case {
    void (*set)();
    constant::Type type;
    bool admitted;
  };
  const Case cases[] = {
      {OnSuspend, constant::Type::kHTTP, false},  {OnSuspend, constant::Type::kINNER, false},
      {OnInnerLoading, constant::Type::kHTTP, false}, {OnInnerLoading, constant::Type::kINNER, true},
      {OnRunning, constant::Type::kHTTP, true},   {OnRunning, constant::Type::kINNER, true},
  };
  // One attempt, so an admitted connection gives exactly one dial and the expected count is 1 or
  // 0.
  FastTiming(1);
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeOutbound>("fake", FailWith(Error::New("refused")));
    Install({{"fake", fake}});
    c.set();
    auto ex = lib::runtime::Runtime::Default().Next();
    auto [client, inbound] = net::Pipe(ex);
    auto m = Record();
    m->Type = c.type;
    // Names the outbound directly. No rules are installed, so an admitted connection could not
    // reach "fake" through the rule walk.
    m->SpecialProxy = "fake";
    Drive(HandleTCPConn(inbound, m));
    EXPECT_EQ(fake->dials.load(), c.admitted ? 1 : 0)
        << String(EngineStatus()) << " " << constant::String(c.type);
    // Either way the inbound is closed when the dispatcher is done.
    EXPECT_FALSE(Drive(ReadSome(client)).has_value());
  }
}

// What the sniffer made of the first bytes decides whether the dispatcher
// dials at all: a client it closed gets no outbound connection.
TEST_F(TunnelTest, AClientTheSnifferClosedIsNotDialled) {
  struct Case {
    SniffResult result;
    int dials;
    const char* host;
  } cases[] = {
      {SniffResult::kClosed, 0, ""},
      {SniffResult::kUnchanged, 1, "example.com"},
      {SniffResult::kReplaced, 1, "sniffed.example"},
  };
  FastTiming(1);
  // The host of the kClosed row is never compared, since without a dial there is no record to look
  // at. For kReplaced the outbound must see "sniffed.example" instead of the original example.com.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    auto fake = std::make_shared<FakeOutbound>("fake", FailWith(Error::New("refused")));
    Install({{"fake", fake}});
    UpdateSniffer(std::make_shared<FakeSniffer>(true, c.result));
    SetSniffing(true);
    auto ex = lib::runtime::Runtime::Default().Next();
    auto [client, inbound] = net::Pipe(ex);
    auto m = Record();
    m->SpecialProxy = "fake";
    Drive(HandleTCPConn(inbound, m));
    EXPECT_EQ(fake->dials.load(), c.dials);
    if (c.dials > 0) {
      std::lock_guard lock(fake->mu);
      EXPECT_EQ(fake->last.Host, c.host);
    }
    EXPECT_FALSE(Drive(ReadSome(client)).has_value()) << "the client is closed either way";
  }
  // The fixture's TearDown keeps the sniffer part of the tables, so it has to be removed here.
  UpdateSniffer(nullptr);
}

TEST_F(TunnelTest, InvalidRecordAndMissingSpecialProxyAreRefused) {
  LogCapture logs;
  auto ex = lib::runtime::Runtime::Default().Next();
  {
    auto [client, inbound] = net::Pipe(ex);
    // Neither host nor address, so validation refuses the record before an outbound is looked for.
    auto m = Record("");
    Drive(HandleTCPConn(inbound, m));
  }
  {
    auto [client, inbound] = net::Pipe(ex);
    auto m = Record();
    m->SpecialProxy = "nowhere";
    Drive(HandleTCPConn(inbound, m));
  }
  auto warnings = logs.Lines(log::LogLevel::kWarning);
  // Guards the indexing below. The two connections are driven one after the other, so the warnings
  // come in that order.
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("[Metadata] not valid: ")) << warnings[0];
  EXPECT_EQ(warnings[1], "[Metadata] parse failed: proxy nowhere not found");
}

// ---- retry ---------------------------------------------------------------------

TEST_F(TunnelTest, RetryAttemptsByError) {
  namespace resolver = component::resolver;
  // attempts is the number of dials expected under the fixture's limit of 10. An error that a
  // retry cannot cure must stop after one, even when it is wrapped: "dns resolve failed: ..."
  // still carries ErrIPNotFound inside.
  struct Case {
    std::string name;
    Error err;
    int attempts;
  };
  const Case cases[] = {
      {"refused", Error::New("connect: connection refused"), 10},
      {"no ip", lib::runtime::Errorf("dns resolve failed: {}", resolver::ErrIPNotFound()), 1},
      {"ip version", lib::runtime::Errorf("dial: {}", resolver::ErrIPVersion()), 1},
      {"ipv6 off", resolver::ErrIPv6Disabled(), 1},
      {"loopback",
       lib::runtime::Errorf("{} to: 1.2.3.4:80", component::loopback::ErrReject()), 1},
      // The stop errors are known by identity, not by their text.
      {"same text", Error::New("couldn't find ip"), 10},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so the line count below belongs to this connection alone.
    LogCapture logs;
    auto fake = std::make_shared<FakeOutbound>("fake", FailWith(c.err));
    Install({{"fake", fake}}, {std::make_shared<AllRule>("fake")});
    auto [client, inbound] = net::Pipe(lib::runtime::Runtime::Default().Next());
    Drive(HandleTCPConn(inbound, Record()));
    EXPECT_EQ(fake->dials.load(), c.attempts) << c.name;
    auto warnings = logs.Lines(log::LogLevel::kWarning);
    // Every failed attempt logs one warning, including the last, so a refused dial leaves ten
    // lines. The size is asserted because the next check reads the first of them.
    ASSERT_EQ(warnings.size(), static_cast<size_t>(c.attempts)) << c.name;
    EXPECT_EQ(warnings[0],
              "[TCP] dial fake (match Match/) 192.168.1.2:50000 --> example.com:80 error: " +
                  c.err.Message());
  }
}

TEST_F(TunnelTest, SlowOutboundSpendsTheBudget) {
  // Ten attempts are allowed, but the 300 ms budget is meant to run out during the first.
  FastTiming(10, 300ms);
  auto fake = std::make_shared<FakeOutbound>(
      "fake", [](Context ctx, std::shared_ptr<Metadata>)
                  -> boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> {
        // Never answers on its own: it returns only when the dial's context ends, so the time
        // measured below is the dispatcher's limit and not the outbound's.
        auto done = ctx.Done();
        co_await std::move(done);
        co_return Fail(ctx.Err());
      });
  Install({{"fake", fake}}, {std::make_shared<AllRule>("fake")});
  auto [client, inbound] = net::Pipe(lib::runtime::Runtime::Default().Next());
  auto start = std::chrono::steady_clock::now();
  Drive(HandleTCPConn(inbound, Record()));
  auto took = std::chrono::steady_clock::now() - start;
  // The budget covers all attempts together. Were it 300 ms for each, ten hanging dials would take
  // 3 s, which both this count and the upper bound rule out. The lower bound leaves 10 ms for
  // timer tolerance.
  EXPECT_EQ(fake->dials.load(), 1);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

// ---- the handshake write ------------------------------------------------------------

// A remote over a pipe end. With handshake set, its handshake goes out with
// its first write, which it records.
class PipeRemote final : public constant::Conn, public net::EarlyConn {
 public:
  // Without a handshake, written_ starts true: NeedHandshake() is false from the beginning and no
  // write is recorded in first.
  PipeRemote(std::shared_ptr<net::Conn> inner, bool handshake)
      : inner_(std::move(inner)), written_(!handshake) {}
  bool NeedHandshake() const override { return !written_.load(); }
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> b) override {
    return inner_->Read(b);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The exchange picks a single first write even if two were to race. That write ends the
    // handshake state whatever its size. An empty one is recorded but sends nothing into the pipe.
    // The lock is released before the co_await below.
    if (!written_.exchange(true)) {
      std::lock_guard lock(mu);
      first.assign(reinterpret_cast<const char*>(b.data()), b.size());
      if (b.empty()) co_return size_t{0};
    }
    auto writing = inner_->Write(b);
    auto out = co_await std::move(writing);
    co_return out;
  }
  lib::runtime::Status Close() override { return inner_->Close(); }
  net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  net::Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  lib::runtime::Status SetReadDeadline(net::Deadline t) override {
    return inner_->SetReadDeadline(t);
  }
  lib::runtime::Status SetWriteDeadline(net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  boost::asio::any_io_executor Executor() const override { return inner_->Executor(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return "remote"; }

  std::mutex mu;
  std::string first;

 private:
  std::shared_ptr<net::Conn> inner_;
  std::atomic<bool> written_;
  // The test finds its tracker by this one name. FakeOutbound adds nothing to the chain, so the
  // outbound's own name "hs" does not appear in it.
  constant::Chain chain_{"node-a"};
};

const std::string kA = "A";
const std::string kB = "B";

// The first byte comes after 150 ms, inside the dispatcher's 200 ms first-byte wait, so it can
// still travel with the handshake. The second comes 100 ms later, about 250 ms in, and must go out
// as a write of its own.
boost::asio::awaitable<void> ClientWritesLate(std::shared_ptr<net::Conn> client) {
  auto first_pause = SleepFor(150ms);
  co_await std::move(first_pause);
  auto first_write = client->Write(Bytes(kA));
  (void)co_await std::move(first_write);
  auto second_pause = SleepFor(100ms);
  co_await std::move(second_pause);
  auto second_write = client->Write(Bytes(kB));
  (void)co_await std::move(second_write);
}

// Reads until at least n bytes have arrived. It may return more, as each read takes up to 64, or
// fewer when the connection ends, so callers compare the whole string.
boost::asio::awaitable<std::string> ReadN(std::shared_ptr<net::Conn> c, size_t n) {
  std::string out;
  std::array<std::byte, 64> buf;
  while (out.size() < n) {
    auto reading = c->Read(buf);
    auto r = co_await std::move(reading);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

// made is a slot shared by the test and the dial function, through which the test reaches the
// remote that the dispatcher's dial created. Each dial would wrap the same pipe end, so this suits
// tests that dial once.
DialFn DialPipe(std::shared_ptr<net::Conn> near, bool handshake,
                std::shared_ptr<std::shared_ptr<PipeRemote>> made) {
  return [near, handshake, made](Context, std::shared_ptr<Metadata>)
             -> boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> {
    auto c = std::make_shared<PipeRemote>(near, handshake);
    *made = c;
    co_return std::shared_ptr<constant::Conn>(c);
  };
}

TEST_F(TunnelTest, HandshakeWriteCarriesExactlyThePeekedBytes) {
  auto ex = lib::runtime::Runtime::Default().Next();
  auto [remote_near, remote_far] = net::Pipe(ex);
  auto made = std::make_shared<std::shared_ptr<PipeRemote>>();
  auto fake = std::make_shared<FakeOutbound>("hs", DialPipe(remote_near, true, made));
  Install({{"hs", fake}}, {std::make_shared<AllRule>("hs")});
  auto [client, inbound] = net::Pipe(ex);
  // Spawned rather than driven: the relay runs until both sides end, and the test closes them only
  // at its end, so waiting here would never finish.
  lib::runtime::Spawn(ex, HandleTCPConn(inbound, Record()));
  lib::runtime::Spawn(ex, ClientWritesLate(client));
  auto got = Drive(ReadN(remote_far, 2));
  EXPECT_EQ(got, "AB");
  ASSERT_NE(*made, nullptr);
  {
    std::lock_guard lock((*made)->mu);
    // "A" alone shows two things: the handshake waited for the client's byte, as it would
    // otherwise be empty, and it did not hold back for the second, as it would otherwise be "AB".
    EXPECT_EQ((*made)->first, "A");
  }
  // The forwarded byte counts as upload from the start.
  bool seen = false;
  // Runs while the relay is still open, since the manager lists a tracker only until its
  // connection closes. Returning true continues the walk over the remaining trackers.
  statistic::GlobalManager().Range([&](const std::shared_ptr<statistic::Tracker>& t) {
    if (t->Chains().Names() == std::vector<std::string>{"node-a"}) {
      seen = true;
      EXPECT_GE(t->Info()->UploadTotal.load(), 1);
    }
    return true;
  });
  EXPECT_TRUE(seen);
  (void)client->Close();
  (void)remote_far->Close();
  // The relay winds down on the runtime's workers after the closes, so the count is polled. It
  // reaches zero only if earlier tests left no tracker behind.
  EXPECT_TRUE(Eventually([] { return statistic::GlobalManager().Count() == 0; }));
}

// ---- modes and the rule walk -----------------------------------------------------------

TEST_F(TunnelTest, ModesAndRuleWalkChooseTheOutbound) {
  FastTiming(1);
  auto refused = [] { return FailWith(Error::New("refused")); };
  struct Case {
    TunnelMode mode;
    RuleList rules;
    std::string want;
  };
  auto pass = adapter::outbound::NewPass();
  // The global and direct modes ignore the rules and pick the proxy of that fixed name, although a
  // rule for "target" is present. In rule mode the walk takes the first usable target and falls
  // back to DIRECT when none is left.
  const Case cases[] = {
      {TunnelMode::kGlobal, {std::make_shared<AllRule>("target")}, "GLOBAL"},
      {TunnelMode::kDirect, {std::make_shared<AllRule>("target")}, "DIRECT"},
      {TunnelMode::kRule, {std::make_shared<AllRule>("target")}, "target"},
      // A missing outbound and a Pass outbound are skipped.
      {TunnelMode::kRule,
       {std::make_shared<AllRule>("missing"), std::make_shared<AllRule>("PASS"),
        std::make_shared<AllRule>("target")},
       "target"},
      {TunnelMode::kRule, {std::make_shared<AllRule>("PASS")}, "DIRECT"},
      {TunnelMode::kRule, {}, "DIRECT"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::shared_ptr<FakeOutbound>> fakes;
    std::map<std::string, std::shared_ptr<constant::ProxyAdapter>> adapters;
    for (std::string name : {"GLOBAL", "DIRECT", "target"}) {
      fakes[name] = std::make_shared<FakeOutbound>(name, refused());
      adapters[name] = fakes[name];
    }
    adapters["PASS"] = pass;
    Install(adapters, c.rules);
    SetMode(c.mode);
    LogCapture logs;
    auto [client, inbound] = net::Pipe(lib::runtime::Runtime::Default().Next());
    Drive(HandleTCPConn(inbound, Record()));
    // Checks all three fakes, so a dial to a wrong outbound fails the row as well as a missing
    // dial to the right one.
    for (auto& [name, f] : fakes) {
      EXPECT_EQ(f->dials.load(), name == c.want ? 1 : 0)
          << "mode " << String(c.mode) << " want " << c.want << " got " << name;
    }
    // Only the rule whose proxy is missing is reported.
    const bool names_missing = c.mode == TunnelMode::kRule && !c.rules.empty() &&
                               c.rules.front()->Adapter() == "missing";
    EXPECT_EQ(logs.HasLine("[Rule] Match() matched, but its proxy missing is missing"), names_missing);
  }
}

TEST_F(TunnelTest, HostnameLiteralBecomesTheDestination) {
  FastTiming(1);
  auto fake = std::make_shared<FakeOutbound>("fake", FailWith(Error::New("refused")));
  Install({{"fake", fake}}, {std::make_shared<AllRule>("fake")});
  auto [client, inbound] = net::Pipe(lib::runtime::Runtime::Default().Next());
  // An address written as a host name is parsed into DstIP and Host is cleared, so outbounds and
  // rules see one form for the same destination.
  Drive(HandleTCPConn(inbound, Record("1.2.3.4")));
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->last.Host, "");
  EXPECT_EQ(fake->last.DstIP.String(), "1.2.3.4");
}

// ---- REJECT and REJECT-DROP -------------------------------------------------------------

TEST_F(TunnelTest, RejectEndsAtOnceRejectDropAfterItsDelay) {
  BaseOption drop_opt;
  drop_opt.Name = "REJECT-DROP";
  drop_opt.Type = constant::AdapterType::kRejectDrop;
  // Built by hand to give it a 300 ms delay. REJECT's upper limit of 250 ms lies below that delay
  // and REJECT-DROP's lower limit of 290 ms just under it, so neither outbound can pass with the
  // other's timing.
  auto drop = std::make_shared<adapter::outbound::Reject>(drop_opt, true, 300ms);
  Install({{"REJECT", adapter::outbound::NewReject()}, {"REJECT-DROP", drop}});
  struct Case {
    std::string proxy;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  for (const auto& c : {Case{"REJECT", 0ms, 250ms}, Case{"REJECT-DROP", 290ms, 3000ms}}) {
    auto ex = lib::runtime::Runtime::Default().Next();
    auto [client, inbound] = net::Pipe(ex);
    auto m = Record();
    m->SpecialProxy = c.proxy;
    auto start = std::chrono::steady_clock::now();
    lib::runtime::Spawn(ex, HandleTCPConn(inbound, m));
    // Times the client's view: the read fails when the dispatcher closes the inbound, which
    // happens at once for REJECT and after the delay for REJECT-DROP.
    auto r = Drive(ReadSome(client));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.has_value()) << c.proxy;
    EXPECT_GE(took, c.at_least) << c.proxy;
    EXPECT_LT(took, c.below) << c.proxy;
    (void)client->Close();
  }
}

// ---- hosts, fake addresses and process lookup ---------------------------------------------

class FakeEnhancer final : public component::resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const lib::netip::Addr& ip) const override {
    if (ip.String() == "198.18.0.7") return "mapped.test";
    return std::nullopt;
  }
  Status FlushFakeIP() override { return {}; }
  void InsertHostByIP(const lib::netip::Addr&, const std::string&) override {}
  bool IsExistFakeIP(const lib::netip::Addr&) const override { return false; }
  bool IsFakeBroadcastIP(const lib::netip::Addr&) const override { return false; }
  bool IsFakeIP(const lib::netip::Addr& ip) const override {
    return ip.String().starts_with("198.18.");
  }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}
};

TEST_F(TunnelTest, HostsAndFakeAddressesFromTheDNSSubsystem) {
  namespace resolver = component::resolver;
  FastTiming(1);
  component::trie::DomainTrie<resolver::HostValue> trie;
  ASSERT_TRUE(trie.Insert("pinned.test",
                          *resolver::NewHostValueByIPs({lib::netip::MustParseAddr("127.0.0.5")})));
  resolver::DefaultHosts.Store(std::make_shared<const resolver::Hosts>(std::move(trie)));
  resolver::DefaultEnhancer.Store(std::make_shared<FakeEnhancer>());
  struct Case {
    std::string host;
    std::string dst;
    int dials;
    std::string dial_host, dial_ip;
  };
  const Case cases[] = {
      // A hosts entry: the dial goes to its address, without the name.
      {"pinned.test", "", 1, "", "127.0.0.5"},
      // A fake address with a record dials the name behind it.
      {"", "198.18.0.7", 1, "mapped.test", "invalid IP"},
      // A fake address without a record is refused.
      {"", "198.18.0.8", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeOutbound>("fake", FailWith(Error::New("refused")));
    Install({{"fake", fake}}, {std::make_shared<AllRule>("fake")});
    auto m = Record(c.host);
    if (!c.dst.empty()) m->DstIP = lib::netip::MustParseAddr(c.dst);
    auto [client, inbound] = net::Pipe(lib::runtime::Runtime::Default().Next());
    Drive(HandleTCPConn(inbound, m));
    EXPECT_EQ(fake->dials.load(), c.dials) << c.host << c.dst;
    if (c.dials > 0) {
      std::lock_guard lock(fake->mu);
      EXPECT_EQ(fake->last.Host, c.dial_host);
      // An unset address prints as "invalid IP". The mapped row thus shows that the fake address
      // was removed once its name was found, and is not dialled alongside it.
      EXPECT_EQ(fake->last.DstIP.String(), c.dial_ip);
    }
  }
  // Both defaults are process-wide and outside the fixture's reach. Left in place, they would go
  // on rewriting the destinations of later tests.
  resolver::DefaultHosts.Store(nullptr);
  resolver::DefaultEnhancer.Store(nullptr);
}

// Matches when the record names a process; asks for the lookup first.
class ProcessRule final : public constant::Rule {
 public:
  explicit ProcessRule(std::string target) : target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(Metadata& m, const constant::RuleMatchHelper& h) const override {
    // The lookup fills in the record that Match was given, so it has to run before Process is
    // read. When the helper offers no lookup, Process stays empty and the rule does not match.
    if (h.FindProcess) h.FindProcess();
    return {!m.Process.empty(), target_};
  }
  std::string Payload() const override { return "any"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kProcessName; }

 private:
  std::string target_;
};

TEST_F(TunnelTest, FindProcessModeDecidesWhenTheOwnerIsLookedUp) {
  FastTiming(1);
  std::atomic<int> lookups{0};
  // The finder holds a reference to the local counter, so it must be taken out again before this
  // function returns.
  SetProcessFinder([&lookups](std::string_view network, const lib::netip::Addr&, uint16_t port)
                       -> Result<component::process::FoundProcess> {
    lookups++;
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(port, 50000);
    return component::process::FoundProcess{1000, "/usr/bin/app"};
  });
  struct Case {
    FindProcessMode mode;
    bool rule_asks;
    int lookups;
    std::string want;  // the outbound chosen
  };
  // Strict looks up only when a rule asks, always does so even without rules, and off never does.
  // The row with both always and an asking rule expects 1, not 2: a connection's owner is looked
  // up once and then reused.
  const Case cases[] = {
      {FindProcessMode::kStrict, false, 0, "DIRECT"},
      {FindProcessMode::kStrict, true, 1, "by-process"},
      {FindProcessMode::kAlways, false, 1, "DIRECT"},
      {FindProcessMode::kAlways, true, 1, "by-process"},
      {FindProcessMode::kOff, true, 0, "DIRECT"},
  };
  for (const auto& c : cases) {
    lookups = 0;
    auto by_process = std::make_shared<FakeOutbound>("by-process", FailWith(Error::New("x")));
    auto direct = std::make_shared<FakeOutbound>("DIRECT", FailWith(Error::New("x")));
    RuleList rules;
    if (c.rule_asks) rules.push_back(std::make_shared<ProcessRule>("by-process"));
    Install({{"by-process", by_process}, {"DIRECT", direct}}, rules);
    SetFindProcessMode(c.mode);
    auto [client, inbound] = net::Pipe(lib::runtime::Runtime::Default().Next());
    Drive(HandleTCPConn(inbound, Record()));
    EXPECT_EQ(lookups.load(), c.lookups) << String(c.mode) << c.rule_asks;
    auto chosen = c.want == "DIRECT" ? direct : by_process;
    EXPECT_EQ(chosen->dials.load(), 1) << String(c.mode) << c.rule_asks;
    if (c.lookups > 0) {
      std::lock_guard lock(chosen->mu);
      // The process name is the last part of the path, so "/usr/bin/app" gives "app".
      EXPECT_EQ(chosen->last.Process, "app");
      EXPECT_EQ(chosen->last.ProcessPath, "/usr/bin/app");
      EXPECT_EQ(chosen->last.Uid, 1000u);
    }
  }
  SetFindProcessMode(FindProcessMode::kStrict);
  SetProcessFinder(nullptr);
}

TEST_F(TunnelTest, TheKernelTablesNameThisProcessAsTheOwner) {
  // The dispatcher's own finder on a real loopback connection of this test.
  FastTiming(1);
  // On the dispatcher's own runtime: the first-byte wait may still hold the
  // inbound socket for a moment after the road has returned.
  auto ex = lib::runtime::Runtime::Default().Next();
  auto pair = net::testing::TcpPair(ex, ex);
  auto fake = std::make_shared<FakeOutbound>("fake", FailWith(Error::New("refused")));
  Install({{"fake", fake}}, {std::make_shared<AllRule>("fake")});
  SetFindProcessMode(FindProcessMode::kAlways);
  auto m = Record();
  auto src = pair.client->LocalAddr().AddrPort();
  m->SrcIP = src.Addr();
  m->SrcPort = src.Port();
  Drive(HandleTCPConn(pair.server, m));
  // Reset before the assertions below, because a failed ASSERT leaves the function and would carry
  // the kAlways mode into later tests.
  SetFindProcessMode(FindProcessMode::kStrict);
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->last.ProcessPath, self.string());
  EXPECT_EQ(fake->last.Process, self.filename().string());
  (void)pair.client->Close();
}

}  // namespace
}  // namespace tarvok::tunnel
