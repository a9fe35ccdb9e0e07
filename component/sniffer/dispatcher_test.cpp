/*
 * Tests the dispatcher from the name check up to whole connections. The TCP tests use a connected
 * pair: a writer thread plays the client while TCPSniff runs on the server end, and the result and
 * the changed metadata are then compared. The UDP test needs no network, only stub senders and
 * packets, and looks at which sender comes back. Some tests depend on real time, namely the
 * dispatcher's 1 s wait and the pause between two parts of a record.
 */
#include "component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/testing.h"
#include "component/sniffer/hello_fixture.h"
#include "component/sniffer/quic.h"

namespace tarvok::component::sniffer {
namespace {

using namespace std::chrono_literals;
using common::net::testing::Await;
using common::net::testing::TcpPair;
using common::net::testing::Worker;
using constant::Metadata;
using constant::sniffer::Type;
using lib::netip::MustParseAddr;

// Compares plain text endings without regard to label borders, so "skip.test" also matches
// "noskip.test".
class SuffixMatcher : public constant::DomainMatcher {
 public:
  explicit SuffixMatcher(std::string suffix) : suffix_(std::move(suffix)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(suffix_); }

 private:
  std::string suffix_;
};

class AddrMatcher : public constant::IpMatcher {
 public:
  explicit AddrMatcher(const char* a) : addr_(MustParseAddr(a)) {}
  bool MatchIp(const lib::netip::Addr& a) const override { return a == addr_; }

 private:
  lib::netip::Addr addr_;
};

// Without a host argument this is a bare-IP record, which is sniffed only if ParsePureIp is set.
std::shared_ptr<Metadata> Record(const char* dst, uint16_t port, std::string host = "") {
  auto m = std::make_shared<Metadata>();
  m->SrcIP = MustParseAddr("127.0.0.1");
  m->SrcPort = 40000;
  m->DstIP = MustParseAddr(dst);
  m->DstPort = port;
  m->Host = std::move(host);
  return m;
}

// The argument sets the override for TLS only; HTTP always has it off. Ports are left empty, so
// the tests rely on the sniffers' default ports.
Config TLSConfig(bool override_dest) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Type::kTLS] = SnifferConfig{override_dest, {}};
  c.Sniffers[Type::kHTTP] = SnifferConfig{false, {}};
  return c;
}

