/*
 * Drives the proxy dialers without a real proxy. HopProxy and RecordingDialer write each request
 * they get into a shared log, and RecordingTracker notes what is registered with the statistics,
 * so a test dials and then compares the exact lines in order. The fixture puts its table and
 * tracker into the global slots before each test and clears them afterwards. Streams run over
 * in-memory pipes and packets over loopback UDP sockets; host names such as hop.test are never
 * looked up.
 */
#include "component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "component/dialer/dialer.h"
#include "component/proxydialer/testing.h"

namespace tarvok::component::proxydialer {
namespace {

namespace asio = boost::asio;
namespace rt = lib::runtime;
using common::net::Address;
using common::net::testing::Await;
using common::net::testing::Bytes;
using common::net::testing::Worker;
using testing::EngineConn;
using testing::EnginePacketConn;
using testing::FixedTable;
using testing::RecordingTracker;
using testing::TestProxy;

// One log is shared by every hop of a test, so the order of lines shows the order of calls across
// objects. Add takes the mutex; tests read lines directly, after the awaited call has ended.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
};

// Reaches its server directly, or through the dialer it is given; every
// connection is one end of an in-memory pipe.
class HopProxy final : public TestProxy {
 public:
  // An empty server makes the direct dial fail, which is how a test gets a known but unreachable
  // proxy. The executor runs the pipes and sockets made here.
  HopProxy(std::string name, std::string server, std::shared_ptr<Log> log,
           asio::any_io_executor ex)
      : TestProxy(std::move(name), std::move(server)), log_(std::move(log)), ex_(ex) {}

  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context, std::shared_ptr<constant::Metadata> m) override {
    // Logged before the reachability check, so a failing dial leaves a line too.
    log_->Add(name_ + " direct to " + m->RemoteAddress() + " (" + constant::String(m->Type).data() +
              ")");
    if (server_.empty()) co_return rt::Fail(name_ + " unreachable");
    auto [a, b] = common::net::Pipe(ex_);
    // The far end is kept for the life of the proxy, so the connection given to the test does not
    // lose its peer.
    peers_.push_back(b);
    co_return std::make_shared<EngineConn>(a, name_);
  }
  // Asks the given dialer for this proxy's own server, not for the destination. The destination is
  // only logged, so in a chain each line names what the previous hop asked for.
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> d,
      std::shared_ptr<constant::Metadata> m) override {
    log_->Add(name_ + " through a dialer to " + m->RemoteAddress());
    auto dialing = d->DialContext(ctx, "tcp", server_);
    auto c = co_await std::move(dialing);

    if (!c) co_return rt::Fail(c.error());
    co_return std::make_shared<EngineConn>(*c, name_);
  }
  // Opens a real loopback socket without contacting server_, and the log line shows the network
  // set in the metadata.
  asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context, std::shared_ptr<constant::Metadata> m) override {
    log_->Add(name_ + " packets to " + m->RemoteAddress() + " over " +
              std::string(constant::String(m->NetWork)));
    auto pc = common::net::ListenUDP(ex_, Address::IP("udp", "127.0.0.1", 0));
    if (!pc) co_return rt::Fail(pc.error());
    co_return std::make_shared<EnginePacketConn>(*pc, lib::netip::MustParseAddr("127.0.0.1"));
  }

 private:
  std::shared_ptr<Log> log_;
  asio::any_io_executor ex_;
  std::vector<std::shared_ptr<common::net::Conn>> peers_;
};

// The worker is declared first and so destroyed last, after the log, table and tracker; the hops
// in the table hold connections that use its executor.
class ProxyDialerTest : public ::testing::Test {
 protected:
  // The slots share the objects the tests hold, so a later table_->Put is visible to NewByName
  // without storing the table again.
  void SetUp() override {
    GlobalProxyTable().Store(table_);
    GlobalStatisticTracker().Store(tracker_);
  }
  void TearDown() override {
    GlobalProxyTable().Store(nullptr);
    GlobalStatisticTracker().Store(nullptr);
  }
  std::shared_ptr<HopProxy> Hop(std::string name, std::string server) {
    return std::make_shared<HopProxy>(std::move(name), std::move(server), log_, w_.ex());
  }
  // An outbound dialer, so the proxy is asked to dial by itself. Tests that need the other path
  // pass a RecordingDialer or a proxy dialer instead.
  std::shared_ptr<constant::Dialer> Direct() {
    return std::make_shared<dialer::Dialer>(dialer::NewDialer());
  }

  Worker w_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<FixedTable> table_ = std::make_shared<FixedTable>();
  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
};

