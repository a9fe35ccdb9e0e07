// The TUN device and the system stack inside a network namespace that this
// test process enters before any worker thread starts, so every socket of
// the engine and of the tools it runs lives there. Only documentation
// addresses are used; they are routed into the device and never leave it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "common/testutil/netns.h"
#include "component/tun/stack.h"
#include "component/tun/tun.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::tun {
namespace {

namespace tu = common::testutil;
using lib::netip::MustParsePrefix;

// Not an owner: the environment below holds the namespace, so the pointer is good from its SetUp
// until its TearDown.
tu::NetNamespace* g_ns = nullptr;

// Global environment whose SetUp googletest runs before the first test. A failed assertion in it
// means the process has not moved, and what the tests do to routes and rules is meant for the new
// namespace.
class Namespace : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ns_ = tu::NetNamespace::Create("tun", &why);
    ASSERT_TRUE(ns_) << why;
    // A named namespace is entered through its file under /var/run/netns. The descriptor is needed
    // just for setns, which moves the calling thread alone; threads and child processes started
    // later inherit the namespace from it.
    int fd = ::open(("/var/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Only this thread exists yet: every later thread starts inside.
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    g_ns = ns_.get();
  }
  void TearDown() override { ns_.reset(); }

 private:
  std::unique_ptr<tu::NetNamespace> ns_;
};
// Registration has to happen before RUN_ALL_TESTS, so it is done by a static initializer.
// Googletest takes ownership of the object and deletes it; do not delete it here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

// Snapshot of the policy rules and of the routes in all tables, for IPv4 and IPv6, as one string.
// Tests compare two snapshots for equality, so one leftover rule or route in any table is enough
// to fail them.
std::string Routing() {
  std::string out;
  for (auto argv : {std::vector<std::string>{"ip", "rule"}, {"ip", "-6", "rule"},
                    {"ip", "route", "show", "table", "all"}, {"ip", "-6", "route", "show", "table", "all"}}) {
    out += tu::RunCommand(argv).output;
  }
  return out;
}

// Echoes streams, answers datagrams with "echo:" and the payload, and lets
// the stack answer pings.
class EchoHandler final : public Handler {
 public:
  boost::asio::awaitable<void> NewConnection(std::shared_ptr<common::net::Conn> conn, AddrPort,
                                             AddrPort destination) override {
    {
      // Recorded before the first byte is echoed, so a client that has its echo back can read
      // LastDestination without further waiting.
      std::lock_guard lock(mu_);
      last_destination_ = destination.String();
    }
    // Lives in the coroutine's frame, so the spans given to Read and Write stay valid while the
    // coroutine is suspended.
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto read = conn->Read(buf);
      auto n = co_await std::move(read);
      if (!n) break;
      auto write = conn->Write(std::span(buf).first(*n));
      auto w = co_await std::move(write);
      if (!w) break;
    }
    (void)conn->Close();
  }
  void NewPacket(std::vector<uint8_t> payload, AddrPort, AddrPort destination,
                 std::shared_ptr<PacketWriter> writer) override {
    std::string reply = "echo:" + std::string(payload.begin(), payload.end());
    // Above 100 bytes the reply is twice the size of the query: 2001 bytes give 4002, which no
    // longer fits a 1500-byte MTU. A one-byte "q" gives "echo:q".
    if (payload.size() > 100) reply = std::string(payload.size() * 2, 'r');
    (void)writer->WritePacket(std::as_bytes(std::span(reply)), destination);
  }
  Result<std::shared_ptr<PingConn>> PrepareConnection(std::string_view, const AddrPort&,
                                                      const AddrPort&) override {
    // A null connection without an error tells the stack to answer the echo requests itself.
    return std::shared_ptr<PingConn>();
  }
  std::string LastDestination() {
    std::lock_guard lock(mu_);
    return last_destination_;
  }

 private:
  // Guards last_destination_, which is written in a connection's task and read from the test's
  // thread.
  std::mutex mu_;
  std::string last_destination_;
};

Options DeviceOptions(const std::string& name) {
  Options o;
  o.name = name;
  o.mtu = 1500;
  o.inet4_address = {MustParsePrefix("198.18.0.1/30")};
  o.inet6_address = {MustParsePrefix("fdfe:dcba:9876::1/126")};
  o.auto_route = true;
  o.bypass_mark = 8228;
  return o;
}

