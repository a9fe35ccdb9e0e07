// Exponential back-off with optional jitter, and a slow-down that delays the
// calls of an operation once it keeps failing.
//
//   Backoff b(2, false, 1s, 30s);
//   co_await Sleep(ctx, b.Duration());        // 1s, 2s, 4s ... capped at 30s
//
//   auto sd = New();                          // shared by all calls
//   auto conn = co_await Do<Conn>(sd, ctx, dial);
//
// Both counters are atomic: one Backoff or SlowDown may serve many tasks at
// once, which then see each other's increments and resets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::component::slowdown {

using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;
using Nanos = std::chrono::nanoseconds;

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, Nanos min, Nanos max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // Growth per attempt; 0 or less means 2.
  double Factor = 0;
  // Spread each delay uniformly between Min and the computed delay.
  bool Jitter = false;
  // Smallest delay; 0 or less means 100 ms.
  Nanos Min{0};
  // Largest delay; 0 or less means 10 s.
  Nanos Max{0};

  // Min * Factor^attempt (jittered when asked), kept within [Min, Max]; Max
  // when Min is not below Max or the delay no longer fits 64-bit
  // nanoseconds.
  Nanos ForAttempt(double attempt) const;
  // The attempts counted so far.
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }
  // ForAttempt of the count before this call; the count grows by one in the
  // same atomic step.
  Nanos Duration();

 private:
  std::atomic<uint64_t> attempt_{0};
};

class SlowDown {
 public:
  SlowDown() = default;
  SlowDown(const SlowDown&) = delete;
  SlowDown& operator=(const SlowDown&) = delete;

  // Waits the back-off's next delay. Fails with ctx's error when ctx ends
  // first (at once when it already has); the attempt is counted either way.
  boost::asio::awaitable<Status> Wait(Context ctx);

  // For Do: failures in a row so far.
  int64_t ErrTimes() const { return err_times_.load(); }
  void AddErr() { err_times_.fetch_add(1); }
  void ResetErr() {
    err_times_.store(0);
    backoff_.Reset();
  }
  Backoff& backoff() { return backoff_; }

 private:
  std::atomic<int64_t> err_times_{0};
  // Min 10 ms, Max 1 s, Factor 2, Jitter on.
  Backoff backoff_{2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)};
};

// A new slow-down with both counters at zero.
std::shared_ptr<SlowDown> New();

// Runs op, first waiting out the back-off when more than 10 calls in a row
// have failed (a wait cut short by ctx returns ctx's error and op does not
// run). A failure counts; a success clears both counters.
template <typename T>
boost::asio::awaitable<Result<T>> Do(std::shared_ptr<SlowDown> sd, Context ctx,
                                     std::function<boost::asio::awaitable<Result<T>>()> op) {
  if (sd->ErrTimes() > 10) {
    auto waiting = sd->Wait(ctx);
    Status st = co_await std::move(waiting);
    if (!st) co_return lib::runtime::Fail(st.error());
  }
  auto operation = op();
  Result<T> r = co_await std::move(operation);
  if (r) {
    sd->ResetErr();
  } else {
    sd->AddErr();
  }
  co_return r;
}

}  // namespace tarvok::component::slowdown
