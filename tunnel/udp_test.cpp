/*
 * Pushes fake client datagrams through HandleUDPPacket and checks what comes out at both ends: how
 * often the stub outbound was asked for a socket, and which replies and drops reached the shared
 * Client. Where an answer is expected, traffic crosses real loopback sockets to an echo server.
 * The tunnel works asynchronously, so the tests poll for a result instead of reading it straight
 * after sending. Proxy table, rules, timing and running state belong to the whole process, so the
 * fixture sets them up before each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "adapter/outbound/builtin.h"
#include "component/nat/nat.h"
#include "component/resolver/resolver.h"
#include "lib/runtime/runtime.h"
#include "tunnel/internal.h"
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
using namespace std::chrono_literals;

// The predicate runs on the calling thread while the tunnel works elsewhere, so it must read
// shared state through an atomic or under its lock.
template <typename Pred>
bool Eventually(Pred p, std::chrono::milliseconds bound = 5000ms) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return p();
}

// What the client gets back, shared by its datagrams.
struct Client {
  // Guards replies only; dropped is atomic and is read without it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> replies;  // (from, data)
  std::atomic<int> dropped{0};
};

class FakePacket final : public constant::UDPPacket {
 public:
  FakePacket(std::shared_ptr<Client> client, std::string data, net::Address local)
      : client_(std::move(client)), data_(std::move(data)), local_(std::move(local)) {}
  std::span<const std::byte> Data() const override {
    return std::as_bytes(std::span(data_.data(), data_.size()));
  }
  // Only counts. The bytes stay in data_, so a span from Data() remains valid for as long as the
  // packet lives.
  void Drop() override { client_->dropped++; }
  net::Address LocalAddr() const override { return local_; }
  boost::asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                                   net::Address from) override {
    // No suspension point follows, so the lock is released on the thread that took it.
    std::lock_guard lock(client_->mu);
    // Copies the bytes, because the span points into the caller's buffer.
    client_->replies.emplace_back(from.String(),
                                  std::string(reinterpret_cast<const char*>(data.data()),
                                              data.size()));
    co_return data.size();
  }

 private:
  std::shared_ptr<Client> client_;
  std::string data_;
  net::Address local_;
};

// Fails each request with the given error or, when that is empty, opens a fresh loopback socket.
class UdpOutbound final : public Base {
 public:
  explicit UdpOutbound(Error fail = {}) : Base(Opt()), fail_(std::move(fail)) {}
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context, std::shared_ptr<Metadata>) override {
    // Counted before the failure check, so failed attempts show up in listens too.
    listens++;
    if (fail_) co_return Fail(fail_);
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    if (!pc) co_return Fail(pc.error());
    auto self = this;
    // The callback holds a raw pointer to this outbound, which must therefore outlive any call
    // made through the connection.
    co_return adapter::outbound::NewPacketConn(
        *pc, *this, [self](Context c, std::shared_ptr<Metadata> m) {
          return self->ResolveUDP(std::move(c), std::move(m));
        });
  }
  std::atomic<int> listens{0};

 private:
  static BaseOption Opt() {
    BaseOption o;
    o.Name = "udp-out";
    o.Type = constant::AdapterType::kSocks5;
    o.UDP = true;
    return o;
  }
  Error fail_;
};

// Takes the pointer by value so the coroutine frame keeps the socket object alive after EchoServer
// is gone. A failed read is the only way out of the loop. A datagram "one" comes back as "re:one".
boost::asio::awaitable<void> Echo(std::shared_ptr<net::PacketConn> pc) {
  std::array<std::byte, 2048> buf;
  for (;;) {
    auto read = pc->ReadFrom(buf);
    auto r = co_await std::move(read);
    if (!r) co_return;
    std::string reply = "re:" + std::string(reinterpret_cast<const char*>(buf.data()), r->size);
    auto write = pc->WriteTo(std::as_bytes(std::span(reply.data(), reply.size())), r->from);
    (void)co_await std::move(write);
  }
}

struct EchoServer {
  std::shared_ptr<net::PacketConn> pc;
  explicit EchoServer(boost::asio::any_io_executor ex)
      : pc(*net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0))) {
    lib::runtime::Spawn(ex, Echo(pc));
  }
  ~EchoServer() { (void)pc->Close(); }
  uint16_t Port() const { return pc->LocalAddr().Port(); }
};

// The source address and port must match the local address Send gives the packet, since both
// describe the same client.
std::shared_ptr<Metadata> UdpRecord(uint16_t src_port, uint16_t dst_port) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  m->Type = constant::Type::kSOCKS5;
  m->SrcIP = lib::netip::MustParseAddr("192.168.1.2");
  m->SrcPort = src_port;
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = dst_port;
  return m;
}

void Send(const std::shared_ptr<Client>& c, uint16_t src_port, uint16_t dst_port,
          std::string data) {
  auto local = net::Address::IP("udp", "192.168.1.2", src_port);
  HandleUDPPacket(std::make_shared<FakePacket>(c, std::move(data), local),
                  UdpRecord(src_port, dst_port));
}

// A cast to a reference throws if the table is of another type, so a mismatch fails the test at
// once.
component::nat::Table& Nat() { return dynamic_cast<component::nat::Table&>(*detail::NatTable()); }

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OnRunning();
    SetMode(TunnelMode::kRule);
    detail::Timing t;
    t.max_attempts = 1;
    // Short enough for a quiet flow to expire well within the 5 s limit of Eventually.
    t.udp_timeout = 300ms;
    detail::SetTimingForTest(t);
  }
  void TearDown() override {
    UpdateProxiesForTest({}, {});
    detail::SetTimingForTest(detail::Timing{});
  }
  // With no rules installed, the tests expect rule mode to send datagrams to the proxy named
  // DIRECT.
  void InstallDirect(std::shared_ptr<UdpOutbound> out) {
    ProxyTable t;
    t["DIRECT"] = adapter::NewProxy(std::move(out));
    UpdateProxiesForTest(std::move(t), {});
    UpdateRulesForTest({}, {}, {});
  }
};

// The count follows the processors but not below four: 2 gives 4, 8 gives 8.
TEST(UdpQueues, AtLeastFourOnePerProcessor) {
  EXPECT_EQ(detail::QueueCountFor(2), 4u);
  EXPECT_EQ(detail::QueueCountFor(8), 8u);
  EXPECT_GE(detail::UDPQueueCount(), 4u);
}

TEST_F(UdpTest, OneSourceManyDestinationsIsOneFlowUntilItGoesQuiet) {
  auto ex = lib::runtime::Runtime::Default().Next();
  EchoServer a(ex), b(ex);
  auto out = std::make_shared<UdpOutbound>();
  InstallDirect(out);
  auto client = std::make_shared<Client>();
  Send(client, 40001, a.Port(), "one");
  Send(client, 40001, b.Port(), "two");
  Send(client, 40001, a.Port(), "three");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(client->mu);
    return client->replies.size() == 3;
  }));
  // Three datagrams to two destinations shared one socket, so the flow depends on the source and
  // not on the destination.
  EXPECT_EQ(out->listens.load(), 1);
  {
    std::lock_guard lock(client->mu);
    std::set<std::string> got;
    // Replies from two servers may arrive in any order, hence a set. The three expected strings
    // differ, so none is lost by merging.
    for (auto& [from, data] : client->replies) got.insert(from + " " + data);
    EXPECT_EQ(got, (std::set<std::string>{
                       "127.0.0.1:" + std::to_string(a.Port()) + " re:one",
                       "127.0.0.1:" + std::to_string(b.Port()) + " re:two",
                       "127.0.0.1:" + std::to_string(a.Port()) + " re:three"}));
  }
  EXPECT_EQ(client->dropped.load(), 3);  // every buffer given back after sending
  // Silence past the flow time-out removes the flow; the next datagram dials
  // again.
  ASSERT_TRUE(Eventually([] { return Nat().Size() == 0; }));
  Send(client, 40001, a.Port(), "four");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(client->mu);
    return client->replies.size() == 4;
  }));
  EXPECT_EQ(out->listens.load(), 2);
  // Waits for the second flow to end while the outbound and echo servers are still in scope.
  ASSERT_TRUE(Eventually([] { return Nat().Size() == 0; }));
}

TEST_F(UdpTest, DialFailureDropsQueuedDatagramsAndTheEntry) {
  detail::Timing t = detail::GetTiming();
  // Ten attempts are allowed so that the later count of one shows the error itself stopped the
  // retries. With the fixture's limit of one, that check would prove nothing.
  t.max_attempts = 10;
  t.backoff_min = 1ms;
  t.backoff_max = 2ms;
  detail::SetTimingForTest(t);
  auto out = std::make_shared<UdpOutbound>(
      lib::runtime::Errorf("dns resolve failed: {}", component::resolver::ErrIPNotFound()));
  InstallDirect(out);
  // One datagram: one attempt, since no other can help after the
  // resolver's not-found error.
  auto client = std::make_shared<Client>();
  Send(client, 40002, 9, "x");
  ASSERT_TRUE(Eventually([&] { return client->dropped.load() == 1; }));
  EXPECT_TRUE(Eventually([] { return Nat().Size() == 0; }));
  EXPECT_EQ(out->listens.load(), 1);
  // Datagrams that queued up behind a failing dial are dropped with it (a
  // later one may open a new flow and fail the same way).
  for (int i = 0; i < 5; ++i) Send(client, 40002, 9, "x");
  // One drop from before plus five new ones. The listen count is not checked again, as it depends
  // on how many datagrams joined each failing flow.
  ASSERT_TRUE(Eventually([&] { return client->dropped.load() == 6; }));
  EXPECT_TRUE(Eventually([] { return Nat().Size() == 0; }));
  std::lock_guard lock(client->mu);
  EXPECT_TRUE(client->replies.empty());
}

TEST_F(UdpTest, RejectSwallowsDatagramsWithoutLookupOrAnswer) {
  // Installed only to show that it stays unused; its listen count must remain zero.
  auto direct = std::make_shared<UdpOutbound>();
  ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(direct);
  table["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  UpdateProxiesForTest(std::move(table), {});
  UpdateRulesForTest({}, {}, {});
  auto client = std::make_shared<Client>();
  for (int i = 0; i < 3; ++i) {
    auto m = UdpRecord(40004, 53);
    // Clears the address so that the destination is known by host name alone.
    m->DstIP = lib::netip::Addr();
    m->Host = "name.invalid";  // never resolved: REJECT needs no address
    m->SpecialProxy = "REJECT";
    HandleUDPPacket(std::make_shared<FakePacket>(client, "query",
                                                 net::Address::IP("udp", "192.168.1.2", 40004)),
                    m);
  }
  ASSERT_TRUE(Eventually([&] { return client->dropped.load() == 3; }));
  EXPECT_TRUE(Eventually([] { return Nat().Size() == 0; }));
  EXPECT_EQ(direct->listens.load(), 0);
  std::lock_guard lock(client->mu);
  EXPECT_TRUE(client->replies.empty());
}

TEST_F(UdpTest, NotAdmittedIsDropped) {
  OnSuspend();
  auto out = std::make_shared<UdpOutbound>();
  InstallDirect(out);
  auto client = std::make_shared<Client>();
  Send(client, 40003, 9, "x");
  // Waiting for the drop first gives the zero listen count meaning, since the datagram has been
  // dealt with by then.
  ASSERT_TRUE(Eventually([&] { return client->dropped.load() == 1; }));
  EXPECT_EQ(out->listens.load(), 0);
  // If the assertion above returns early this is skipped, but SetUp calls OnRunning again for the
  // next test of the fixture.
  OnRunning();
}

}  // namespace
}  // namespace tarvok::tunnel
