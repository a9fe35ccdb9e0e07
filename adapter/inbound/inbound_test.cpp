/*
 * Covers the address lists, the record builders and the listening helpers. The lists and the
 * listen options are process-wide, so a test sets the state it needs first and several put it back
 * at the end. The builders run against a fake connection with fixed addresses. The listening tests
 * open real sockets and read their options back from the kernel.
 */
#include "adapter/inbound/inbound.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "adapter/inbound/listen.h"
#include "common/net/rawconn.h"
#include "component/keepalive/keepalive.h"
#include "lib/runtime/test_util.h"

namespace tarvok::adapter::inbound {
namespace {

using common::net::Address;
using lib::netip::MustParseAddr;
using lib::netip::ParsePrefix;

// Dereferences the parse result unchecked, so it is meant for valid literals.
lib::netip::Prefix P(std::string_view s) { return *ParsePrefix(s); }

TEST(InboundLists, LanAllowDenyTable) {
  SetAllowedIPs({P("0.0.0.0/0"), P("::/0")});
  SetDisAllowedIPs({P("192.168.1.0/24")});
  struct Case {
    Address addr;
    bool allowed;
  } cases[] = {
      {Address::IP("tcp", "192.168.1.5", 1000), false},
      {Address::IP("tcp", "10.0.0.2", 1000), true},
      {Address::IP("tcp", "::ffff:192.168.1.5", 1000), false},
      {Address::IP("tcp", "2001:db8::1", 1000), true},
      {Address::Domain("tcp", "example.com", 80), false},
      {Address(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRemoteAddrDisAllowed(c.addr), c.allowed) << c.addr.String();
  }
  // An empty allowed list admits nobody, loopback included.
  SetAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Address::IP("tcp", "10.0.0.2", 1)));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Address::IP("tcp", "127.0.0.1", 1)));
  SetAllowedIPs({P("10.0.0.0/8")});
  SetDisAllowedIPs({});
  EXPECT_TRUE(IsRemoteAddrDisAllowed(Address::IP("tcp", "::ffff:10.1.2.3", 1)));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Address::IP("tcp", "::a01:203", 1)));  // not mapped
}

TEST(InboundLists, SkipAuth) {
  SetSkipAuthPrefixes({});
  EXPECT_FALSE(SkipAuthRemoteAddr(Address::IP("tcp", "127.0.0.1", 5)));
  SetSkipAuthPrefixes({P("127.0.0.1/32")});
  EXPECT_TRUE(SkipAuthRemoteAddr(Address::IP("tcp", "127.0.0.1", 5)));
  EXPECT_TRUE(SkipAuthRemoteAddr(Address::IP("tcp", "::ffff:127.0.0.1", 5)));
  EXPECT_FALSE(SkipAuthRemoteAddr(Address::IP("tcp", "127.0.0.2", 5)));
  // Empties the process-wide list again so that later tests do not inherit the waiver.
  SetSkipAuthPrefixes({});
}

// Stands in for an accepted connection where the builders ask for its addresses. Reads and writes
// finish at once with 0 bytes and the executor is empty, so it cannot carry traffic.
class FakeConn final : public common::net::Conn {
 public:
  boost::asio::awaitable<lib::runtime::Result<size_t>> Read(std::span<std::byte>) override {
    co_return 0;
  }
  boost::asio::awaitable<lib::runtime::Result<size_t>> Write(std::span<const std::byte>) override {
    co_return 0;
  }
  lib::runtime::Status Close() override { return {}; }
  Address LocalAddr() const override { return Address::IP("tcp", "127.0.0.1", 7890); }
  Address RemoteAddr() const override { return Address::IP("tcp", "10.0.0.2", 51000); }
  lib::runtime::Status SetReadDeadline(common::net::Deadline) override { return {}; }
  lib::runtime::Status SetWriteDeadline(common::net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return {}; }
};