TEST_F(ProxyDialerTest, ByNameFindsTheProxyAtOnce) {
  // Nothing has been put in the table yet, so its map is null. An empty name gets no special
  // treatment here, unlike in the by-name SingDialer.
  for (const char* name : {"missing", ""}) {
    auto d = NewByName(name, Direct());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), fmt::format("proxyName[{}] not found", name));
  }
  // With no table at all the lookup fails the same way instead of crashing.
  GlobalProxyTable().Store(nullptr);
  EXPECT_FALSE(NewByName("hop", Direct()).has_value());
  GlobalProxyTable().Store(table_);

  // Known but unreachable: the failure comes with the first dial.
  table_->Put(Hop("hop", ""));
  auto d = NewByName("hop", Direct());
  ASSERT_TRUE(d.has_value());
  auto c = Await(w_.ex(), (*d)->DialContext({}, "tcp", "example.com:443"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "hop unreachable");
  // The dial's error is returned before the tracker is consulted.
  EXPECT_TRUE(tracker_->Tracked().empty());
}

TEST_F(ProxyDialerTest, StreamsAreTrackedAsInnerTraffic) {
  table_->Put(Hop("hop", "hop.test:1080"));
  auto d = NewByName("hop", Direct());
  ASSERT_TRUE(d.has_value());
  auto c = Await(w_.ex(), (*d)->DialContext({}, "tcp", "example.com:443"));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(log_->lines, (std::vector<std::string>{"hop direct to example.com:443 (Inner)"}));
  // The fields are network, destination, inbound type and chain. The missing extra words also show
  // that no rule, counts or push flag were passed.
  EXPECT_EQ(tracker_->Tracked(), (std::vector<std::string>{"tcp example.com:443 Inner hop"}));

  // New takes the proxy itself, so "quiet" need not be in the table. The tracked count stays at
  // the one entry from the dial above.
  auto plain = New(Hop("quiet", "quiet.test:1080"), Direct(), false);
  ASSERT_TRUE(Await(w_.ex(), plain->DialContext({}, "tcp", "[2001:db8::1]:80")).has_value());
  EXPECT_EQ(tracker_->Tracked().size(), 1u) << "without statistics nothing is tracked";

  // Fails while the address is parsed, before the proxy is reached.
  auto bad = Await(w_.ex(), plain->DialContext({}, "tcp", "no-port"));
  ASSERT_FALSE(bad.has_value());
}

TEST_F(ProxyDialerTest, RelayOfThreeProxies) {
  auto a = Hop("A", "a.test:1");
  auto b = Hop("B", "b.test:2");
  auto c = Hop("C", "c.test:3");
  // The relay asks C to reach the destination through B, which reaches C's
  // server through A, which reaches B's server with its own settings.
  auto over_a = New(a, Direct(), false);
  // over_a is not an outbound dialer, so B is asked to dial through it, whereas Direct() makes A
  // dial by itself.
  auto over_b = New(b, over_a, false);
  auto m = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(m->SetRemoteAddress("example.com:443"));
  auto conn = Await(w_.ex(), c->DialContextWithDialer({}, over_b, m));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // C asks over_b for c.test:3, B is then told to reach that and asks over_a for b.test:2, which A
  // dials directly. Only A's line shows the type, as only the direct path logs it.
  EXPECT_EQ(log_->lines,
            (std::vector<std::string>{"C through a dialer to example.com:443",
                                      "B through a dialer to c.test:3",
                                      "A direct to b.test:2 (Inner)"}));
  EXPECT_TRUE(tracker_->Tracked().empty());
}

TEST_F(ProxyDialerTest, UDPStreamResolvesThroughThePacketConnection) {
  auto peer = common::net::ListenUDP(w_.ex(), Address::IP("udp", "127.0.0.1", 0));
  ASSERT_TRUE(peer.has_value());
  const uint16_t port = (*peer)->LocalAddr().Port();
  table_->Put(Hop("hop", "hop.test:1080"));
  auto d = NewByName("hop", Direct());
  ASSERT_TRUE(d.has_value());
  auto c = Await(w_.ex(), (*d)->DialContext({}, "udp4", "dns.test:" + std::to_string(port)));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(log_->lines, (std::vector<std::string>{"hop packets to dns.test:" +
                                                   std::to_string(port) + " over udp"}));
  // Tracking happens in ListenWith, before the name is resolved. The packet record carries no
  // chain, so nothing follows "Inner".
  EXPECT_EQ(tracker_->Tracked(), (std::vector<std::string>{"udp dns.test:" +
                                                           std::to_string(port) + " Inner"}));
  ASSERT_TRUE(Await(w_.ex(), (*c)->Write(Bytes("query"))).has_value());
  std::byte buf[64];
  auto got = Await(w_.ex(), (*peer)->ReadFrom(buf));
  ASSERT_TRUE(got.has_value());
  // "query" is five bytes, so the datagram arrived whole.
  EXPECT_EQ(got->size, 5u);
}

