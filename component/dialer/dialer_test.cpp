/*
 * Tests the outbound dialer at two levels. The DialContext tests swap in a fake resolver and fake
 * dial hooks, so they observe which names are looked up and which addresses are tried without
 * opening a connection. The Dialling tests mostly use real sockets on loopback, with EchoServer as
 * the peer, and read options back from the kernel to see what was really set. Coroutines run on a
 * Worker's executor while the test thread waits in Await. Interface, mark, keep-alive and IP4P
 * settings are process-wide, so the fixture's TearDown resets them after each test.
 */
#include "component/dialer/dialer.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/rawconn.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "component/dialer/race.h"
#include "component/dialer/testing.h"
#include "component/dialer/tfo.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "component/resolver/resolver.h"

namespace tarvok::component::dialer {
namespace {

namespace asio = boost::asio;
namespace rt = lib::runtime;
using common::net::Address;
using common::net::testing::Await;
using common::net::testing::Bytes;
using common::net::testing::ReadN;
using common::net::testing::Worker;
using lib::netip::MustParseAddr;
using lib::netip::MustParseAddrPort;
using std::chrono::seconds;

// Answers every name with fixed addresses (or an error) and records which
// lookup was asked.
class FakeResolver : public resolver::Resolver {
 public:
  // The answers must be literal addresses, since MustParseAddr reads them. A non-empty error makes
  // each lookup fail, but only after it has been recorded.
  explicit FakeResolver(std::vector<std::string> answer, std::string error = "")
      : error_(std::move(error)) {
    for (const auto& a : answer) answer_.push_back(MustParseAddr(a));
  }
  bool Invalid() const override { return true; }
  void ClearCache() override {}
  void ResetConnection() override {}
  asio::awaitable<Result<lib::dns::Message>> ExchangeContext(Context, lib::dns::Message) override {
    co_return rt::Fail("no exchange");
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override {
    co_return rt::Fail("no ech");
  }
  asio::awaitable<Result<resolver::Addrs>> LookupIP(Context, std::string h) override {
    return Answer("ip " + h, [](const lib::netip::Addr&) { return true; });
  }
  asio::awaitable<Result<resolver::Addrs>> LookupIPv4(Context, std::string h) override {
    return Answer("ip4 " + h, [](const lib::netip::Addr& a) { return a.Unmap().Is4(); });
  }
  asio::awaitable<Result<resolver::Addrs>> LookupIPv6(Context, std::string h) override {
    return Answer("ip6 " + h, [](const lib::netip::Addr& a) { return !a.Unmap().Is4(); });
  }
  std::vector<std::string> Calls() {
    // Lookups run on the worker and this on the test thread, so the list is copied under the lock.
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Takes call by value because the coroutine starts only when awaited; a reference to the
  // caller's temporary string would dangle by then. keep can be a plain function pointer because
  // the lambdas passed in capture nothing.
  asio::awaitable<Result<resolver::Addrs>> Answer(std::string call,
                                                  bool (*keep)(const lib::netip::Addr&)) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    if (!error_.empty()) co_return rt::Fail(error_);
    resolver::Addrs out;
    for (const auto& a : answer_) {
      if (keep(a)) out.push_back(a);
    }
    co_return out;
  }

  resolver::Addrs answer_;
  std::string error_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Records every attempt and fails it.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> attempts;
};

detail::DialHooks RecordingHooks(std::shared_ptr<Recorder> rec) {
  detail::DialHooks h;
  // The lambda is itself a coroutine, so rec lives in the closure and not in the coroutine frame.
  // The hooks must therefore outlive the attempts made through them.
  h.dial = [rec](Context, std::string network, lib::netip::Addr ip, std::string port,
                 detail::option) -> asio::awaitable<Result<ConnPtr>> {
    {
      std::lock_guard lock(rec->mu);
      rec->attempts.push_back(network + " " + ip.String() + " " + port);
    }
    co_return rt::Fail("recorded");
  };
  // Never calls back, so nothing in these dials is driven by time.
  h.ticker = [](asio::any_io_executor, Context, std::function<void()>) {};
  return h;
}

// Each row gives the resolver's answer and expects the lookups and attempts that follow. Both
// answers are tried when the network is plain "tcp". WithOnlySingleStack(true) asks for IPv4 only
// and turns "tcp" into "tcp4"; false does the same for IPv6. The network "ip" is dialled as UDP,
// so with the IPv4 option it becomes "udp4". Empty want_attempts means that the dial must fail
// before trying an address.
TEST(DialContext, NetworkNames) {
  Worker w;
  struct Case {
    std::string network;
    std::vector<Option> options;
    std::string address;
    std::vector<std::string> answer;
    std::string resolve_error;
    std::vector<std::string> want_lookups;
    std::vector<std::string> want_attempts;
    std::string want_error;
  } cases[] = {
      {"tcp", {}, "example.com:80", {"192.0.2.1", "2001:db8::1"}, "",
       {"ip example.com"}, {"tcp 192.0.2.1 80", "tcp 2001:db8::1 80"}, "recorded"},
      {"tcp", {WithOnlySingleStack(true)}, "example.com:80", {"192.0.2.1", "2001:db8::1"}, "",
       {"ip4 example.com"}, {"tcp4 192.0.2.1 80"}, "recorded"},
      {"udp", {WithOnlySingleStack(false)}, "example.com:53", {"192.0.2.1", "2001:db8::1"},
       "", {"ip6 example.com"}, {"udp6 2001:db8::1 53"}, "recorded"},
      {"ip", {WithOnlySingleStack(true)}, "example.com:53", {"192.0.2.1"}, "",
       {"ip4 example.com"}, {"udp4 192.0.2.1 53"}, "recorded"},
      // The network name is examined only after the host has resolved.
      {"unix", {}, "example.com:80", {"192.0.2.1"}, "", {"ip example.com"}, {},
       "invalided network stack"},
      {"unix", {}, "nowhere.test:80", {}, "no such host", {"ip nowhere.test"}, {},
       "dns resolve failed: no such host"},
      // A mapped answer is dialled as the IPv4 address it carries.
      {"tcp", {}, "example.com:80", {"::ffff:192.0.2.1"}, "", {"ip example.com"},
       {"tcp 192.0.2.1 80"}, "recorded"},
      // Literals need no resolver.
      {"tcp6", {}, "[2001:db8::7]:443", {}, "", {}, {"tcp6 2001:db8::7 443"}, "recorded"},
      {"tcp", {}, "example.com", {}, "", {}, {}, "address example.com: missing port in address"},
  };
  for (auto& c : cases) {
    auto r = std::make_shared<FakeResolver>(c.answer, c.resolve_error);
    auto rec = std::make_shared<Recorder>();
    auto opts = c.options;
    opts.push_back(WithResolver(r));
    auto got = Await(w.ex(), detail::DialContextWith({}, c.network, c.address,
                                                     detail::ApplyOptions(opts),
                                                     RecordingHooks(rec)));
    ASSERT_FALSE(got.has_value()) << c.network << " " << c.address;
    // Searches for a part of the message, as the dialer may wrap or join the errors of several
    // attempts.
    EXPECT_NE(got.error().Message().find(c.want_error), std::string::npos)
        << c.network << " " << c.address << ": " << got.error().Message();
    EXPECT_EQ(r->Calls(), c.want_lookups) << c.network << " " << c.address;
    std::sort(rec->attempts.begin(), rec->attempts.end());
    EXPECT_EQ(rec->attempts, c.want_attempts) << c.network << " " << c.address;
  }
}

TEST(DialContext, DialStaysSerialWhenTheSwitchFlips) {
  Worker w;
  auto script = std::make_shared<testing::Script>(w.ex());
  auto r = std::make_shared<FakeResolver>(std::vector<std::string>{"192.0.2.1", "192.0.2.2"});
  auto f = asio::co_spawn(w.ex(),
                          detail::DialContextWith({}, "tcp4", "example.com:80",
                                                  detail::ApplyOptions({WithResolver(r)}),
                                                  script->Hooks()),
                          asio::use_future);
  // The switch may flip only after the first attempt has started, since by then the dial has
  // chosen its strategy. Flipped earlier, it could make this dial concurrent.
  script->WaitStarted("192.0.2.1");
  SetTcpConcurrent(true);
  script->Fail("192.0.2.1", "refused");
  script->Succeed("192.0.2.2");
  ASSERT_TRUE(f.get().has_value());
  // Process-wide and not covered by a fixture here, so the test puts it back itself.
  SetTcpConcurrent(false);
  EXPECT_EQ(script->Log(), (std::vector<std::string>{"start 192.0.2.1", "fail 192.0.2.1",
                                                     "start 192.0.2.2", "ok 192.0.2.2"}));
}

// A TCP server on loopback that echoes what it reads.
class EchoServer {
 public:
  // Port 0 lets the kernel pick a free port, which callers then read through Addr or Text.
  // Accepting runs detached on ex and nobody waits for it; the destructor only closes the
  // listener.
  explicit EchoServer(asio::any_io_executor ex, const char* ip = "127.0.0.1") {
    auto ln = common::net::ListenTCP(ex, Address::IP("tcp", ip, 0));
    EXPECT_TRUE(ln.has_value());
    ln_ = *ln;
    asio::co_spawn(ex, common::net::testing::EchoAccepted(ln_), asio::detached);
  }
  ~EchoServer() { (void)ln_->Close(); }
  Address Addr() const { return ln_->Addr(); }
  std::string Text() const { return ln_->Addr().String(); }