TEST(InboundBuilders, SocketTargets) {
  auto conn = std::make_shared<FakeConn>();
  // Type 3, then the length 12, which counts the trailing dot of "example.com."; the builder
  // strips that dot. The port bytes 0x01 0xBB make 443.
  std::vector<uint8_t> name = {3, 12};
  for (char c : std::string("example.com.")) name.push_back(static_cast<uint8_t>(c));
  name.push_back(0x01);
  name.push_back(0xBB);
  // Additions run in list order, so the second name replaces the first.
  auto [c1, m1] = NewSocket(name, conn, constant::Type::kSOCKS5,
                            {WithInName("a"), WithInName("b")});
  EXPECT_EQ(m1->Host, "example.com");
  EXPECT_EQ(m1->DstPort, 443);
  EXPECT_FALSE(m1->DstIP.IsValid());
  EXPECT_EQ(m1->InName, "b");
  EXPECT_EQ(m1->SrcIP, MustParseAddr("10.0.0.2"));
  EXPECT_EQ(m1->SrcPort, 51000);
  EXPECT_EQ(m1->InPort, 7890);

  // An IP spelled as a domain target stays in Host and is not turned into DstIP.
  std::vector<uint8_t> ipname = {3, 8, '1', '0', '.', '0', '.', '0', '.', '1', 0, 80};
  auto [c2, m2] = NewSocket(ipname, conn, constant::Type::kSOCKS5, {});
  EXPECT_EQ(m2->Host, "10.0.0.1");
  EXPECT_FALSE(m2->DstIP.IsValid());

  std::vector<uint8_t> mapped = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80};
  auto [c3, m3] = NewSocket(mapped, conn, constant::Type::kSOCKS5, {});
  EXPECT_EQ(m3->DstIP, MustParseAddr("10.0.0.1"));
  EXPECT_TRUE(m3->DstIP.Is4());

  // The brackets come off when the text is split and go back on when it is joined, so the port is
  // not mistaken for part of the address.
  auto [c4, m4] = NewHTTPS("[2001:db8::1]:8443", conn, {});
  EXPECT_EQ(m4->DstIP, MustParseAddr("2001:db8::1"));
  EXPECT_EQ(m4->DstPort, 8443);
  EXPECT_EQ(m4->Type, constant::Type::kHTTPS);
  EXPECT_TRUE(m4->RawSrcAddr.Valid());
}

TEST(InboundListen, PreResolveTable) {
  // A name other than localhost fails on a known network. Text without a port, with an empty host
  // or for a network such as unix passes through unchanged.
  struct Case {
    const char* network;
    const char* address;
    const char* want;  // nullptr = error
  } cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890"},
      {"tcp6", "localhost:7890", "[::1]:7890"},
      {"udp", "localhost:53", "127.0.0.1:53"},
      {"tcp", "myhost:7890", nullptr},
      {"tcp", ":7890", ":7890"},
      {"tcp", "0.0.0.0:7890", "0.0.0.0:7890"},
      {"tcp", "localhost", "localhost"},
      {"unix", "myhost:1", "myhost:1"},
  };
  for (const auto& c : cases) {
    auto r = PreResolve(c.network, c.address);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().Message(), fmt::format("invalid network address: {}", c.address));
    } else {
      ASSERT_TRUE(r) << c.address;
      EXPECT_EQ(*r, c.want);
    }
  }
  // Relies on both options still having their defaults, so a test that turns one on has to turn it
  // off again.
  EXPECT_FALSE(Tfo());
  EXPECT_FALSE(MPTCP());
  SetTfo(true);
  EXPECT_TRUE(Tfo());
  SetTfo(false);
}

// Returns -1 when the option cannot be read, which keeps failure apart from 0, an option that is
// off.
int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// The descriptor of this process's listening socket on port.
int ListeningFd(uint16_t port) {
  // Tries descriptors 0 to 4095 in turn. getsockname fails on those that are not open sockets, and
  // SO_ACCEPTCONN rules out accepted connections, which share the listener's port.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port &&
        IntOption(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1) {
      return fd;
    }
  }
  return -1;
}

