/*
 * Checks the callback wrappers against fake connections that finish at once, without a network.
 * RunIt drives one awaitable to its end on a private io_context, so each operation is complete
 * when the test goes on. The fakes count the closes that reach them and the callbacks record their
 * own calls, which lets the tests check both how often a callback ran and in what order.
 */
#include "common/callback/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvok::common::callback {
namespace {

namespace asio = boost::asio;
using net::Address;
using net::Conn;
using net::Deadline;

// Writes fail while fail_writes is set; closes and reads are counted.
class FakeConn : public Conn {
 public:
  Error fail_writes;
  // Two Closes may run at once (see ConcurrentCloseWaitsForTheCallback).
  std::atomic<int> writes{0}, reads{0}, closes{0};
  // Runs at the start of Close, before closes is raised, so a test can log the order or look at
  // state at that moment.
  std::function<void()> on_close;

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    ++reads;
    co_return p.size();
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    ++writes;
    if (fail_writes) co_return Fail(fail_writes);
    co_return p.size();
  }
  Status Close() override {
    if (on_close) on_close();
    ++closes;
    return {};
  }
  Address LocalAddr() const override { return {}; }
  Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return {}; }
};

// Implements only the plain PacketConn interface, without WaitReadFrom, so lending reads have to
// come from the adapter the factory puts around it.
class FakePacketConn : public net::PacketConn {
 public:
  int closes = 0;
  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte>) override {
    co_return net::PacketInfo{};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> p, Address) override {
    co_return p.size();
  }
  Status Close() override {
    ++closes;
    return {};
  }
  Address LocalAddr() const override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return {}; }
};

// run() returns once the operation has finished and no work is left, so get() finds its result
// ready; it rethrows what the operation threw.
template <typename T>
T RunIt(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

TEST(FirstWriteCallBackConn, ReportsOnlyTheFirstWriteOutcome) {
  auto inner = std::make_shared<FakeConn>();
  const Error broken = Error::New("handshake refused");
  inner->fail_writes = broken;
  std::vector<Error> calls;
  auto c = NewFirstWriteCallBackConn(inner, [&calls](Error e) { calls.push_back(e); });
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_FALSE(c->WriterReplaceable());
  const std::byte b[3] = {};
  auto first = RunIt(c->Write(b));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), broken);
  // The next write succeeds, so a second report would show up as an extra, empty error in calls.
  inner->fail_writes = Error();
  auto second = RunIt(c->Write(b));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 3u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], broken);
  EXPECT_TRUE(c->WriterReplaceable());
  EXPECT_EQ(c->Upstream(), inner.get());
}

TEST(FirstWriteCallBackConn, BufferWriteCountsAndReadsOrCloseDoNot) {
  auto inner = std::make_shared<FakeConn>();
  int calls = 0;
  // Starts non-empty, so the empty error expected at the end can only come from the callback.
  Error seen = Error::New("not called");
  auto c = NewFirstWriteCallBackConn(inner, [&](Error e) {
    ++calls;
    seen = e;
  });
  std::byte buf[4];
  (void)RunIt(c->Read(buf));
  (void)c->Close();
  EXPECT_EQ(calls, 0);
  auto b = buf::Buffer::New(16);
  (void)b.Write(std::as_bytes(std::span("abc", 3)));
  // FakeConn has no WriteBuffer of its own, so the inner write goes through the one it inherits;
  // the wrapper must still report exactly once.
  EXPECT_TRUE(RunIt(c->WriteBuffer(std::move(b))));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(seen);  // success
}

TEST(CloseCallbackConn, RunsOnceBeforeEveryClose) {
  auto inner = std::make_shared<FakeConn>();
  std::vector<std::string> log;
  inner->on_close = [&log] { log.push_back("inner close"); };
  auto c = NewCloseCallbackConn(inner, [&log] { log.push_back("callback"); });
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  // Two Closes give one callback, ahead of the first inner close, and two inner closes.
  EXPECT_EQ(log, (std::vector<std::string>{"callback", "inner close", "inner close"}));
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_TRUE(c->WriterReplaceable());
}

// A Close racing with the one running the callback waits for it before it
// closes the wrapped connection.
TEST(CloseCallbackConn, ConcurrentCloseWaitsForTheCallback) {
  auto inner = std::make_shared<FakeConn>();
  std::atomic<bool> callback_done{false};
  std::atomic<int> early_closes{0};
  std::atomic<bool> in_callback{false};
  inner->on_close = [&] {
    // Counts a Close that got through to the inner connection while the callback was still
    // running.
    if (!callback_done) ++early_closes;
  };
  auto c = NewCloseCallbackConn(inner, [&] {
    in_callback = true;
    // Holds the callback open to give the second thread time to reach Close while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    callback_done = true;
  });
  std::thread first([&] { (void)c->Close(); });
  while (!in_callback) std::this_thread::yield();
  // Started only after the callback has begun, so the first thread is sure to be the one running
  // it.
  std::thread second([&] { (void)c->Close(); });
  first.join();
  second.join();
  EXPECT_EQ(early_closes, 0);
  EXPECT_EQ(inner->closes, 2);
}

TEST(CloseCallbackPacketConn, RunsOnceAndKeepsLendingReads) {
  auto inner = std::make_shared<FakePacketConn>();
  int calls = 0;
  auto c = NewCloseCallbackPacketConn(inner, [&calls] { ++calls; });
  // Lending reads stay available through the wrapper.
  auto p = RunIt(c->WaitReadFrom());
  EXPECT_TRUE(p);
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(calls, 1);
  // Unlike the callback, closing is passed on both times.
  EXPECT_EQ(inner->closes, 2);
  EXPECT_TRUE(c->ReaderReplaceable() && c->WriterReplaceable());
}

}  // namespace
}  // namespace tarvok::common::callback
