// A port's reuse group of sockets, one per worker, of which only the first
// few take new traffic: while a few keep up, the kernel steers everything
// to those, so each finds work queued when it comes back instead of every
// worker sleeping and waking between nearly every two packets or
// connections. How many serve follows how busy the serving ones are; a
// socket steered away from keeps its loop, which takes what it had queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvok::common::net {

// What the serving loops did over the last while: `taken` times they took
// work in, `full` of them when more was waiting than they took (the loop
// was behind), and the CPU time their threads ran, in cores on average
// (1: every serving thread ran all along).
struct ServingLoad {
  uint64_t taken = 0;
  uint64_t full = 0;
  double cpu = 0;
};

// How the kernel picks among the first sockets of a group.
enum class SteerBy {
  kFirstHalfword,  // the first two bytes of the payload (a DNS query's id)
  kRandom,         // at random (new TCP connections: their SYN has no payload)
};

// Attaches to fd, a member of a reuse group, a program that sends the
// group's traffic to its first `count` members (in the order they joined);
// the others get none but keep what they already queued. Attaching again
// replaces it. False when the system refuses (the kernel then spreads over
// every member).
bool SteerToFirst(int fd, size_t count, SteerBy by);

class SteeringGroup {
 public:
  using Clock = std::chrono::steady_clock;
  // The sockets wanted for the next while, from how many serve now (of
  // total) and their load over the last window.
  using Policy = size_t (*)(size_t serving, size_t total, const ServingLoad& load);
  // Attaches the steering to the first count members; false if refused.
  using Steer = std::function<bool(size_t count)>;
  // How often the count is reconsidered, and how long the loops must have
  // kept up with ease before fewer serve.
  static constexpr auto kWindow = std::chrono::milliseconds(20);
  static constexpr auto kShrinkAfter = std::chrono::milliseconds(250);

  // Room for `capacity` members, of which `total` are in the group now
  // (Grow adds more). Starts with one serving; Steering() is false when the
  // system would not steer, and then every member takes traffic. More
  // serve only after two windows in a row ask for them (one may be a moment
  // without the CPU), or with trust_long_windows after one that lasted
  // longer than two: loops that do not come back to look for that long
  // were busy, or had nothing to take.
  SteeringGroup(size_t capacity, size_t total, Policy policy, Steer steer, bool trust_long_windows = false);

  bool Steering() const { return steering_.load(std::memory_order_relaxed); }
  size_t Serving() const { return serving_.load(std::memory_order_relaxed); }
  size_t Total() const { return total_.load(std::memory_order_relaxed); }

  // One more member joined (up to the capacity); the steering is attached
  // again so that it covers the group as it now stands.
  bool Grow();
  // Member i's loop runs on the calling thread from now on.
  void Enter(size_t i);
  // Member i's loop took work in `taken` times, `full` of them while more
  // was waiting (a loop reports before it waits).
  void Took(size_t i, uint32_t taken, uint32_t full) {
    Slot& s = slots_[i];
    if (taken) s.taken.fetch_add(taken, std::memory_order_relaxed);
    if (full) s.full.fetch_add(full, std::memory_order_relaxed);
  }
  // Called by loops as they wake up: reconsiders the count once a window
  // has passed (one caller does, the others go on).
  void Tick(Clock::time_point now) {
    if (now.time_since_epoch().count() < next_check_.load(std::memory_order_relaxed)) return;
    Reconsider(now);
  }

 private:
  void Reconsider(Clock::time_point now);

  struct alignas(64) Slot {
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> full{0};
    // The CPU clock of the loop's thread; kNoClock before Enter.
    std::atomic<int> clock{kNoClock};
  };
  static constexpr int kNoClock = -1;
  // The CPU time of slot i's thread, 0 when unknown.
  int64_t CpuNanos(size_t i) const;

  const size_t capacity_;
  const bool trust_long_windows_;
  const Policy policy_;
  const Steer steer_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<bool> steering_{false};
  std::atomic<size_t> total_{0};
  std::atomic<size_t> serving_{1};
  std::atomic<Clock::rep> next_check_{0};

  std::mutex mu_;  // guards the ones below, held by the one reconsidering
  // Each slot's counts and CPU time at the last look.
  struct Seen {
    uint64_t taken = 0;
    uint64_t full = 0;
    int64_t cpu_ns = 0;
  };
  std::vector<Seen> before_;
  Clock::time_point looked_;
  // Since when the load would have fitted in fewer sockets.
  Clock::time_point low_since_{};
  // Whether the last window already asked for more.
  bool behind_before_ = false;
};

}  // namespace tarvok::common::net
