// curl through a fixed-destination front end and the dispatcher to a
// loopback HTTP server; the tracker must count what curl moved.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <atomic>
#include <mutex>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/net/tcp.h"
#include "lib/runtime/runtime.h"
#include "tunnel/statistic/manager.h"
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

boost::asio::awaitable<void> HttpLoop(std::shared_ptr<net::Listener> ln) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) {
      g_loops--;
      co_return;
    }
    lib::runtime::Spawn(co_await boost::asio::this_coro::executor, ServeOne(*c));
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
    lib::runtime::Spawn(co_await boost::asio::this_coro::executor, HandleTCPConn(*c, m));
  }
}

// Runs curl and returns its -w output.
std::string Curl(const std::string& url) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> args = {"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w",
                                   "%{size_request} %{size_header} %{size_download}", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

TEST(TunnelPeer, CurlThroughDirectIsCountedExactly) {
  auto ex = lib::runtime::Runtime::Default().Next();
  auto http = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  auto front = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  g_loops += 2;
  lib::runtime::Spawn(ex, HttpLoop(http));
  lib::runtime::Spawn(ex, FrontLoop(front, http->Addr().Port()));

  ProxyTable t;
  t["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  UpdateProxies(std::move(t), {});
  UpdateRules({}, {}, {});
  OnRunning();

  std::mutex mu;
  std::shared_ptr<statistic::Tracker> seen;
  statistic::SetRequestHook([&](const std::shared_ptr<statistic::Tracker>& tr) {
    std::lock_guard lock(mu);
    seen = tr;
  });
  auto out = Curl("http://127.0.0.1:" + std::to_string(front->Addr().Port()) + "/file");
  statistic::SetRequestHook(nullptr);

  long req = 0, header = 0, body = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%ld %ld %ld", &req, &header, &body), 3) << out;
  EXPECT_EQ(body, static_cast<long>(kBody.size()));
  std::shared_ptr<statistic::TrackerInfo> info;
  {
    std::lock_guard lock(mu);
    ASSERT_NE(seen, nullptr);
    info = seen->Info();
  }
  // The tracker closes when the relay ends, shortly after curl has its bytes.
  for (int i = 0; i < 500 && statistic::GlobalManager().Get(info->UUID.String()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(info->UploadTotal.load(), req);
  EXPECT_EQ(info->DownloadTotal.load(), header + body);
  EXPECT_EQ(info->Chain.Names(), std::vector<std::string>{"DIRECT"});
  (void)front->Close();
  (void)http->Close();
  for (int i = 0; i < 500 && g_loops.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace tarvok::tunnel
