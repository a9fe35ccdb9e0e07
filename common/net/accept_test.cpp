#include "common/net/accept.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "lib/runtime/test_util.h"

namespace tarvok::common::net {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecondAndStartsOver) {
  AcceptBackoff b;
  std::vector<int64_t> got;
  for (int i = 0; i < 10; ++i) got.push_back(b.Failed().count());
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Succeeded();
  EXPECT_EQ(b.Failed().count(), 5);
}

// Fails every Accept with "too many open files" until told otherwise, and
// notes when each call came.
class OutOfFiles final : public Listener {
 public:
  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept() override {
    std::lock_guard lock(mu);
    calls.push_back(Clock::now());
    if (closed) co_return Fail(lib::runtime::ErrClosed());
    co_return Fail(Error::FromErrno(EMFILE));
  }
  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept(asio::any_io_executor) override {
    return Accept();
  }
  Address Addr() const override { return {}; }
  Status Close() override {
    std::lock_guard lock(mu);
    closed = true;
    return {};
  }
  std::mutex mu;
  std::vector<Clock::time_point> calls;
  bool closed = false;
};

TEST(AcceptLoop, BacksOffWhileAcceptFailsAndEndsOnClose) {
  auto l = std::make_shared<OutOfFiles>();
  auto ex = lib::runtime::testing::SharedRuntime().Next();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto loop = [](std::shared_ptr<OutOfFiles> l,
                 std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
    auto accept_loop = AcceptLoop(l, {}, [] { return false; }, [](std::shared_ptr<Conn>) {});
    co_await std::move(accept_loop);
    ended->store(true);
  };
  lib::runtime::Spawn(ex, loop(l, ended));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::vector<Clock::time_point> calls;
  {
    std::lock_guard lock(l->mu);
    calls = l->calls;
  }
  // 5 + 10 + 20 + 40 + 80 + 160 ms fit in 400 ms: at most eight calls,
  // where a loop retrying at once makes thousands.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_LE(calls.size(), 8u);
  for (size_t i = 1; i < calls.size() && i < 6; ++i) {
    EXPECT_GE(calls[i] - calls[i - 1], std::chrono::milliseconds(5 << (i - 1))) << i;
  }
  (void)l->Close();
  for (int i = 0; i < 300 && !ended->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended->load());
}