int Socket(int family, int type) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  // Ten seconds at most for a blocking call, so a lost packet fails an assertion instead of
  // hanging the run. On Linux the send time-out also bounds connect, and the receive time-out also
  // bounds accept.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Returns storage big enough for either family and sets len to the size of the one used, which the
// socket calls need. Ports are converted to network order; the address bytes are copied as they
// are. Fields not set here, such as the IPv6 scope, stay zero.
sockaddr_storage SockAddr(const AddrPort& ap, socklen_t* len) {
  sockaddr_storage ss{};
  if (ap.Addr().Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ap.Port());
    auto b = ap.Addr().As4();
    std::memcpy(&sa->sin_addr, b.data(), 4);
    *len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(ap.Port());
    auto b = ap.Addr().As16();
    std::memcpy(&sa->sin6_addr, b.data(), 16);
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

// A device with a started stack of kind over it; adjust may add settings to
// the stack's options. Close the stack before the device.
struct Running {
  // Declared before the stack on purpose of order: members are destroyed in reverse, so when a
  // failed assertion leaves a test early, the stack still goes before the device it points to.
  std::unique_ptr<Device> device;
  std::unique_ptr<Stack> stack;
};
// Uses EXPECT because ASSERT cannot be used in a function that returns a value. When opening the
// device or creating the stack fails, the result has a null stack, so callers must check it before
// use.
Running StartStack(const std::string& device_name, const char* kind, std::shared_ptr<Handler> handler,
                   const std::function<void(StackOptions&)>& adjust = {}) {
  Running r;
  auto device = Open(DeviceOptions(device_name));
  EXPECT_TRUE(device) << device.error().Message();
  if (!device) return r;
  r.device = std::move(*device);
  StackOptions so;
  so.device = r.device.get();
  so.inet4_address = {MustParsePrefix("198.18.0.1/30")};
  so.inet6_address = {MustParsePrefix("fdfe:dcba:9876::1/126")};
  so.handler = std::move(handler);
  // Runs after the defaults are filled in, so a test can override them as well as add to them.
  if (adjust) adjust(so);
  auto stack = NewStack(kind, so);
  EXPECT_TRUE(stack);
  if (!stack) return r;
  EXPECT_TRUE((*stack)->Start());
  r.stack = std::move(*stack);
  return r;
}

TEST(TunStackPeer, CarriesTcpUdpAndAnswersPings) {
  // Both rounds use the same device name, so the second can start only once the first has given it
  // up.
  for (const char* kind : {"system", "gvisor"}) {
    SCOPED_TRACE(kind);
    auto handler = std::make_shared<EchoHandler>();
    auto [device, stack] = StartStack("tvktun0", kind, handler);
    ASSERT_TRUE(stack);

    for (const char* dst : {"203.0.113.7:80", "[2001:db8::7]:80"}) {
      auto ap = lib::netip::MustParseAddrPort(dst);
      int fd = Socket(ap.Addr().Is4() ? AF_INET : AF_INET6, SOCK_STREAM);
      socklen_t len;
      auto sa = SockAddr(ap, &len);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << dst << ": " << strerror(errno);
      std::string sent(200000, 'x');
      // The pattern repeats every 23 bytes, which does not divide usual segment sizes. If 1460
      // bytes were lost or swapped, the text after them would be off by 11 letters and the
      // comparison would fail.
      for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
      // Everything is sent before the first read, so the echo has to wait in the buffers on the
      // way back meanwhile. A much larger payload could fill them, stall the echo loop and run
      // this send into its time-out.
      ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
      std::string got;
      char buf[65536];
      // TCP keeps no message boundaries, so the echo is collected piece by piece. Zero (closed
      // early) or -1 (time-out) fails the assertion.
      while (got.size() < sent.size()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << dst;
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(got, sent) << dst;
      // The inbound must be told the address the client dialled, not the listener address that the
      // system path rewrites segments to.
      EXPECT_EQ(handler->LastDestination(), dst);
      ::close(fd);

      // A reply of 401 bytes fits; one of 4002 is fragmented to the MTU and
      // reassembled by the kernel.
      for (size_t size : {1, 2001}) {
        int u = Socket(ap.Addr().Is4() ? AF_INET : AF_INET6, SOCK_DGRAM);
        auto ua = SockAddr(lib::netip::AddrPort(ap.Addr(), 53), &len);
        std::string q(size, 'q');
        // The 2001-byte query is itself larger than the MTU, so the kernel fragments it on the way
        // out. The handler's reply length depends on the payload size, so getting 4002 bytes back
        // shows that the query arrived whole.
        ASSERT_EQ(::sendto(u, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ua), len),
                  static_cast<ssize_t>(q.size()));
        std::vector<char> r(65536);
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(u, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        ASSERT_GT(n, 0) << dst << " " << size;
        const std::string want = size > 100 ? std::string(size * 2, 'r') : "echo:" + q;
        EXPECT_EQ(std::string(r.data(), static_cast<size_t>(n)), want);
        ::close(u);
      }
    }
    for (const char* host : {"203.0.113.9", "2001:db8::9"}) {
      auto ping = tu::RunCommand({"ping", "-c", "2", "-i", "0.2", "-W", "5", host}, std::chrono::seconds(20));
      EXPECT_EQ(ping.exit_code, 0) << ping.output;
    }
    EXPECT_TRUE(stack->Close());
    EXPECT_TRUE(device->Close());
  }
}

// Answers every datagram twice: first from an endpoint the client never
// sent to, then from the one it did.
class TwoSenderHandler final : public Handler {
 public:
  boost::asio::awaitable<void> NewConnection(std::shared_ptr<common::net::Conn> conn, AddrPort,
                                             AddrPort) override {
    (void)conn->Close();
    co_return;
  }
  void NewPacket(std::vector<uint8_t>, AddrPort, AddrPort destination,
                 std::shared_ptr<PacketWriter> writer) override {
    // The order matters: the client reads one datagram, and whichever gets through first decides
    // the result. With the stranger first, "peer" can arrive first only if the stack held the
    // stranger's datagram back.
    const std::string stranger = "stranger", peer = "peer";
    (void)writer->WritePacket(std::as_bytes(std::span(stranger)), lib::netip::MustParseAddrPort("203.0.113.99:7"));
    (void)writer->WritePacket(std::as_bytes(std::span(peer)), destination);
  }
  Result<std::shared_ptr<PingConn>> PrepareConnection(std::string_view, const AddrPort&,
                                                      const AddrPort&) override {
    return std::shared_ptr<PingConn>();
  }
};

TEST(TunStackPeer, EndpointIndependentNatDecidesWhoMayReply) {
  for (bool independent : {false, true}) {
    SCOPED_TRACE(independent ? "endpoint-independent" : "endpoint-dependent");
    auto [device, stack] = StartStack("tvktun4", "system", std::make_shared<TwoSenderHandler>(),
                                      [independent](StackOptions& so) { so.endpoint_independent_nat = independent; });
    ASSERT_TRUE(stack);

    // Left unconnected, because the kernel would itself discard datagrams from other senders on a
    // connected UDP socket, and the stack's setting could not be observed.
    int u = Socket(AF_INET, SOCK_DGRAM);
    socklen_t len;
    auto to = SockAddr(lib::netip::MustParseAddrPort("203.0.113.7:4000"), &len);
    ASSERT_EQ(::sendto(u, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), len), 1);
    char buf[64];
    ssize_t n = ::recv(u, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), independent ? "stranger" : "peer");
    ::close(u);
    EXPECT_TRUE(stack->Close());
    EXPECT_TRUE(device->Close());
  }
}