// Passes a network and a local address that would show up in the log if they were used; the
// expected line holds only the remote address and "udp".
TEST_F(ProxyDialerTest, ListenPacketIgnoresNetworkAndLocalAddress) {
  auto d = New(Hop("hop", "hop.test:1080"), Direct(), false);
  auto pc = Await(w_.ex(), d->ListenPacket({}, "tcp", "10.9.9.9:99",
                                           lib::netip::MustParseAddrPort("192.0.2.7:53")));
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(log_->lines, (std::vector<std::string>{"hop packets to 192.0.2.7:53 over udp"}));
}

// An engine dialer that records what it is asked.
class RecordingDialer final : public constant::Dialer {
 public:
  explicit RecordingDialer(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  asio::awaitable<Result<ConnPtr>> DialContext(Context, std::string network,
                                               std::string address) override {
    // Every call is refused after being logged, so tests see the request without any network
    // traffic.
    log_->Add("dial " + network + " " + address);
    co_return rt::Fail("refused");
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context, std::string network,
                                                      std::string address,
                                                      lib::netip::AddrPort remote) override {
    // A destination given as a domain arrives without a valid IP, so only its port can be printed.
    log_->Add("listen " + network + " [" + address + "] " +
              (remote.IsValid() ? remote.String() : "port " + std::to_string(remote.Port())));
    co_return rt::Fail("refused");
  }

 private:
  std::shared_ptr<Log> log_;
};

TEST_F(ProxyDialerTest, ByNameSingDialer) {
  auto rec = std::make_shared<RecordingDialer>(log_);
  // With an empty name the three calls go straight to the recording dialer and the table is not
  // consulted.
  auto direct = NewByNameSingDialer(rec, "");
  (void)Await(w_.ex(), direct->DialContext({}, "tcp", Address::Domain("tcp", "example.com", 80)));
  (void)Await(w_.ex(), direct->ListenPacket({}, Address::Domain("udp", "example.com", 53)));
  (void)Await(w_.ex(), direct->ListenPacket({}, Address::IP("udp", "192.0.2.1", 53)));
  EXPECT_EQ(log_->lines, (std::vector<std::string>{"dial tcp example.com:80",
                                                   "listen udp [] port 53",
                                                   "listen udp [] 192.0.2.1:53"}));
  // Cleared so that the last comparison covers only the dial through the proxy.
  log_->lines.clear();

  // The proxy is looked up at every dial: a replaced table is seen.
  auto by_name = NewByNameSingDialer(rec, "hop");
  auto missing = Await(w_.ex(), by_name->DialContext({}, "tcp", Address::IP("tcp", "192.0.2.1", 80)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "proxyName[hop] not found");
  // Added after by_name was created and had already failed once; the same object must find it now.
  table_->Put(Hop("hop", "hop.test:1080"));
  auto through = Await(w_.ex(), by_name->DialContext({}, "tcp", Address::IP("tcp", "192.0.2.1", 80)));
  // The dial still fails, because the recording dialer refuses the proxy's server; what matters is
  // the path in the log.
  ASSERT_FALSE(through.has_value());
  // The held dialer is not an outbound dialer: the proxy is asked to use it.
  EXPECT_EQ(log_->lines, (std::vector<std::string>{"hop through a dialer to 192.0.2.1:80",
                                                   "dial tcp hop.test:1080"}));
}

class CountingSing final : public SingDialer {
 public:
  asio::awaitable<Result<ConnPtr>> DialContext(Context, std::string, Address) override {
    ++calls;
    co_return rt::Fail("refused");
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context, Address) override {
    ++calls;
    co_return rt::Fail("refused");
  }
  // Counts the calls that got past the slow-down, so a call that ends while waiting leaves it
  // unchanged.
  std::atomic<int> calls{0};
};

TEST_F(ProxyDialerTest, SlowDownAfterRepeatedFailures) {
  auto inner = std::make_shared<CountingSing>();
  SlowDownSingDialer sd(inner, slowdown::New());
  auto [ctx, cancel] = rt::WithCancel(Context());
  // Cancelled before the first call, so any wait ends at once and the test does not sit through
  // real delays. CountingSing ignores its context and still counts.
  cancel();
  const Address dest = Address::IP("tcp", "192.0.2.1", 80);
  // The eleventh call follows ten failures, which is not yet past ten, so it still dials. After it
  // there are eleven, and the next call has to wait first.
  for (int i = 0; i < 11; ++i) {
    (void)Await(w_.ex(), sd.DialContext(ctx, "tcp", dest));
  }
  EXPECT_EQ(inner->calls.load(), 11);
  // Made through the other method on purpose: the failures of DialContext count here too, so this
  // call waits, meets the cancelled context and never reaches the inner dialer.
  auto waited = Await(w_.ex(), sd.ListenPacket(ctx, dest));
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), rt::ErrCanceled()));
  EXPECT_EQ(inner->calls.load(), 11) << "a cut-short wait does not dial";
}

}  // namespace
}  // namespace tarvok::component::proxydialer