// With connections drawn from the process-wide pool, every worker accepts on
// its own share of the socket: each connection is served on the worker that
// accepted it (no hand-over between workers), more than one worker accepts,
// and closing the listener ends every worker's loop.
TEST(AcceptLoop, EveryWorkerAcceptsItsOwnConnections) {
  auto& pool = lib::runtime::Runtime::Default();
  if (pool.Size() < 2) GTEST_SKIP() << "one worker";
  auto ex = pool.Next();
  auto l = ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(l);
  auto listener = *l;

  struct Seen {
    std::mutex mu;
    std::vector<std::thread::id> threads;
    int served_elsewhere = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto loop = [](std::shared_ptr<Listener> l, std::shared_ptr<Seen> seen,
                 std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
    auto accept_loop = AcceptLoop(
        l, [] { return lib::runtime::Runtime::Default().Next(); }, [] { return false; },
        [seen](std::shared_ptr<Conn> c) {
          std::lock_guard lock(seen->mu);
          seen->threads.push_back(std::this_thread::get_id());
          if (lib::runtime::CurrentExecutor() != c->Executor()) ++seen->served_elsewhere;
          (void)c->Close();
        });
    co_await std::move(accept_loop);
    ended->store(true);
  };
  lib::runtime::Spawn(ex, loop(listener, seen, ended));

  // Bursts of connections, so that several are pending at once.
  constexpr int kBursts = 20, kPerBurst = 32;
  auto port = listener->Addr().Port();
  for (int b = 0; b < kBursts; ++b) {
    std::vector<int> fds;
    for (int i = 0; i < kPerBurst; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
  }
  size_t served = 0;
  for (int i = 0; i < 1000 && served < size_t(kBursts * kPerBurst); ++i) {
    {
      std::lock_guard lock(seen->mu);
      served = seen->threads.size();
    }
    if (served < size_t(kBursts * kPerBurst)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->threads.size(), size_t(kBursts * kPerBurst));
    EXPECT_EQ(seen->served_elsewhere, 0);
    std::sort(seen->threads.begin(), seen->threads.end());
    auto workers = std::unique(seen->threads.begin(), seen->threads.end()) - seen->threads.begin();
    EXPECT_GE(workers, 2);
  }
  (void)listener->Close();
  for (int i = 0; i < 1000 && !ended->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended->load());
}

// Connections that come one at a time, while every worker idles, wake one
// worker each and go to the workers in turn: they do not all pile up on the
// worker that waited first.
TEST(AcceptLoop, ConnectionsOneAtATimeTakeTurnsOverTheWorkers) {
  auto& pool = lib::runtime::Runtime::Default();
  if (pool.Size() < 3) GTEST_SKIP() << "fewer than three workers";
  auto ex = pool.Next();
  auto l = ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(l);
  auto listener = *l;
  struct Seen {
    std::mutex mu;
    std::vector<std::thread::id> threads;
  };
  auto seen = std::make_shared<Seen>();
  auto loop = [](std::shared_ptr<Listener> l, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
    auto accept_loop = AcceptLoop(
        l, [] { return lib::runtime::Runtime::Default().Next(); }, [] { return false; },
        [seen](std::shared_ptr<Conn> c) {
          std::lock_guard lock(seen->mu);
          seen->threads.push_back(std::this_thread::get_id());
          (void)c->Close();
        });
    co_await std::move(accept_loop);
  };
  lib::runtime::Spawn(ex, loop(listener, seen));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const int conns = static_cast<int>(2 * pool.Size());
  auto port = listener->Addr().Port();
  for (int i = 0; i < conns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    for (int spin = 0; spin < 2000; ++spin) {
      {
        std::lock_guard lock(seen->mu);
        if (seen->threads.size() > size_t(i)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->threads.size(), size_t(conns));
    std::sort(seen->threads.begin(), seen->threads.end());
    auto workers = std::unique(seen->threads.begin(), seen->threads.end()) - seen->threads.begin();
    EXPECT_GE(workers, 3);
  }
  (void)listener->Close();
}

// A changed inbound closes its listener and listens on the same port at once,
// from a thread of its own, while the listener's workers may be busy: the
// port is free as soon as Close returns.
TEST(AcceptLoop, PortFreeAsSoonAsCloseReturns) {
  auto& pool = lib::runtime::Runtime::Default();
  auto ex = pool.Next();
  auto l = ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(l);
  auto listener = *l;
  auto loop = [](std::shared_ptr<Listener> l) -> asio::awaitable<void> {
    auto accept_loop = AcceptLoop(
        l, [] { return lib::runtime::Runtime::Default().Next(); }, [] { return false; },
        [](std::shared_ptr<Conn> c) { (void)c->Close(); });
    co_await std::move(accept_loop);
  };
  lib::runtime::Spawn(ex, loop(listener));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Every worker busy for a moment, so nothing Close hands to them runs yet.
  std::atomic<int> busy{0};
  for (size_t i = 0; i < pool.Size(); ++i) {
    asio::post(pool.Executor(i), [&busy] {
      ++busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      --busy;
    });
  }
  for (int i = 0; i < 100 && busy.load() < int(pool.Size()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto port = listener->Addr().Port();
  ASSERT_TRUE(listener->Close());
  auto again = ListenTCP(ex, Address::IP("tcp", "127.0.0.1", port));
  EXPECT_TRUE(again) << again.error().Message();
  if (again) (void)(*again)->Close();
  for (int i = 0; i < 200 && busy.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace tarvok::common::net
