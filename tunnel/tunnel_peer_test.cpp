// Real clients through test-only fixed-destination front ends and the
// dispatcher's DIRECT outbound: curl to a loopback HTTP server, kdig to
// dnsmasq. The trackers must count exactly what the clients moved.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <mutex>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outbound/shadowsocks.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/internal.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

extern char** environ;

namespace tarvok::tunnel {
namespace {

namespace net = common::net;

const std::string kBody(100000, 'x');
// Accept loops still running; the test waits for them so that none is left
// touching process statics after main returns.
std::atomic<int> g_loops{0};

boost::asio::awaitable<void> ServeOne(std::shared_ptr<net::Conn> c) {
  std::string req;
  std::array<std::byte, 4096> buf;
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto read = c->Read(buf);
    auto r = co_await std::move(read);
    if (!r) co_return;
    req.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                     "\r\nConnection: close\r\n\r\n" + kBody;
  auto write = c->Write(std::as_bytes(std::span(resp.data(), resp.size())));
  (void)co_await std::move(write);
  (void)c->Close();
}

// Serves every accepted connection with serve until the listener closes.
boost::asio::awaitable<void> ServeLoop(std::shared_ptr<net::Listener> ln,
                                       boost::asio::awaitable<void> (*serve)(std::shared_ptr<net::Conn>)) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) {
      g_loops--;
      co_return;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    lib::runtime::Spawn(ex, serve(*c));
  }
}

// The test-only inbound: every accepted connection goes to one destination.
boost::asio::awaitable<void> FrontLoop(std::shared_ptr<net::Listener> ln, uint16_t dst_port) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) {
      g_loops--;
      co_return;
    }
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::kTUNNEL;
    auto remote = (*c)->RemoteAddr();
    m->SrcIP = remote.AddrPort().Addr();
    m->SrcPort = remote.Port();
    m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
    m->DstPort = dst_port;
    auto ex = co_await boost::asio::this_coro::executor;
    lib::runtime::Spawn(ex, HandleTCPConn(*c, m));
  }
}

// Runs a program to its end and returns its standard output.
std::string RunTool(std::vector<std::string> args) {
  auto r = common::testutil::RunCommand(args, std::chrono::seconds(60), common::testutil::Capture::kStdout);
  EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.output;
  return r.output;
}

// Runs curl and returns its -w output.
std::string Curl(const std::string& url) {
  return RunTool({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w",
              "%{size_request} %{size_header} %{size_download}", url});
}

