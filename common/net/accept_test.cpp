#include "common/net/accept.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <vector>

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

}  // namespace
}  // namespace tarvok::common::net