 private:
  std::shared_ptr<common::net::Listener> ln_;
};

// Reads one integer option, following Upstream until a layer gives raw access, because a dialled
// connection may be wrapped. The result is -1 when the callback never ran and -2 when getsockopt
// failed, neither of which the tests compare against as a wanted value.
int SockInt(common::net::Endpoint& e, int level, int option) {
  int v = -1;
  auto* accessor = dynamic_cast<common::net::RawConnAccessor*>(&e);
  if (accessor == nullptr) {
    for (auto* up = e.Upstream(); up && !accessor; up = up->Upstream()) {
      accessor = dynamic_cast<common::net::RawConnAccessor*>(up);
    }
  }
  EXPECT_NE(accessor, nullptr);
  auto raw = accessor->SyscallConn();
  EXPECT_TRUE(raw.has_value());
  (void)(*raw)->Control([&](int fd) {
    socklen_t len = sizeof v;
    if (::getsockopt(fd, level, option, &v, &len) != 0) v = -2;
  });
  return v;
}

// An unbound socket gives an empty name, so a failed query returns "?" to keep the two apart. The
// length returned for a bound socket includes the closing zero, for example 3 for "lo", and
// strnlen cuts it off.
std::string BoundDevice(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

// Looks at the endpoint itself and one layer below it, no deeper.
std::string BoundDevice(common::net::Endpoint& e) {
  std::string out;
  auto* accessor = dynamic_cast<common::net::RawConnAccessor*>(&e);
  if (accessor == nullptr && e.Upstream() != nullptr) {
    accessor = dynamic_cast<common::net::RawConnAccessor*>(e.Upstream());
  }
  EXPECT_NE(accessor, nullptr);
  (void)(*accessor->SyscallConn())->Control([&](int fd) { out = BoundDevice(fd); });
  return out;
}

// Finds the loopback interface by its flag, so the tests do not depend on its name.
std::string LoopbackName() {
  auto all = iface::Interfaces();
  EXPECT_TRUE(all.has_value());
  for (const auto& [name, i] : **all) {
    if (i.Flags & iface::kFlagLoopback) return name;
  }
  return "lo";
}

// Returns the error as text so that the caller's EXPECT_EQ prints the cause. It reads exactly as
// many bytes as it wrote, since TCP may deliver the echo in pieces. Both parameters are held by
// value: the write uses the bytes of msg while the coroutine is suspended.
asio::awaitable<std::string> RoundTrip(ConnPtr c, std::string msg) {
  auto writing = c->Write(Bytes(msg));
  auto w = co_await std::move(writing);

  if (!w) co_return "write: " + w.error().Message();
  auto read_n = ReadN(c, msg.size());
  co_return co_await std::move(read_n);
}

class Dialling : public ::testing::Test {
 protected:
  // Runs also when an ASSERT has ended the test early. Without it a leftover interface name such
  // as "nosuch0" would make later dials in the same process fail.
  void TearDown() override {
    keepalive::SetKeepAliveInterval(keepalive::Nanos(0));
    keepalive::SetDisableKeepAlive(false);
    GlobalInterfaceName().Store("");
    GlobalRoutingMark().Store(0);
    GlobalInterfaceFinder().Store(nullptr);
    resolver::SetIP4PEnable(false);
  }
  Worker w_;
};

TEST_F(Dialling, ConnectsOverEachNetwork) {
  EchoServer v4(w_.ex());
  EchoServer v6(w_.ex(), "::1");
  struct Case {
    std::string network, address;
  } cases[] = {
      {"tcp", v4.Text()}, {"tcp4", v4.Text()}, {"tcp", v6.Text()}, {"tcp6", v6.Text()},
  };
  for (const auto& c : cases) {
    auto conn = Await(w_.ex(), DialContext({}, c.network, c.address));
    ASSERT_TRUE(conn.has_value()) << c.network << " " << c.address << ": "
                                  << conn.error().Message();
    EXPECT_EQ((*conn)->RemoteAddr().String(), c.address);
    EXPECT_EQ(Await(w_.ex(), RoundTrip(*conn, "ping")), "ping");
    (void)(*conn)->Close();
  }

  // The peer is a bare UDP socket, not an echo server, so the test reads the datagram itself. Its
  // 8 bytes must arrive from the very local address that the dialled side reports.
  auto peer = common::net::ListenUDP(w_.ex(), Address::IP("udp", "127.0.0.1", 0));
  ASSERT_TRUE(peer.has_value());
  auto u = Await(w_.ex(), DialContext({}, "udp", (*peer)->LocalAddr().String()));
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  ASSERT_TRUE(Await(w_.ex(), (*u)->Write(Bytes("datagram"))).has_value());
  std::byte buf[64];
  auto got = Await(w_.ex(), (*peer)->ReadFrom(buf));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size, 8u);
  EXPECT_EQ(got->from, (*u)->LocalAddr());

  // Nothing listens on a port just closed: the refusal is the error.
  Address closed = v4.Addr();
  {
    // Leaving this block destroys the server and closes its listener, so the port is known but no
    // longer served.
    EchoServer gone(w_.ex());
    closed = gone.Addr();
  }
  auto refused = Await(w_.ex(), DialContext({}, "tcp", closed.String()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("dial tcp " + closed.String()), std::string::npos)
      << refused.error().Message();
}

TEST_F(Dialling, DualStackRaceOverRealSockets) {
  EchoServer v4(w_.ex());
  const std::string port = std::to_string(v4.Addr().Port());
  // Nothing listens on [::1] at that port: the preferred family is refused
  // at once and the IPv4 connection is handed out when both have ended.
  auto r = std::make_shared<FakeResolver>(std::vector<std::string>{"::1", "127.0.0.1"});
  // Serial and concurrent dialling must end alike, with the IPv4 connection, although IPv6 is
  // preferred.
  for (bool concurrent : {false, true}) {
    SetTcpConcurrent(concurrent);
    auto conn = Await(w_.ex(), DialContext({}, "tcp", "dual.test:" + port,
                                           {WithResolver(r), WithPreferIPv6()}));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ((*conn)->RemoteAddr().String(), v4.Text());
    EXPECT_EQ(Await(w_.ex(), RoundTrip(*conn, "dual")), "dual");
  }
  SetTcpConcurrent(false);
  // With ::1 as the sole answer there is no other family to fall back on, so the refusal itself
  // comes out, prefixed with "connect failed: ".
  auto none = std::make_shared<FakeResolver>(std::vector<std::string>{"::1"});
  auto refused = Await(w_.ex(), DialContext({}, "tcp", "dual.test:" + port, {WithResolver(none)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("connect failed: dial tcp [::1]:" + port))
      << refused.error().Message();
}

// A listener whose accept queue is full drops further SYNs, so a connect to
// it stays in progress: the dial must end with its context, not hang, and the
// worker must still dial elsewhere afterwards.
TEST_F(Dialling, ConnectInProgressEndsWithTheContext) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A backlog of 0 leaves almost no room in the accept queue. Nothing here calls accept, so the
  // connections below stay in it and fill it.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  // The bind left the port at 0, so the one chosen by the kernel has to be read back before the
  // fillers can connect to it.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since a connect that finds the queue full would otherwise hold up the test
    // thread. The results are ignored: some succeed and some stay in progress.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Nothing else ends this dial soon: the kernel keeps repeating the dropped SYN for far longer
  // than 300 ms.
  auto [ctx, cancel] =
      lib::runtime::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto hung = Await(w_.ex(), DialContext(ctx, "tcp", target));
  cancel();
  ASSERT_FALSE(hung.has_value());
  EXPECT_NE(hung.error().Message().find("dial tcp " + target), std::string::npos)
      << hung.error().Message();

  // The fillers are still open here, so the dial to a healthy server shows that the abandoned
  // connect did not block the worker.
  EchoServer server(w_.ex());
  auto conn = Await(w_.ex(), DialContext({}, "tcp", server.Text()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(Await(w_.ex(), RoundTrip(*conn, "after")), "after");
  for (int c : fillers) ::close(c);
  ::close(lfd);
}

TEST_F(Dialling, KeepAliveOnDialledSockets) {
  EchoServer server(w_.ex());
  struct Case {
    int64_t interval_s;
    bool disable;
    int want_on, want_idle, want_interval;
  } cases[] = {
      {30, false, 1, 30, 30},
      {0, false, 1, 15, 15},  // the socket layer's default period
      {30, true, 0, -1, -1},
  };
  // An interval of 30 s must show up both as the idle time before the first probe and as the gap
  // between probes. With keep-alive disabled just the switch is checked, and -1 marks the times
  // that do not matter.
  for (const auto& c : cases) {
    keepalive::SetKeepAliveInterval(seconds(c.interval_s));
    keepalive::SetDisableKeepAlive(c.disable);
    auto conn = Await(w_.ex(), DialContext({}, "tcp", server.Text()));
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(SockInt(**conn, SOL_SOCKET, SO_KEEPALIVE), c.want_on);
    if (c.want_idle >= 0) {
      EXPECT_EQ(SockInt(**conn, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle);
      EXPECT_EQ(SockInt(**conn, IPPROTO_TCP, TCP_KEEPINTVL), c.want_interval);
      EXPECT_EQ(SockInt(**conn, IPPROTO_TCP, TCP_KEEPCNT), keepalive::kProbeCount);
    }
    (void)(*conn)->Close();
  }
}

TEST_F(Dialling, MultipathTCP) {
  EchoServer server(w_.ex());
  // Asks the kernel whether it offers multipath TCP. If it does not, the dial is expected to fall
  // back to plain TCP, so the test holds on both kinds of system.
  int probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
  const int want = probe >= 0 ? IPPROTO_MPTCP : IPPROTO_TCP;
  if (probe >= 0) ::close(probe);
  auto conn = Await(w_.ex(), DialContext({}, "tcp", server.Text(), {WithMPTCP(true)}));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(SockInt(**conn, SOL_SOCKET, SO_PROTOCOL), want);
  EXPECT_EQ(Await(w_.ex(), RoundTrip(*conn, "over mptcp")), "over mptcp");
  auto plain = Await(w_.ex(), DialContext({}, "tcp", server.Text()));
  ASSERT_TRUE(plain.has_value());
  // The same server dialled without the option must give ordinary TCP, which shows that multipath
  // comes from the option alone.
  EXPECT_EQ(SockInt(**plain, SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
}

TEST_F(Dialling, BindingNeedsAGlobalUnicastDestination) {
  // The real loopback index is used because the kernel must accept it; whether a socket gets bound
  // depends on the address text alone.
  auto lo = iface::ResolveInterface(LoopbackName());
  ASSERT_TRUE(lo.has_value());
  struct Case {
    const char* address;
    bool listening;
    bool bound;
  } cases[] = {
      {"127.0.0.1:80", false, false},   {"169.254.1.1:80", false, false},
      {"[fe80::1]:80", false, false},   {"224.0.0.1:80", false, false},
      {"255.255.255.255:80", false, false}, {"0.0.0.0:80", false, false},
      {"10.0.0.1:80", false, true},     {"192.168.1.1:80", false, true},
      {"[2001:db8::1]:80", false, true},
      // Text that is not an address and port is bound.
      {":0", false, true},
      // A listening socket on the any address still leaves through the
      // interface.
      {"0.0.0.0:68", true, true},       {"[::]:0", true, true},
      {"127.0.0.1:0", true, false},
  };
  for (const auto& c : cases) {
    // One IPv6 socket type serves the IPv4 rows too, as the socket is never connected and the
    // control step looks only at the text. Each row opens its own socket because a binding stays
    // until the socket is closed.
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // The least that a control step needs: it runs the function on the descriptor at once and owns
    // nothing, so the test closes fd itself.
    struct FdRaw : common::net::RawConn {
      int fd;
      Status Control(const std::function<void(int)>& fn) override {
        fn(fd);
        return {};
      }
    } raw;
    raw.fd = fd;
    auto st = detail::BindControl(lo->Index, c.listening)({}, "udp6", c.address, raw);
    ASSERT_TRUE(st.has_value()) << c.address << ": " << st.error().Message();
    EXPECT_EQ(BoundDevice(fd), c.bound ? lo->Name : "") << c.address;
    ::close(fd);
  }
}

TEST_F(Dialling, InterfaceSelection) {
  // The name "nosuch0" belongs to no interface, so ErrIfaceNotFound proves that the setting under
  // test was really consulted.
  EchoServer server(w_.ex());
  auto missing = Await(w_.ex(), DialContext({}, "tcp", server.Text(), {WithInterface("nosuch0")}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), iface::ErrIfaceNotFound()));

  // A loopback destination is reached unbound even with an interface named.
  auto conn = Await(w_.ex(), DialContext({}, "tcp", server.Text(), {WithInterface(LoopbackName())}));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(BoundDevice(**conn), "");

  GlobalInterfaceName().Store("nosuch0");
  auto global = Await(w_.ex(), DialContext({}, "tcp", server.Text()));
  ASSERT_FALSE(global.has_value());
  EXPECT_TRUE(Is(global.error(), iface::ErrIfaceNotFound()));
  // Has to be cleared before the finder is tried, because the finder is asked only when neither
  // the call nor the global setting names an interface.
  GlobalInterfaceName().Store("");

  struct Finder : InterfaceFinder {
    std::string answer;
    std::vector<std::string> asked;
    std::string FindInterfaceName(const lib::netip::Addr& ip) override {
      asked.push_back(ip.String());
      return answer;
    }
  };
  auto finder = std::make_shared<Finder>();
  finder->answer = "nosuch0";
  GlobalInterfaceFinder().Store(finder);
  EXPECT_FALSE(Await(w_.ex(), DialContext({}, "tcp", server.Text())).has_value());
  finder->answer = "";
  // An empty answer from the finder means no binding, and the dial goes through.
  EXPECT_TRUE(Await(w_.ex(), DialContext({}, "tcp", server.Text())).has_value());
  // One question per dial, each about the destination address; the earlier dials with a name set
  // did not reach a finder.
  EXPECT_EQ(finder->asked, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

TEST_F(Dialling, LocalAddressOfAnInterface) {
  const std::string lo = LoopbackName();
  auto t4 = LookupLocalAddrFromIfaceName(lo, "tcp4", MustParseAddr("127.0.0.9"), 4000);
  ASSERT_TRUE(t4.has_value());
  EXPECT_EQ(t4->Network(), "tcp");
  EXPECT_EQ(t4->String(), "127.0.0.1:4000");
  // No destination is needed when the network already fixes the family. With plain "tcp" below, it
  // is the destination ::1 that selects IPv6.
  auto u6 = LookupLocalAddrFromIfaceName(lo, "udp6", lib::netip::Addr(), 0);
  ASSERT_TRUE(u6.has_value());
  EXPECT_EQ(u6->Network(), "udp");
  EXPECT_EQ(u6->String(), "[::1]:0");
  auto any = LookupLocalAddrFromIfaceName(lo, "tcp", MustParseAddr("::1"), 1);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->String(), "[::1]:1");
  // The interface does have an IPv4 address, but "ip4" is neither TCP nor UDP, so no Address can
  // be made from it.
  auto other = LookupLocalAddrFromIfaceName(lo, "ip4", MustParseAddr("127.0.0.1"), 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(Is(other.error(), iface::ErrAddrNotFound()));
  EXPECT_FALSE(LookupLocalAddrFromIfaceName("nosuch0", "tcp4", {}, 0).has_value());

  // Fall-back binding leaves sockets to non-global destinations alone.
  SystemDialer d;
  ASSERT_TRUE(detail::FallbackBindIfaceToDialer(lo, d, "tcp4", MustParseAddr("127.0.0.1")));
  EXPECT_FALSE(d.local_addr.Valid());
  auto text = detail::FallbackBindIfaceToListenConfig(lo, "udp4", "0.0.0.0:5353");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "127.0.0.1:5353");
}

TEST_F(Dialling, RoutingMark) {
  EchoServer server(w_.ex());
  auto conn = Await(w_.ex(), DialContext({}, "tcp", server.Text(), {WithRoutingMark(255)}));
  // Setting a mark needs a privilege that test runs often lack, so a refusal by the kernel skips
  // the test instead of failing it.
  if (!conn && conn.error().Message().find("not permitted") != std::string::npos) {
    GTEST_SKIP() << "no permission to set a routing mark";
  }
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(SockInt(**conn, SOL_SOCKET, SO_MARK), 255);
  // The call's own mark came first above. From here on calls give none, so 7 must reach dialled
  // and listening sockets alike.
  GlobalRoutingMark().Store(7);
  auto global = Await(w_.ex(), DialContext({}, "tcp", server.Text()));
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(SockInt(**global, SOL_SOCKET, SO_MARK), 7);
  auto pc = Await(w_.ex(), ListenPacket({}, "udp", "", MustParseAddrPort("127.0.0.1:53")));
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(SockInt(**pc, SOL_SOCKET, SO_MARK), 7);
}

TEST_F(Dialling, ListenPacketBinding) {
  const std::string lo = LoopbackName();
  GlobalInterfaceName().Store("nosuch0");
  // Loopback peers: no interface is looked up at all.
  auto local = Await(w_.ex(), ListenPacket({}, "udp", "", MustParseAddrPort("127.0.0.1:53")));
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  EXPECT_EQ(BoundDevice(**local), "");
  auto remote = Await(w_.ex(), ListenPacket({}, "udp", "", MustParseAddrPort("192.0.2.1:53")));
  ASSERT_FALSE(remote.has_value());
  EXPECT_TRUE(Is(remote.error(), iface::ErrIfaceNotFound()));
  GlobalInterfaceName().Store("");

  // Nothing is sent: the socket is only opened and bound.
  auto pc = Await(w_.ex(), ListenPacket({}, "udp4", "0.0.0.0:0", MustParseAddrPort("192.0.2.1:67"),
                                        {WithAddrReuse(true), WithInterface(lo)}));
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  EXPECT_EQ(SockInt(**pc, SOL_SOCKET, SO_REUSEADDR), 1);
  // WithAddrReuse turns on both options, not just SO_REUSEADDR.
  EXPECT_EQ(SockInt(**pc, SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_EQ(BoundDevice(**pc), lo);
  EXPECT_EQ((*pc)->LocalAddr().AddrPort().Addr().String(), "0.0.0.0");

  // With no local address and no peer, "udp" opens one socket on :: with IPV6_V6ONLY off, so it
  // serves IPv4 as well.
  auto dual = Await(w_.ex(), ListenPacket({}, "udp", "", {}));
  ASSERT_TRUE(dual.has_value());
  EXPECT_EQ((*dual)->LocalAddr().AddrPort().Addr().String(), "::");
  EXPECT_EQ(SockInt(**dual, IPPROTO_IPV6, IPV6_V6ONLY), 0);
}

TEST_F(Dialling, ICMPControlStep) {
  auto lo = iface::ResolveInterface(LoopbackName());
  ASSERT_TRUE(lo.has_value());
  // Both settings are global because ICMPControl takes no options. The call below must apply the
  // two of them to one socket.
  GlobalInterfaceName().Store(lo->Name);
  GlobalRoutingMark().Store(9);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  struct FdRaw : common::net::RawConn {
    int fd;
    Status Control(const std::function<void(int)>& fn) override {
      fn(fd);
      return {};
    }
  } raw;
  raw.fd = fd;
  auto st = ICMPControl(MustParseAddr("10.0.0.1"))({}, "ip4", "10.0.0.1:0", raw);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(BoundDevice(fd), lo->Name);
  int mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 9);
  ::close(fd);
}

// A dialer of another stack: records what it is asked.
class RecordingNetDialer : public NetDialer {
 public:
  asio::awaitable<Result<ConnPtr>> DialContext(Context, std::string network,
                                               std::string address) override {
    asked.push_back(network + " " + address);
    co_return rt::Fail("not connected");
  }
  std::vector<std::string> asked;
};

TEST_F(Dialling, OtherStacksGetTheDestinationUntouched) {
  auto nd = std::make_shared<RecordingNetDialer>();
  GlobalInterfaceName().Store("nosuch0");  // would fail any system socket
  // The options would each alter a system socket, and the global interface would make it fail. The
  // recorded requests show that none of this reaches another stack.
  for (const char* addr : {"[2001:db8::1]:443", "192.0.2.1:443"}) {
    (void)Await(w_.ex(), DialContext({}, "tcp", addr, {WithNetDialer(nd), WithTFO(true),
                                                       WithMPTCP(true), WithRoutingMark(3)}));
  }
  resolver::SetIP4PEnable(true);
  (void)Await(w_.ex(), DialContext({}, "tcp", "[2001::1f90:c000:201]:443", {WithNetDialer(nd)}));
  EXPECT_EQ(nd->asked, (std::vector<std::string>{"tcp [2001:db8::1]:443", "tcp 192.0.2.1:443",
                                                 "tcp 192.0.2.1:8080"}));
}

TEST_F(Dialling, SystemDialerAsNetDialerKeepsItsSettings) {
  EchoServer server(w_.ex());
  auto sys = std::make_shared<SystemDialer>();
  auto seen = std::make_shared<std::vector<std::string>>();
  // A control step that the caller's dialer brings along; it must still run after the engine has
  // added its own settings.
  sys->control = [seen](const Context&, std::string_view network, std::string_view address,
                        common::net::RawConn&) -> Status {
    seen->push_back(std::string(network) + " " + std::string(address));
    return {};
  };
  keepalive::SetKeepAliveInterval(seconds(21));
  auto conn = Await(w_.ex(), DialContext({}, "tcp", server.Text(), {WithNetDialer(sys)}));
  ASSERT_TRUE(conn.has_value());
  // The step sees "tcp4" although "tcp" was dialled, as the socket layer passes on the family it
  // settled on.
  EXPECT_EQ(*seen, (std::vector<std::string>{"tcp4 " + server.Text()}));
  // The interval is applied although the dialer came from outside: 21 s of idle time is the global
  // setting.
  EXPECT_EQ(SockInt(**conn, IPPROTO_TCP, TCP_KEEPIDLE), 21);
}

// The buffer lives in the coroutine frame, so what was read is copied to out before the frame
// goes. On failure out stays as it was. The shared pointer keeps out valid however long the read
// waits.
asio::awaitable<Result<size_t>> ReadInto(ConnPtr c, std::shared_ptr<std::string> out) {
  std::byte buf[256];
  auto reading = c->Read(buf);
  auto r = co_await std::move(reading);
  if (r) out->assign(reinterpret_cast<const char*>(buf), *r);
  co_return r;
}

TEST_F(Dialling, FastOpenWritesBeforeReads) {
  EchoServer server(w_.ex());
  auto conn = Await(w_.ex(), DialContext({}, "tcp", server.Text(), {WithTFO(true)}));
  ASSERT_TRUE(conn.has_value());
  // The dial returned without connecting: the handshake is still to come and there is no local
  // address yet.
  EXPECT_TRUE(common::net::NeedHandshake(conn->get()));
  EXPECT_FALSE((*conn)->LocalAddr().Valid());
  // A deadline before the connect is ignored, now and later.
  ASSERT_TRUE((*conn)->SetDeadline(common::net::kDeadlinePassed).has_value());

  auto got = std::make_shared<std::string>();
  // Started before the first write on purpose. It has to wait for the connect and must not start
  // one itself, which the 50 ms check confirms.
  auto read = asio::co_spawn(w_.ex(), ReadInto(*conn, got), asio::use_future);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "a read before the first write waits";
  // This write starts the connect and carries the first bytes; the echo that comes back then
  // completes the waiting read.
  auto wrote = Await(w_.ex(), (*conn)->Write(Bytes("hello")));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_EQ(*wrote, 5u);
  auto r = read.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*got, "hello");
  EXPECT_FALSE(common::net::NeedHandshake(conn->get()));
  EXPECT_EQ((*conn)->RemoteAddr().String(), server.Text());
  // Later traffic goes through the same object as on an ordinary connection.
  EXPECT_EQ(Await(w_.ex(), RoundTrip(*conn, "again")), "again");
}

TEST_F(Dialling, FastOpenFailureShowsAtTheFirstWrite) {
  Address closed;
  {
    EchoServer gone(w_.ex());
    closed = gone.Addr();
  }
  // Every attempt succeeds at once: no socket exists before the first write.
  auto conn = Await(w_.ex(), DialContext({}, "tcp", closed.String(), {WithTFO(true)}));
  ASSERT_TRUE(conn.has_value());
  // The second write must report the same refusal, so the failure of the connect is remembered and
  // does not turn into a wait.
  for (int i = 0; i < 2; ++i) {
    auto w = Await(w_.ex(), (*conn)->Write(Bytes("x")));
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().Message().find("refused"), std::string::npos) << w.error().Message();
  }
  ASSERT_TRUE((*conn)->Close().has_value());
  auto after = Await(w_.ex(), (*conn)->Write(Bytes("x")));
  ASSERT_FALSE(after.has_value());
  // Closing replaces the remembered refusal: from now on the error is ErrClosedPipe.
  EXPECT_TRUE(Is(after.error(), rt::ErrClosedPipe()));
}

// The connect's time limit counts from the write that starts it, and a read
// waiting for the connect has no time limit of its own.
TEST_F(Dialling, FastOpenLateFirstWrite) {
  EchoServer server(w_.ex());
  SystemDialer base;
  const std::string dest = server.Text();
  auto ex = w_.ex();
  // Captures its state by value because the connect runs later, from the first write.
  detail::FastOpenDialFn connect = [base, dest, ex](Context c, std::span<const std::byte> first) {
    return base.DialFastOpen(ex, std::move(c), "tcp", dest, first);
  };
  auto conn = detail::NewFastOpenConn(ex, connect, std::chrono::milliseconds(50));
  auto got = std::make_shared<std::string>();
  auto read = asio::co_spawn(w_.ex(), ReadInto(conn, got), asio::use_future);
  // Waits 200 ms, well past the 50 ms limit given above. A limit counted from the creation or from
  // the start of the read would have run out before the write.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto wrote = Await(w_.ex(), conn->Write(Bytes("late")));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  auto r = read.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*got, "late");
}

TEST_F(Dialling, FastOpenCloseEndsAWaitingRead) {
  EchoServer server(w_.ex());
  auto conn = Await(w_.ex(), DialContext({}, "tcp", server.Text(), {WithTFO(true)}));
  ASSERT_TRUE(conn.has_value());
  auto got = std::make_shared<std::string>();
  auto read = asio::co_spawn(w_.ex(), ReadInto(*conn, got), asio::use_future);
  // No write ever comes, so only Close can end the read. The read runs on the worker and may start
  // before or after this line; ErrClosedPipe is expected in both orders.
  ASSERT_TRUE((*conn)->Close().has_value());
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), rt::ErrClosedPipe()));
}

}  // namespace
}  // namespace tarvok::component::dialer
