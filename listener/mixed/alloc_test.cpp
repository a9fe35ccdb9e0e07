// Heap allocations per proxied connection through the whole path a
// connection takes: the mixed front end, the SOCKS5 handshake, the real
// dispatcher, DIRECT and the relay. The client and the origin are plain
// blocking sockets on threads of their own that allocate nothing while the
// count runs, so the count is the engine's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outbound/builtin.h"
#include "common/testutil/alloc_count.h"
#include "listener/auth/auth.h"
#include "listener/mixed/mixed.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace tarvok::listener::mixed {
namespace {

using common::testutil::AllocationCounter;

constexpr size_t kRequest = 64;
constexpr size_t kReply = 1024;

bool ReadFull(int fd, std::byte* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool WriteFull(int fd, const std::byte* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Answers each request of kRequest bytes with kReply bytes, then closes.
void Origin(int listen_fd) {
  std::array<std::byte, kReply> reply{};
  std::array<std::byte, kRequest> request{};
  for (;;) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    if (ReadFull(fd, request.data(), request.size())) WriteFull(fd, reply.data(), reply.size());
    ::close(fd);
  }
}

// One SOCKS5 CONNECT to the origin by IP, one request and its reply.
bool ProxiedExchange(uint16_t proxy_port, uint16_t origin_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(proxy_port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  const std::byte greeting[] = {std::byte{5}, std::byte{1}, std::byte{0}};
  const std::byte connect[] = {std::byte{5},   std::byte{1}, std::byte{0},
                               std::byte{1},   std::byte{127}, std::byte{0},
                               std::byte{0},   std::byte{1},
                               std::byte(origin_port >> 8), std::byte(origin_port & 0xff)};
  std::array<std::byte, kReply> buf{};
  ok = ok && WriteFull(fd, greeting, sizeof greeting) && ReadFull(fd, buf.data(), 2);
  ok = ok && WriteFull(fd, connect, sizeof connect) && ReadFull(fd, buf.data(), 10);
  ok = ok && buf[1] == std::byte{0};
  ok = ok && WriteFull(fd, buf.data(), kRequest) && ReadFull(fd, buf.data(), kReply);
  ::close(fd);
  return ok;
}

// The dispatcher's record of a connection goes when both relay directions
// have ended: then its work is done.
bool WaitIdle() {
  for (int i = 0; i < 2000; ++i) {
    if (tunnel::statistic::GlobalManager().Count() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Runs n exchanges on a thread of its own, so the test thread's allocations
// (none, but gtest's) stay out of the figure; returns how many succeeded.
int Exchanges(int n, uint16_t proxy_port, uint16_t origin_port) {
  std::atomic<int> ok{0};
  std::thread client([&] {
    for (int i = 0; i < n; ++i) ok += ProxiedExchange(proxy_port, origin_port) ? 1 : 0;
  });
  client.join();
  return ok.load();
}

// A ceiling, not a goal: it fails when the path allocates more again.
constexpr double kMaxAllocationsPerConnection = 140;

TEST(MixedToDirect, AllocationsPerProxiedConnection) {
  if (!AllocationCounter::Supported()) GTEST_SKIP() << "needs the sanitizer build";
  log::SetLevel(log::LogLevel::kError);
  tunnel::ProxyTable proxies;
  proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxiesForTest(std::move(proxies), {});
  tunnel::UpdateRulesForTest({}, {}, {});
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
  http::AuthServer server{true, "127.0.0.1:0", auth::NilAuthStore()};
  auto l = NewWithConfig(server, tunnel::DefaultTunnel(), {});
  ASSERT_TRUE(l) << l.error().Message();
  auto proxy_addr = lib::netip::ParseAddrPort((*l)->Address());
  ASSERT_TRUE(proxy_addr);

  uint16_t origin_port = 0;
  int origin_fd = ListenLoopback(&origin_port);
  ASSERT_GE(origin_fd, 0);
  std::thread origin(Origin, origin_fd);

  // Warm up: pools, caches and every worker's first connection.
  constexpr int kWarm = 100, kCounted = 300;
  EXPECT_EQ(Exchanges(kWarm, proxy_addr->Port(), origin_port), kWarm);
  ASSERT_TRUE(WaitIdle());

  const size_t before = AllocationCounter::ProcessTotal();
  const int ok = Exchanges(kCounted, proxy_addr->Port(), origin_port);
  const bool idle = WaitIdle();
  const size_t allocations = AllocationCounter::ProcessTotal() - before;

  EXPECT_EQ(ok, kCounted);
  EXPECT_TRUE(idle);
  const double per_connection = double(allocations) / kCounted;
  std::printf("allocations per proxied connection: %.1f\n", per_connection);
  RecordProperty("allocations_per_connection", std::to_string(per_connection));
  EXPECT_LE(per_connection, kMaxAllocationsPerConnection);

  (void)(*l)->Close();
  ::shutdown(origin_fd, SHUT_RDWR);
  ::close(origin_fd);
  origin.join();
}

}  // namespace
}  // namespace tarvok::listener::mixed
