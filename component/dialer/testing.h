// Test helpers for the dialer's tests: a connection that only records its
// close, and scripted attempts whose outcomes the test decides.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "component/dialer/race.h"
#include "lib/runtime/future.h"

namespace tarvok::component::dialer::testing {

namespace asio = boost::asio;
namespace rt = lib::runtime;
using common::net::Address;
using common::net::Deadline;
using detail::DialHooks;
using detail::option;

// Read reports end of stream at once, and Write claims the full length while discarding the bytes.
// What a test can learn from it is its name and whether it was closed.
class FakeConn final : public Conn {
 public:
  FakeConn(std::string name, asio::any_io_executor ex) : name_(std::move(name)), ex_(ex) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    co_return rt::Fail(rt::ErrEOF());
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_return b.size();
  }
  Status Close() override {
    closed_ = true;
    return {};
  }
  Address LocalAddr() const override { return {}; }
  Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

  const std::string& name() const { return name_; }
  bool closed() const { return closed_; }

 private:
  std::string name_;
  asio::any_io_executor ex_;
  // Atomic because the race may close the connection on an executor thread while the test thread
  // calls closed().
  std::atomic<bool> closed_{false};
};

// Attempts that end when the test says so, and a log of what happened.
class Script : public std::enable_shared_from_this<Script> {
 public:
  explicit Script(asio::any_io_executor ex) : ex_(ex) {}

  // The hooks capture a shared pointer, so the script lives as long as they do, and the Script
  // must already be owned by a shared_ptr. Attempts are keyed by ip.String(), so a test has to
  // spell an address the way that call returns it.
  DialHooks Hooks() {
    auto self = shared_from_this();
    DialHooks h;
    h.dial = [self](Context ctx, std::string, lib::netip::Addr ip, std::string,
                    option) { return Dial(self, std::move(ctx), ip.String()); };
    h.ticker = [self](asio::any_io_executor, Context, std::function<void()> tick) {
      std::lock_guard lock(self->mu_);
      self->tick_ = std::move(tick);
      self->cv_.notify_all();
    };
    return h;
  }

  // The attempt to ip will not give up when the race cancels it.
  void IgnoreCancel(const std::string& ip) {
    std::lock_guard lock(mu_);
    // Start reads this flag once, when the attempt begins, so setting it later has no effect on
    // that attempt.
    ignore_cancel_[ip] = true;
  }
  void WaitStarted(const std::string& ip) { WaitLog("start " + ip); }
  // Succeeds the attempt and waits until the race has its outcome.
  std::shared_ptr<FakeConn> Succeed(const std::string& ip) {
    auto conn = std::make_shared<FakeConn>(ip, ex_);
    // Slot blocks until the attempt has started, so a test may call this before the race has got
    // that far.
    Slot(ip)->promise.SetValue(conn);
    WaitLog("ok " + ip);
    Settle();
    return conn;
  }
  void Fail(const std::string& ip, const std::string& why) {
    Slot(ip)->promise.SetError(rt::Error::New(why));
    WaitLog("fail " + ip);
    Settle();
  }
  void WaitCancelled(const std::string& ip) { WaitLog("cancelled " + ip); }
  void Tick() {
    std::function<void()> tick;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return bool(tick_); });
      // Copied under the lock but called without it: a tick that leads to another attempt reaches
      // Start, which takes mu_ again and would deadlock. tick_ stays set, so a test can tick
      // repeatedly.
      tick = tick_;
    }
    ASSERT_TRUE(tick) << "no ticker started";
    tick();
  }
  bool TickerStarted() {
    std::lock_guard lock(mu_);
    return bool(tick_);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  struct Attempt {
    rt::Promise<ConnPtr> promise;
    rt::Future<ConnPtr> future;
    bool ignore_cancel = false;
  };

  static asio::awaitable<Result<ConnPtr>> Dial(std::shared_ptr<Script> s, Context ctx,
                                               std::string ip) {
    auto slot = s->Start(ip);
    // Not a conditional expression with a co_await in each arm: g++ 12
    // destroys the result of such an expression twice.
    Result<ConnPtr> r;
    // With ignore_cancel the future is awaited without the context, so a cancelled attempt stays
    // pending until the test calls Succeed or Fail. Otherwise cancelling ctx ends the wait.
    if (slot->ignore_cancel) {
      auto getting = slot->future.Get();
      r = co_await std::move(getting);
    } else {
      auto slot_getting = slot->future.Get(ctx);
      r = co_await std::move(slot_getting);
    }
    if (r) {
      s->Append("ok " + ip);
    } else if (ctx.Err()) {
      s->Append("cancelled " + ip);
      // An attempt that outlives its cancel is ended by Fail, which waits for a "fail" line.
      // Without this second entry that wait would run its full ten seconds and report a test
      // failure.
      if (slot->ignore_cancel) s->Append("fail " + ip);
    } else {
      s->Append("fail " + ip);
    }
    co_return r;
  }

  std::shared_ptr<Attempt> Start(const std::string& ip) {
    auto slot = std::make_shared<Attempt>();
    slot->future = slot->promise.GetFuture();
    std::lock_guard lock(mu_);
    slot->ignore_cancel = ignore_cancel_[ip];
    // The slot is stored and the line logged under one lock, so whoever sees "start" also finds
    // the slot. A second attempt to the same ip replaces the first one's slot.
    slots_[ip] = slot;
    log_.push_back("start " + ip);
    cv_.notify_all();
    return slot;
  }
  std::shared_ptr<Attempt> Slot(const std::string& ip) {
    WaitStarted(ip);
    std::lock_guard lock(mu_);
    return slots_[ip];
  }
  void Append(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Searches the whole log, not just new lines, so a repeated event for the same ip is already
  // satisfied by its first entry.
  void WaitLog(const std::string& line) {
    std::unique_lock lock(mu_);
    bool seen = cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(log_.begin(), log_.end(), line) != log_.end();
    });
    ASSERT_TRUE(seen) << "never logged: " << line;
  }
  // Lets the handlers already queued on the race's executor run: the
  // outcome just logged is then in the race's queue.
  void Settle() {
    // Each round queues an empty coroutine and blocks until it has finished. The executor must
    // therefore be run by another thread; called on its only thread, get() would never return.
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(ex_, []() -> asio::awaitable<void> { co_return; }(), asio::use_future).get();
    }
  }

  asio::any_io_executor ex_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Attempt>> slots_;
  std::map<std::string, bool> ignore_cancel_;
  std::vector<std::string> log_;
  std::function<void()> tick_;
};

}  // namespace tarvok::component::dialer::testing
