// The read-deadline emulation that the stream and the packet wrappers share:
// the one-item slot between the readers and the background read, the stored
// read deadline, and the switch that turns the emulation off for good.
//
// The slot holds the token (nobody reads in the background), a running
// background read, or its result R. A reader that wants to start a
// background read takes the token; the background read puts its result in
// the freed place (Deliver), so there is at most one per wrapper and storing
// its result never waits.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/waker.h"

namespace tarvok::common::net::deadline::detail {

// What a read does after Acquire.
enum class ReadStep {
  kTaken,     // a pending result was handed to the take callback
  kDirect,    // read the wrapped connection straight; call DirectDone after
  kTimeout,   // the read deadline has passed
  kCanceled,  // the reading coroutine was cancelled while it waited
};

template <typename R>
class ReadSlot {
 public:
  ReadSlot() : waker_(Waker::Make()) { deadline_.Watch(waker_); }
  ReadSlot(const ReadSlot&) = delete;
  ReadSlot& operator=(const ReadSlot&) = delete;

  // The procedure every emulated read follows. take(R&) is called under the
  // slot's lock with a pending result and returns true when it used the
  // result up (the slot gets the token back) or false to keep what is left
  // for the next read. start(executor) spawns the background read, which
  // must end with Deliver; Acquire then waits for its result or the deadline.
  template <typename Take, typename Start>
  boost::asio::awaitable<ReadStep> Acquire(Take take, Start start) {
    for (;;) {
      std::unique_lock lock(mu_);
      if (state_ == State::kResult) {
        if (take(*result_)) {
          result_.reset();
          state_ = State::kToken;
        }
        co_return ReadStep::kTaken;
      }
      if (state_ == State::kToken) {
        if (disabled_) co_return ReadStep::kDirect;
        if (deadline_.Get() == kNoDeadline) {
          in_read_ = true;
          co_return ReadStep::kDirect;
        }
        if (deadline_.Passed()) co_return ReadStep::kTimeout;
        state_ = State::kRunning;
        lock.unlock();
        auto ex = co_await boost::asio::this_coro::executor;
        start(ex);
        continue;
      }
      if (deadline_.Passed()) co_return ReadStep::kTimeout;
      Deadline dl = deadline_.Get();
      lock.unlock();
      auto change = waker_->Wait(dl);
      if (co_await std::move(change) == Wakeup::kCanceled) co_return ReadStep::kCanceled;
    }
  }

  // Ends a read that Acquire sent to the wrapped connection.
  void DirectDone() {
    std::lock_guard lock(mu_);
    in_read_ = false;
  }

  // Called once by the background read with its result.
  void Deliver(R r) {
    {
      std::lock_guard lock(mu_);
      result_.emplace(std::move(r));
      state_ = State::kResult;
    }
    waker_->Wake();
  }

  // Stores a read deadline. Returns true when the caller must hand it to the
  // wrapped connection instead: the emulation is off, or is switched off now
  // because a direct read is blocked in the wrapped connection.
  bool SetReadDeadline(Deadline t) {
    std::lock_guard lock(mu_);
    if (!disabled_ && in_read_) disabled_ = true;
    if (disabled_) return true;
    deadline_.Set(t);
    return false;
  }

  // Whether a copy routine may read the wrapped connection itself: nothing
  // is running or pending, and no read deadline needs emulating.
  bool ReaderReplaceable() const {
    std::lock_guard lock(mu_);
    if (state_ != State::kToken) return false;
    return disabled_ || deadline_.Get() == kNoDeadline;
  }

 private:
  enum class State { kToken, kRunning, kResult };

  mutable std::mutex mu_;
  PipeDeadline deadline_;
  bool disabled_ = false;
  bool in_read_ = false;
  State state_ = State::kToken;
  std::optional<R> result_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace tarvok::common::net::deadline::detail