TEST(SnifferDispatcher, DomainCanReplaceTable) {
  std::vector<DomainMatcherPtr> skip = {std::make_shared<SuffixMatcher>("skip.test")};
  struct Case {
    std::string name;
    bool ok;
  };
  // The long accepted name is 249 letters plus 4 dots, 253 characters in all, with labels of 50,
  // 49, 49, 49 and 52. The 63 and 64 letter names sit on either side of the label limit.
  const std::vector<Case> cases = {
      {"example.com", true},
      {"example.com.", true},
      {".", false},
      {"", false},
      {"a b.com", false},
      {"123.456", false},  // all numeric
      {"-a.com", false},
      {"a-.com", false},
      {"_srv.example", true},
      {"a..b", false},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {std::string(249, 'a').insert(50, ".").insert(100, ".").insert(150, ".").insert(200, "."), true},
      {"x.skip.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DomainCanReplace(skip, c.name), c.ok) << c.name;
  // 253 characters is the limit, 254 with the final dot.
  std::string n253 = std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(61, 'c') +
                     "." + std::string(67, 'd');
  // The last label of 67 would be too long, so its fifth character becomes a dot, giving labels of
  // 4 and 62 at the same total length.
  n253 = n253.substr(0, 190) + "." + n253.substr(191, 62);
  ASSERT_EQ(n253.size(), 253u);
  EXPECT_TRUE(DomainCanReplace({}, n253));
  EXPECT_TRUE(DomainCanReplace({}, n253 + "."));
  // The added letter makes the last label 63 long, which is still allowed, so only the total of
  // 254 without a final dot can cause the refusal.
  EXPECT_FALSE(DomainCanReplace({}, n253 + "e"));
}

TEST(SnifferDispatcher, ReplaceDomainHonoursOverride) {
  auto m = Record("192.0.2.1", 443);
  // Starts from a mode other than normal so that the change made by ReplaceDomain is visible.
  m->DNSMode = constant::DNSMode::kDNSRedirHost;
  ReplaceDomain(*m, "example.com", false);
  EXPECT_EQ(m->SniffHost, "example.com");
  EXPECT_TRUE(m->Host.empty());
  EXPECT_TRUE(m->DstIP.IsValid());
  EXPECT_EQ(m->DNSMode, constant::DNSMode::kDNSNormal);

  auto o = Record("192.0.2.1", 443);
  ReplaceDomain(*o, "example.com", true);
  EXPECT_EQ(o->Host, "example.com");
  EXPECT_FALSE(o->DstIP.IsValid());
}

// Client and server each have their own Worker, so the client can still be sending while the
// server side waits in TCPSniff.
class TCPSniffTest : public ::testing::Test {
 protected:
  // Sends `bytes` from the client side (in two parts when split), sniffs on
  // the server side.
  TCPSniffResult Sniff(Dispatcher& d, std::shared_ptr<Metadata> m, std::vector<uint8_t> bytes,
                       size_t split = 0) {
    auto pair = TcpPair(client_.ex(), server_.ex());
    auto client = pair.client;
    // The thread uses bytes by reference, which holds because it is joined before Sniff returns.
    std::thread writer([&, client] {
      // A split of 0 sends everything at once. Empty bytes send nothing but leave the connection
      // open, so the server runs into its time-out rather than an end of stream.
      auto first = std::span<const uint8_t>(bytes).subspan(0, split ? split : bytes.size());
      if (!first.empty()) Await(client_.ex(), WriteAll(client, first));
      if (split) {
        // Long enough for the server to look at the first part alone, yet well within the 1 s it
        // waits for the rest.
        std::this_thread::sleep_for(200ms);
        Await(client_.ex(), WriteAll(client, std::span<const uint8_t>(bytes).subspan(split)));
      }
    });
    auto buffered = common::net::NewBufferedConn(pair.server);
    TCPSniffResult r = Await(server_.ex(), d.TCPSniff(buffered, m));
    // Joined before the connections are closed, so that a write still under way is not cut off.
    writer.join();
    (void)Await(client_.ex(), CloseConn(client));
    (void)Await(server_.ex(), CloseConn(pair.server));
    return r;
  }

  // The coroutine keeps the connection alive through its own pointer but does not own the bytes,
  // which must outlive the write.
  static boost::asio::awaitable<void> WriteAll(std::shared_ptr<common::net::Conn> c,
                                               std::span<const uint8_t> b) {
    auto write = c->Write(std::as_bytes(b));
    auto n = co_await std::move(write);
    EXPECT_TRUE(n.has_value());
  }
  static boost::asio::awaitable<bool> CloseConn(std::shared_ptr<common::net::Conn> c) {
    (void)c->Close();
    co_return true;
  }

  Worker client_;
  Worker server_;
};

TEST_F(TCPSniffTest, WhichConnectionsAreSniffed) {
  auto hello = testing::ClientHelloRecord();
  struct Case {
    const char* name;
    Config config;
    std::shared_ptr<Metadata> m;
    TCPSniffResult result;
    std::string host_after;
  };
  // The record used with this configuration is also on the force list, which shows that the
  // skipped address takes precedence.
  Config skip_dst = TLSConfig(true);
  skip_dst.SkipDstAddress = {std::make_shared<AddrMatcher>("192.0.2.9")};
  skip_dst.ForceDomain = {std::make_shared<SuffixMatcher>("force.test")};
  Config force = TLSConfig(false);
  // With this off, the force list alone decides which of the two named records is sniffed.
  force.ParsePureIp = false;
  force.ForceDomain = {std::make_shared<SuffixMatcher>("force.test")};
  Config skip_domain = TLSConfig(true);
  skip_domain.SkipDomain = {std::make_shared<SuffixMatcher>("example.com")};

  std::vector<Case> cases;
  cases.push_back({"bare IP, override", TLSConfig(true), Record("192.0.2.1", 443),
                   TCPSniffResult::kReplaced, "example.com"});
  cases.push_back({"bare IP, no override", TLSConfig(false), Record("192.0.2.1", 443),
                   TCPSniffResult::kReplaced, ""});
  cases.push_back({"skipped destination even for a force domain", skip_dst,
                   Record("192.0.2.9", 443, "a.force.test"), TCPSniffResult::kUnchanged,
                   "a.force.test"});
  cases.push_back({"named, not forced", force, Record("192.0.2.1", 443, "plain.test"),
                   TCPSniffResult::kUnchanged, "plain.test"});
  // Override is off here, so Host keeps its value and the sniffed "example.com" goes into
  // SniffHost only.
  cases.push_back({"force domain", force, Record("192.0.2.1", 443, "a.force.test"),
                   TCPSniffResult::kReplaced, "a.force.test"});
  cases.push_back({"port no sniffer watches", TLSConfig(true), Record("192.0.2.1", 8443),
                   TCPSniffResult::kUnchanged, ""});
  // The name is found but refused by SkipDomain, so even with override on the record stays as it
  // was.
  cases.push_back({"skip-domain name", skip_domain, Record("192.0.2.1", 443),
                   TCPSniffResult::kUnchanged, ""});
  for (auto& c : cases) {
    // A new dispatcher for each case keeps failure counts from carrying over between cases that
    // share an address.
    auto d = NewDispatcher(c.config).dispatcher;
    EXPECT_EQ(Sniff(*d, c.m, hello), c.result) << c.name;
    EXPECT_EQ(c.m->Host, c.host_after) << c.name;
    if (c.result == TCPSniffResult::kReplaced) {
      EXPECT_EQ(c.m->SniffHost, "example.com") << c.name;
    }
  }
}

TEST_F(TCPSniffTest, RecordSplitOverTwoSegmentsIsAwaited) {
  auto d = NewDispatcher(TLSConfig(true)).dispatcher;
  auto m = Record("192.0.2.1", 443);
  // The first 20 bytes are not a whole record, so a name can be found only if SniffDomain waits
  // for the remainder and tries again.
  EXPECT_EQ(Sniff(*d, m, testing::ClientHelloRecord(), 20), TCPSniffResult::kReplaced);
  EXPECT_EQ(m->Host, "example.com");
}

TEST_F(TCPSniffTest, HTTPOnPort80) {
  auto d = NewDispatcher(TLSConfig(true)).dispatcher;
  auto m = Record("192.0.2.1", 80);
  std::string req = "GET / HTTP/1.1\r\nHost: web.test\r\n\r\n";
  EXPECT_EQ(Sniff(*d, m, std::vector<uint8_t>(req.begin(), req.end())), TCPSniffResult::kReplaced);
  // HTTP's own override setting is off here: only the sniffed host is set.
  EXPECT_EQ(m->SniffHost, "web.test");
  EXPECT_TRUE(m->Host.empty());
}

// Follows the count for one destination. The third connection starts at 4, which is not above the
// threshold of 5, so it still waits; it leaves the count at 6, and the next connection is skipped.
TEST_F(TCPSniffTest, ServerFirstPeersAreSkippedAfterRepeatedFailures) {
  Config c = TLSConfig(true);
  c.ForceDomain = {std::make_shared<SuffixMatcher>("force.test")};
  auto d = NewDispatcher(c).dispatcher;
  // Each silent client costs a 1 s wait, is closed, and counts twice.
  for (uint8_t want : {2, 4, 6}) {
    auto m = Record("192.0.2.7", 443);
    EXPECT_EQ(Sniff(*d, m, {}), TCPSniffResult::kClosed);
    EXPECT_EQ(d->FailureCount(*m), want);
  }
  // From the fourth connection on the address is skipped without a wait.
  auto start = std::chrono::steady_clock::now();
  auto skipped = Record("192.0.2.7", 443);
  // A complete hello is sent, so kUnchanged can only come from the skip and not from missing data.
  EXPECT_EQ(Sniff(*d, skipped, testing::ClientHelloRecord()), TCPSniffResult::kUnchanged);
  // The limit lies below the 1 s wait, so a run that waited for a time-out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // A force domain is still sniffed, and its success resets the count.
  auto forced = Record("192.0.2.7", 443, "a.force.test");
  EXPECT_EQ(Sniff(*d, forced, testing::ClientHelloRecord()), TCPSniffResult::kReplaced);
  EXPECT_EQ(d->FailureCount(*forced), 0);
}

// Does nothing; the UDP test only compares its address with that of the returned sender.
class NullSender : public constant::PacketSender {
 public:
  void AddMapping(const Metadata&, const Metadata&) override {}
  void Close() override {}
  boost::asio::awaitable<Status> DoSniff(std::shared_ptr<Metadata>) override { co_return Status(); }
  boost::asio::awaitable<void> Process(std::shared_ptr<constant::PacketConn>,
                                       std::shared_ptr<constant::WriteBackProxy>) override {
    co_return;
  }
  lib::netip::Addr RestoreReadFrom(lib::netip::Addr ip) const override { return ip; }
  boost::asio::awaitable<void> Send(std::shared_ptr<constant::PacketAdapter>) override { co_return; }
};

// Its data is empty, so no name can be read from it directly and the result depends on the record
// and the configured sniffers.
class FakePacket : public constant::PacketAdapter {
 public:
  explicit FakePacket(std::shared_ptr<constant::Metadata> m) : m_(std::move(m)) {}
  const std::string& Key() const override { return key_; }
  std::shared_ptr<constant::Metadata> Metadata() const override { return m_; }
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  boost::asio::awaitable<lib::runtime::Result<size_t>> WriteBack(std::span<const std::byte>,
                                                                 common::net::Address) override {
    co_return size_t{0};
  }
  common::net::Address LocalAddr() const override { return {}; }

 private:
  std::string key_ = "k";
  std::shared_ptr<constant::Metadata> m_;
};

TEST(SnifferDispatcher, UDPFlowsTo443GetTheQuicWrapper) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Type::kQUIC] = SnifferConfig{true, {}};
  auto d = NewDispatcher(c).dispatcher;
  auto sender = std::make_shared<NullSender>();
  auto wrapped = d->UDPSniff(std::make_shared<FakePacket>(Record("192.0.2.1", 443)), sender);
  EXPECT_NE(wrapped, sender);
  // Being a different object is not enough; the type shows that the QUIC sniffer did the wrapping.
  EXPECT_NE(std::dynamic_pointer_cast<QuicPacketSender>(wrapped), nullptr);
  // No configured sniffer watches port 53, so the very same sender must come back.
  EXPECT_EQ(d->UDPSniff(std::make_shared<FakePacket>(Record("192.0.2.1", 53)), sender), sender);
}

TEST(SnifferDispatcher, UnknownTypeGivesAnEmptyDispatcher) {
  Config c;
  c.Enable = true;
  // The value 7 is cast in to reach the branch where NewSniffer returns an error.
  c.Sniffers[static_cast<Type>(7)] = SnifferConfig{};
  auto r = NewDispatcher(c);
  EXPECT_FALSE(r.err.Ok());
  EXPECT_EQ(r.err.Message(), "unsupported sniffer");
  ASSERT_NE(r.dispatcher, nullptr);
  // The configuration asked for Enable, so false shows that none of its settings reached the
  // returned dispatcher.
  EXPECT_FALSE(r.dispatcher->Enable());
}

}  // namespace
}  // namespace tarvok::component::sniffer