// Accepts one connection on l and reports its SO_KEEPALIVE.
boost::asio::awaitable<int> AcceptedKeepAlive(std::shared_ptr<common::net::Listener> l) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Dialing first works on one coroutine because the kernel completes the handshake into the
  // accept queue before Accept is called.
  auto dial = common::net::DialTCP(ex, l->Addr());
  auto client = co_await std::move(dial);
  if (!client) co_return -1;
  auto accept = l->Accept();
  auto c = co_await std::move(accept);
  (void)(*client)->Close();
  if (!c) co_return -1;
  // Stays -1 when the connection gives no raw access, so that case reads as neither on nor off.
  int v = -1;
  auto* accessor = common::net::FindCapability<common::net::RawConnAccessor>(c->get());
  if (accessor != nullptr) {
    if (auto raw = accessor->SyscallConn()) {
      (void)(*raw)->Control([&v](int fd) { v = IntOption(fd, SOL_SOCKET, SO_KEEPALIVE); });
    }
  }
  (void)(*c)->Close();
  co_return v;
}

// Empty parts are kept: "a,,b," has three commas and gives four entries, and empty text gives one
// empty entry.
TEST(InboundListen, SplitListenTable) {
  struct Case {
    const char* listen;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"127.0.0.1:1", {"127.0.0.1:1"}},
      {"127.0.0.1:1,[::1]:2", {"127.0.0.1:1", "[::1]:2"}},
      {"a,,b,", {"a", "", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitListen(c.listen), c.want) << c.listen;
}

TEST(InboundListen, SocketOptionsFollowTheSharedConfiguration) {
  auto ex = lib::runtime::testing::SharedRuntime().Next();
  using lib::runtime::testing::RunOn;

  // Port 0 lets the kernel pick a free port, which Addr() then reports.
  auto plain = Listen(ex, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(plain);
  int fd = ListeningFd((*plain)->Addr().Port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_FASTOPEN), 0);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  EXPECT_EQ(RunOn(ex, AcceptedKeepAlive(*plain)), 1);

  SetTfo(true);
  SetMPTCP(true);
  auto tuned = Listen(ex, "tcp", "127.0.0.1:0");
  // Options are read when Listen opens the socket, so resetting them now leaves tuned as it is. It
  // comes before the assertion, so a failed open does not leave them on.
  SetTfo(false);
  SetMPTCP(false);
  ASSERT_TRUE(tuned);
  fd = ListeningFd((*tuned)->Addr().Port());
  ASSERT_GE(fd, 0);
  EXPECT_GT(IntOption(fd, IPPROTO_TCP, TCP_FASTOPEN), 0);
  // Multipath only where this kernel offers it.
  int probe = socket(AF_INET, SOCK_STREAM, 262);
  // Where the probe socket cannot be opened, the listener is expected to have fallen back to plain
  // TCP.
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PROTOCOL), probe >= 0 ? 262 : IPPROTO_TCP);
  if (probe >= 0) close(probe);
  (void)(*tuned)->Close();

  // Switching keep-alive off reaches listeners opened afterwards; the one
  // opened before keeps its setting.
  component::keepalive::SetDisableKeepAlive(true);
  int later = -1;
  // Allows for the switch taking effect with a delay: up to 500 tries with 10 ms between them,
  // about five seconds of waiting. A failed probe of -1 is retried as well.
  for (int i = 0; i < 500 && later != 0; ++i) {
    auto l = Listen(ex, "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    later = RunOn(ex, AcceptedKeepAlive(*l));
    (void)(*l)->Close();
    if (later != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(later, 0);
  // The listener opened before the switch still hands out connections with keep-alive on.
  EXPECT_EQ(RunOn(ex, AcceptedKeepAlive(*plain)), 1);
  (void)(*plain)->Close();
  component::keepalive::SetDisableKeepAlive(false);
}

}  // namespace
}  // namespace tarvok::adapter::inbound
