#include "common/net/accept_wake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace tarvok::common::net::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr uint32_t kEpollExclusive = 1u << 28;

// The events every epoll instance of this process registered fd with, read
// from /proc/self/fdinfo.
std::vector<uint32_t> RegisteredEvents(int fd) {
  std::vector<uint32_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("tfd:", 0) != 0) continue;
      std::istringstream fields(line);
      std::string key, events_key;
      int tfd = -1;
      uint32_t events = 0;
      fields >> key >> tfd >> events_key >> std::hex >> events;
      if (tfd == fd) found.push_back(events);
    }
  }
  return found;
}

tcp::acceptor Listening(asio::io_context& ctx) {
  tcp::acceptor a(ctx);
  a.open(tcp::v4());
  a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.listen();
  return a;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(WakeOneWaiter, RegistersTheListeningSocketExclusivelyAndStillAccepts) {
  asio::io_context ctx;
  auto a = Listening(ctx);
  const int fd = a.native_handle();
  ASSERT_EQ(RegisteredEvents(fd).size(), 1u);
  EXPECT_EQ(RegisteredEvents(fd)[0] & kEpollExclusive, 0u);

  ASSERT_TRUE(WakeOneWaiter(a));
  auto events = RegisteredEvents(fd);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0] & kEpollExclusive, 0u);

  // The reactor still finds its own record of the socket: a connection made
  // before the accept starts and one made while it waits are both taken.
  const uint16_t port = a.local_endpoint().port();
  int early = Connect(port);
  ASSERT_GE(early, 0);
  int accepted = 0;
  std::function<void()> accept_next = [&] {
    a.async_accept([&](boost::system::error_code ec, tcp::socket) {
      if (!ec && ++accepted < 2) accept_next();
    });
  };
  accept_next();
  ctx.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(accepted, 1);
  int late = Connect(port);
  ASSERT_GE(late, 0);
  ctx.restart();
  ctx.run_for(std::chrono::seconds(5));
  EXPECT_EQ(accepted, 2);
  ::close(early);
  ::close(late);

  a.close();
  EXPECT_TRUE(RegisteredEvents(fd).empty());
}

TEST(WakeOneWaiter, RefusesAClosedAcceptor) {
  asio::io_context ctx;
  tcp::acceptor a(ctx);
  EXPECT_FALSE(WakeOneWaiter(a));
}

// Voluntary context switches of one thread of this process so far.
long VoluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Several workers, each waiting on its own share of one listening socket:
// each connection wakes about one of them. Registered for every waiter,
// every worker would wake (and go back to sleep) for every connection.
TEST(WakeOneWaiter, OneIdleWorkerWakesPerConnection) {
  constexpr int kWorkers = 4, kConns = 40;
  struct Worker {
    asio::io_context ctx;
    std::unique_ptr<tcp::acceptor> share;
    std::function<void()> accept_next;
    std::atomic<pid_t> tid{0};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  asio::io_context origin_ctx;
  auto origin = Listening(origin_ctx);
  const uint16_t port = origin.local_endpoint().port();
  std::atomic<int> accepted{0};
  for (int i = 0; i < kWorkers; ++i) {
    auto w = std::make_unique<Worker>();
    w->share = std::make_unique<tcp::acceptor>(w->ctx);
    w->share->assign(tcp::v4(), ::fcntl(origin.native_handle(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(WakeOneWaiter(*w->share));
    workers.push_back(std::move(w));
  }
  for (auto& w : workers) {
    Worker* raw = w.get();
    raw->accept_next = [raw, &accepted] {
      raw->share->async_accept([raw, &accepted](boost::system::error_code ec, tcp::socket) {
        if (ec) return;
        ++accepted;
        raw->accept_next();
      });
    };
    raw->accept_next();
    raw->thread = std::thread([raw] {
      raw->tid = static_cast<pid_t>(::syscall(SYS_gettid));
      raw->ctx.run();
    });
  }
  for (auto& w : workers) {
    while (w->tid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Every worker is asleep in its reactor before each connection comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long before = 0;
  for (auto& w : workers) before += VoluntarySwitches(w->tid);
  for (int i = 0; i < kConns; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    for (int spin = 0; spin < 5000 && accepted.load() <= i; ++spin) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(accepted.load(), i + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::close(fd);
  }
  long after = 0;
  for (auto& w : workers) after += VoluntarySwitches(w->tid);
  // About one wake-up per connection; every worker for each would be 4.
  EXPECT_LT(after - before, 2 * kConns);

  for (auto& w : workers) {
    asio::post(w->ctx, [raw = w.get()] { raw->share->close(); });
  }
  for (auto& w : workers) w->thread.join();
}

}  // namespace
}  // namespace tarvok::common::net::detail