void InstallDirect() {
  ProxyTable t;
  t["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  UpdateProxiesForTest(std::move(t), {});
  UpdateRulesForTest({}, {}, {});
  OnRunning();
}

// Keeps the last tracker the manager was given while it lives.
class LastTracker {
 public:
  LastTracker() {
    statistic::SetRequestHook([this](const std::shared_ptr<statistic::Tracker>& tr) {
      std::lock_guard lock(mu_);
      seen_ = tr;
    });
  }
  ~LastTracker() { statistic::SetRequestHook(nullptr); }
  std::shared_ptr<statistic::TrackerInfo> Info() {
    std::lock_guard lock(mu_);
    return seen_ ? seen_->Info() : nullptr;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<statistic::Tracker> seen_;
};

// Waits until the tracker has left the manager (its connection closed).
void WaitClosed(const std::shared_ptr<statistic::TrackerInfo>& info) {
  for (int i = 0; i < 500 && statistic::GlobalManager().Get(info->UUID.String()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(statistic::GlobalManager().Get(info->UUID.String()), nullptr);
}

void WaitLoops() {
  for (int i = 0; i < 500 && g_loops.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(TunnelPeer, CurlThroughDirectIsCountedExactly) {
  auto ex = lib::runtime::Runtime::Default().Next();
  auto http = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  auto front = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  g_loops += 2;
  lib::runtime::Spawn(ex, ServeLoop(http, &ServeOne));
  lib::runtime::Spawn(ex, FrontLoop(front, http->Addr().Port()));
  InstallDirect();

  std::shared_ptr<statistic::TrackerInfo> info;
  std::string out;
  {
    LastTracker last;
    out = Curl("http://127.0.0.1:" + std::to_string(front->Addr().Port()) + "/file");
    info = last.Info();
  }
  long req = 0, header = 0, body = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%ld %ld %ld", &req, &header, &body), 3) << out;
  EXPECT_EQ(body, static_cast<long>(kBody.size()));
  ASSERT_NE(info, nullptr);
  // The tracker closes when the relay ends, shortly after curl has its bytes.
  WaitClosed(info);
  EXPECT_EQ(info->UploadTotal.load(), req);
  EXPECT_EQ(info->DownloadTotal.load(), header + body);
  EXPECT_EQ(info->Chain.Names(), std::vector<std::string>{"DIRECT"});
  (void)front->Close();
  (void)http->Close();
  WaitLoops();
}

// What the UDP front end moved for its clients.
struct UDPCounts {
  std::atomic<int64_t> in{0};   // bytes of the clients' datagrams
  std::atomic<int64_t> out{0};  // bytes of the replies written back
};

// One datagram of the UDP front end; replies leave from the front end's
// socket towards the client.
class FrontPacket final : public constant::UDPPacket {
 public:
  FrontPacket(std::shared_ptr<net::PacketConn> sock, std::vector<std::byte> data,
              net::Address client, std::shared_ptr<UDPCounts> counts)
      : sock_(std::move(sock)),
        data_(std::move(data)),
        client_(std::move(client)),
        counts_(std::move(counts)) {}
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override {}
  net::Address LocalAddr() const override { return client_; }
  boost::asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                                   net::Address) override {
    auto write = sock_->WriteTo(data, client_);
    auto n = co_await std::move(write);
    if (n) counts_->out += static_cast<int64_t>(*n);
    co_return n;
  }

 private:
  std::shared_ptr<net::PacketConn> sock_;
  std::vector<std::byte> data_;
  net::Address client_;
  std::shared_ptr<UDPCounts> counts_;
};

// The test-only UDP inbound: every datagram goes to one destination.
boost::asio::awaitable<void> UDPFrontLoop(std::shared_ptr<net::PacketConn> sock, uint16_t dst_port,
                                          std::shared_ptr<UDPCounts> counts) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto read = sock->ReadFrom(buf);
    auto r = co_await std::move(read);
    if (!r) {
      g_loops--;
      co_return;
    }
    counts->in += static_cast<int64_t>(r->size);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    m->Type = constant::Type::kTUNNEL;
    m->SrcIP = r->from.AddrPort().Addr();
    m->SrcPort = r->from.Port();
    m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
    m->DstPort = dst_port;
    std::vector<std::byte> data(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->size));
    HandleUDPPacket(std::make_shared<FrontPacket>(sock, std::move(data), r->from, counts), m);
  }
}

// Binds 127.0.0.1:port (0 for any) on a new socket of the given type; the
// socket (or -1) and the port it got.
std::pair<int, uint16_t> BindLoopback(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return {fd, ntohs(sa.sin_port)};
}

// A port that was free a moment ago for UDP and TCP both (dnsmasq takes
// both).
uint16_t FreeDNSPort() {
  for (int i = 0; i < 50; ++i) {
    auto [udp, port] = BindLoopback(SOCK_DGRAM, 0);
    if (udp < 0) continue;
    auto [tcp, same] = BindLoopback(SOCK_STREAM, port);
    ::close(udp);
    if (tcp >= 0) {
      ::close(tcp);
      return port;
    }
  }
  return 0;
}

// True once something holds the UDP port (the server has bound it).
bool UDPPortTaken(uint16_t port) {
  auto [fd, got] = BindLoopback(SOCK_DGRAM, port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

// dnsmasq answering x.test on 127.0.0.1; 0 when it could not be started.
// Another program may take the chosen port before dnsmasq does, so a start
// that ends early is tried again on another port.
pid_t StartDnsmasq(uint16_t* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreeDNSPort();
    std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                                     "--port=" + std::to_string(*port),
                                     "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--no-resolv", "--no-hosts", "--address=/x.test/127.0.0.77",
                                     "--pid-file=", "--user=root"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    for (int i = 0; i < 500; ++i) {
      if (UDPPortTaken(*port)) return pid;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;  // ended: port lost
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}

TEST(TunnelPeer, KdigThroughDirectToDnsmasqIsCountedExactly) {
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq not installed";
  uint16_t dns_port = 0;
  const pid_t dnsmasq = StartDnsmasq(&dns_port);
  ASSERT_NE(dnsmasq, 0) << "dnsmasq did not start";

  // A short flow time-out, so the flow (and its tracker) closes soon after
  // the answer.
  auto timing = detail::GetTiming();
  auto quick = timing;
  quick.udp_timeout = std::chrono::milliseconds(300);
  detail::SetTimingForTest(quick);

  auto ex = lib::runtime::Runtime::Default().Next();
  auto front = *net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
  auto counts = std::make_shared<UDPCounts>();
  g_loops++;
  lib::runtime::Spawn(ex, UDPFrontLoop(front, dns_port, counts));
  InstallDirect();

  std::shared_ptr<statistic::TrackerInfo> info;
  std::string out;
  {
    LastTracker last;
    out = RunTool({"kdig", "@127.0.0.1", "-p", std::to_string(front->LocalAddr().Port()), "+notcp",
               "+time=5", "+retry=0", "x.test", "A"});
    info = last.Info();
  }
  EXPECT_NE(out.find("127.0.0.77"), std::string::npos) << out;
  long received = 0;
  auto at = out.find(";; Received ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, ";; Received %ld B", &received), 1) << out;

  ASSERT_NE(info, nullptr);
  WaitClosed(info);
  // One query out, one answer back, and nothing else on the flow.
  EXPECT_GT(counts->in.load(), 0);
  EXPECT_EQ(info->UploadTotal.load(), counts->in.load());
  EXPECT_EQ(info->DownloadTotal.load(), received);
  EXPECT_EQ(counts->out.load(), received);
  EXPECT_EQ(info->Chain.Names(), std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(info->Metadata->NetWork, constant::NetWork::kUDP);

  (void)front->Close();
  WaitLoops();
  detail::SetTimingForTest(timing);
  ::kill(dnsmasq, SIGTERM);
  ::waitpid(dnsmasq, nullptr, 0);
}

// ---- the Shadowsocks request and the client's first bytes ----------------------------

const std::string kGreeting = "greeting";

// Speaks first, then echoes.
boost::asio::awaitable<void> GreetThenEcho(std::shared_ptr<net::Conn> c) {
  auto greet = c->Write(std::as_bytes(std::span(kGreeting.data(), kGreeting.size())));
  if (auto w = co_await std::move(greet); !w) co_return;
  auto echo = net::testing::EchoConn(c);
  co_await std::move(echo);
}

// A blocking loopback client of the front end; reads wait at most 5 s.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // n bytes, or fewer when the connection ends or a read times out.
  std::string Receive(size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, size_t(r));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The Shadowsocks client sends its request with the client's first bytes.
// A client that speaks first has its bytes (and the request) sent as soon
// as they come, however long the dispatcher would wait for them; one that
// waits for the server gets the server's greeting once the dispatcher's
// first-byte wait has passed and the request has gone alone.
TEST(TunnelPeer, ShadowsocksToSsServerClientFirstAndServerFirst) {
  if (common::testutil::FindProgram("ss-server").empty()) GTEST_SKIP() << "shadowsocks-libev not installed";
  using namespace std::chrono_literals;
  auto ex = lib::runtime::Runtime::Default().Next();
  auto origin = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  auto front = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  g_loops += 2;
  lib::runtime::Spawn(ex, ServeLoop(origin, &GreetThenEcho));
  lib::runtime::Spawn(ex, FrontLoop(front, origin->Addr().Port()));
  const auto timing = detail::GetTiming();
  const TunnelMode mode = Mode();
  common::testutil::TempDir dir("ss-first");
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb"}) {
    SCOPED_TRACE(method);
    const uint16_t port = common::testutil::FreeTCPPort();
    common::testutil::PeerProcess server(
        {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "peer-secret", "-m", method},
        dir.File(std::string(method) + ".log"));
    ASSERT_TRUE(server.WaitForTCPPort(port)) << server.Log();
    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Cipher = method;
    o.Password = "peer-secret";
    auto ss = adapter::outbound::NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    ProxyTable t;
    t["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    t["GLOBAL"] = adapter::NewProxy(*ss);
    UpdateProxiesForTest(std::move(t), {});
    UpdateRulesForTest({}, {}, {});
    SetMode(TunnelMode::kGlobal);
    OnRunning();
    const std::string hello = "hello";
    {
      // Were the request held until the wait ends, this would take 5 s.
      auto slow = timing;
      slow.first_byte_wait = 5s;
      detail::SetTimingForTest(slow);
      Client c(front->Addr().Port());
      ASSERT_TRUE(c.Connected());
      const auto start = std::chrono::steady_clock::now();
      c.Send(hello);
      EXPECT_EQ(c.Receive(kGreeting.size() + hello.size()), kGreeting + hello) << server.Log();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    {
      auto quick = timing;
      quick.first_byte_wait = 200ms;
      detail::SetTimingForTest(quick);
      Client c(front->Addr().Port());
      ASSERT_TRUE(c.Connected());
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(c.Receive(kGreeting.size()), kGreeting) << server.Log();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms + 2s);
      c.Send(hello);
      EXPECT_EQ(c.Receive(hello.size()), hello);
    }
  }
  detail::SetTimingForTest(timing);
  SetMode(mode);
  (void)front->Close();
  (void)origin->Close();
  WaitLoops();
}

}  // namespace
}  // namespace tarvok::tunnel