// A TCP connection to a loopback address reaches the machine's own listener
// on the client's address, not the inbound.
TEST(TunStackPeer, LoopbackAddressesConnectBackToTheClient) {
  for (const char* kind : {"system", "gvisor"}) {
    SCOPED_TRACE(kind);
    auto handler = std::make_shared<EchoHandler>();
    auto [device, stack] = StartStack("tvktun5", kind, handler, [](StackOptions& so) {
      so.loopback_address = {lib::netip::MustParseAddr("10.7.0.1")};
    });
    ASSERT_TRUE(stack);

    int l = Socket(AF_INET, SOCK_STREAM);
    socklen_t len;
    // Port 0 lets the kernel choose a free port, read back below. The wildcard address accepts the
    // connection on whichever local address the client's side turns out to have.
    auto any = SockAddr(lib::netip::MustParseAddrPort("0.0.0.0:0"), &len);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&any), len), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&bound), &blen);
    const uint16_t port = ntohs(bound.sin_port);
    std::thread server([l] {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) return;
      (void)!::send(c, "own service", 11, 0);
      ::close(c);
    });

    int fd = Socket(AF_INET, SOCK_STREAM);
    auto to = SockAddr(lib::netip::AddrPort(lib::netip::MustParseAddr("10.7.0.1"), port), &len);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), len), 0) << strerror(errno);
    std::string got;
    char buf[64];
    // Ends when the server closes its side after sending; a time-out ends it too, and then the
    // comparison below reports what is missing.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "own service");
    EXPECT_EQ(handler->LastDestination(), "") << "the inbound never saw it";
    ::close(fd);
    ::shutdown(l, SHUT_RDWR);
    // On Linux the shutdown above wakes an accept that is still blocked, so the join returns even
    // if no connection came. The listener is closed after the join because the thread uses its
    // descriptor.
    server.join();
    ::close(l);
    EXPECT_TRUE(stack->Close());
    EXPECT_TRUE(device->Close());
  }
}

