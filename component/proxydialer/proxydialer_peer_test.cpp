// NewByName against a real SOCKS5 server: a test outbound that speaks SOCKS5
// to Debian's microsocks (on 127.0.0.1 with a free port, stopped by its
// process id when the test ends) reaches a local echo server, and the
// connection shows up in the statistics trackers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "component/dialer/dialer.h"
#include "component/proxydialer/proxydialer.h"
#include "component/proxydialer/testing.h"
#include "transport/socks5/socks5.h"

extern char** environ;

namespace tarvok::component::proxydialer {
namespace {

namespace asio = boost::asio;
namespace rt = lib::runtime;
using common::net::Address;
namespace fs = std::filesystem;
using common::net::testing::Await;
using common::net::testing::Bytes;
using common::net::testing::ReadN;
using common::net::testing::Worker;
using namespace std::chrono_literals;

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

bool PortOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// One child process, ended by its id.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool Started() const { return pid_ > 0; }
  bool Running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// An outbound that reaches its destination through a SOCKS5 server.
class Socks5Proxy final : public testing::TestProxy {
 public:
  using TestProxy::TestProxy;

  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    auto conn = co_await dialer::DialContext(ctx, "tcp", server_);
    if (!conn) co_return rt::Fail(conn.error());
    transport::socks5::Addr target = transport::socks5::ParseAddr(m->RemoteAddress());
    std::optional<transport::socks5::Credentials> no_login;
    auto bound = co_await transport::socks5::ClientHandshake(
        *conn, target, transport::socks5::kCmdConnect, no_login);
    if (!bound) {
      (void)(*conn)->Close();
      co_return rt::Fail(bound.error());
    }
    co_return std::make_shared<testing::EngineConn>(*conn, name_);
  }
};

asio::awaitable<void> Echo(std::shared_ptr<common::net::Conn> c) {
  std::byte buf[1024];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf, *n))) break;
  }
  (void)c->Close();
}

asio::awaitable<void> Serve(std::shared_ptr<common::net::Listener> ln) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, Echo(*c), asio::detached);
  }
}

asio::awaitable<std::string> RoundTrip(std::shared_ptr<common::net::Conn> c, std::string msg) {
  auto w = co_await c->Write(Bytes(msg));
  if (!w) co_return "write: " + w.error().Message();
  co_return co_await ReadN(c, msg.size());
}

TEST(ProxyDialerPeer, ByNameThroughMicrosocks) {
  Worker w;
  auto ln = common::net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln.has_value());
  asio::co_spawn(w.ex(), Serve(*ln), asio::detached);

  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  const fs::path log = fs::temp_directory_path() / ("microsocks-" + std::to_string(::getpid()));
  Child socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, log);
  ASSERT_TRUE(socks.Started()) << "microsocks is not installed";
  bool open = false;
  for (int i = 0; i < 500 && !open; ++i) {
    open = PortOpen(port);
    if (!open) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(open) << "microsocks did not open its port";

  auto table = std::make_shared<testing::FixedTable>();
  table->Put(std::make_shared<Socks5Proxy>("socks", "127.0.0.1:" + std::to_string(port)));
  auto tracker = std::make_shared<testing::RecordingTracker>();
  GlobalProxyTable().Store(table);
  GlobalStatisticTracker().Store(tracker);

  auto d = NewByName("socks", std::make_shared<dialer::Dialer>(dialer::NewDialer()));
  ASSERT_TRUE(d.has_value());
  const std::string target = (*ln)->Addr().String();
  auto conn = Await(w.ex(), (*d)->DialContext({}, "tcp", target));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(Await(w.ex(), RoundTrip(*conn, "through the proxy")), "through the proxy");
  EXPECT_EQ(tracker->Tracked(), (std::vector<std::string>{"tcp " + target + " Inner socks"}));
  EXPECT_TRUE(socks.Running());

  (void)(*conn)->Close();
  (void)(*ln)->Close();
  GlobalProxyTable().Store(nullptr);
  GlobalStatisticTracker().Store(nullptr);
  std::error_code ec;
  fs::remove(log, ec);
}

}  // namespace
}  // namespace tarvok::component::proxydialer