TEST(TunRoutesPeer, StaleRulesGoAndCloseLeavesTheRoutingAsItWas) {
  // Taken before the stale entries are added, so the final comparison also requires that those are
  // gone.
  const std::string before = Routing();
  // What a crashed run would have left.
  ASSERT_EQ(tu::RunCommand({"ip", "rule", "add", "prio", "9003", "lookup", "2022"}).exit_code, 0);
  // An unreachable route needs no interface, so it can be added before any device exists. Table
  // 2022 is the device's default, and the rule's priority 9003 lies within its 16 priorities, 9000
  // to 9015.
  ASSERT_EQ(tu::RunCommand({"ip", "route", "add", "unreachable", "192.0.2.0/24", "table", "2022"}).exit_code, 0);
  auto options = DeviceOptions("tvktun1");
  options.strict_route = true;
  options.exclude_uid = {{1000, 1999}};
  options.exclude_dst_port = {{22, 22}};
  options.route_exclude_address = {MustParsePrefix("203.0.113.128/25")};
  auto device = Open(options);
  ASSERT_TRUE(device) << device.error().Message();
  const std::string during = Routing();
  // 0x2024 is the bypass mark 8228 in hexadecimal, the form in which ip prints it.
  EXPECT_NE(during.find("fwmark 0x2024 lookup main"), std::string::npos) << during;
  EXPECT_NE(during.find("uidrange 1000-1999 lookup main"), std::string::npos) << during;
  EXPECT_NE(during.find("dport 22 lookup main"), std::string::npos) << during;
  // A throw route ends the lookup in this table as if nothing had matched, so the excluded range
  // goes on to the later rules.
  EXPECT_NE(during.find("throw 203.0.113.128/25"), std::string::npos) << during;
  // The stale route has to be gone while the device is open, not just after Close.
  EXPECT_EQ(during.find("192.0.2.0/24"), std::string::npos) << during;
  EXPECT_TRUE((*device)->Close());
  EXPECT_EQ(Routing(), before);
}

// A rule the kernel refuses halfway through the installation (a backwards
// uid range) fails Open, and what was already installed goes with it.
TEST(TunRoutesPeer, AFailedInstallationLeavesNothing) {
  const std::string before = Routing();
  // The routes and the mark rule are in before the uid rule is refused.
  auto options = DeviceOptions("tvktun3");
  options.exclude_uid = {{1999, 1000}};
  auto device = Open(options);
  ASSERT_FALSE(device);
  EXPECT_NE(device.error().Message().find("rule"), std::string::npos) << device.error().Message();
  std::string after;
  // Takes a new snapshot each round and stops at the first match, for at most 100 rounds of 20 ms,
  // about two seconds. The last snapshot stays in after for the comparison below.
  for (int i = 0; i < 100 && (after = Routing()) != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after, before);
  auto names = InterfaceNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(std::find(names->begin(), names->end(), "tvktun3"), names->end());
}

TEST(TunDevicePeer, DescriptorsThatAreNotTunDevicesAreRefused) {
  // A valid open descriptor of another kind, so what is tested is the check for a TUN device and
  // not a bad descriptor number.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto name = NameOfDescriptor(fd);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(), "file-descriptor " + std::to_string(fd) + " is not a TUN device");
  Options o;
  o.file_descriptor = fd;
  EXPECT_FALSE(Open(o));
  ::close(fd);

  Options plain;
  plain.name = "tvktun2";
  plain.mtu = 1400;
  auto device = Open(plain);
  ASSERT_TRUE(device) << device.error().Message();
  auto named = NameOfDescriptor((*device)->Fd());
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, "tvktun2");
  // No name is given here, so the one reported at the end has to come from the descriptor.
  Options by_fd;
  by_fd.file_descriptor = (*device)->Fd();
  auto again = Open(by_fd);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Name(), "tvktun2");
}

}  // namespace
}  // namespace tarvok::component::tun
