// How many of the DNS server's UDP sockets take new queries. Every worker
// holds a socket on the port, but while a few keep up the kernel steers all
// queries to those: each then finds several queued when it comes back,
// instead of every worker sleeping and waking between nearly every two
// queries. More serve as soon as the serving ones stay busy, fewer once the
// load has fallen for a while. A socket that stops serving keeps its read
// loop, which answers what it had queued. Internal to dns/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/conn.h"

namespace tarvok::dns::detail {

// What the serving read loops did over the last while: `taken` system
// calls that brought datagrams in, `full` of them a whole batch (more were
// queued than one call takes: the loop was behind), and the CPU time their
// threads ran, in cores on average (1: every serving thread ran all along).
struct ServingLoad {
  uint64_t taken = 0;
  uint64_t full = 0;
  double cpu = 0;
};

// The sockets wanted for the next while, from how many serve now (of total)
// and their load. Loops mostly behind while they run most of the time
// double the count, and so do loops behind nearly always; loops behind
// half the time because the machine gives their threads little time keep
// the count (more threads would mostly spread the same shortage). Loops
// hardly ever behind may do with a quarter fewer (ServingSockets waits a
// while before it takes them away); otherwise the count stays.
size_t WantedServing(size_t serving, size_t total, const ServingLoad& load);

class ServingSockets {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the count is reconsidered, and how long the loops must have
  // kept up with ease before fewer serve.
  static constexpr auto kWindow = std::chrono::milliseconds(20);
  static constexpr auto kShrinkAfter = std::chrono::milliseconds(250);
  // More sockets stay only when they answer more: a single loop that is
  // behind at the rate it is offered (its own cost per answer is what
  // holds it there) gains nothing from a second, which only adds wake-ups.
  // A growth that did not raise the rate to kPaidPercent of what it was
  // is taken back (on a busy machine a second loop gains a little CPU
  // time, not worth its wake-ups), and the count then waits kHoldGrowth
  // before it tries again, unless the rate rises that much first. From a
  // single socket, where a loop that keeps up at its own pace is behind in
  // every read, each further growth that does not pay doubles the wait, up
  // to kMaxHoldGrowth, and rates are the typical rate of the last windows:
  // a steady load that one socket serves pays for a trial every
  // kMaxHoldGrowth at most, while a load that rises still lets it grow
  // within a few windows.
  static constexpr uint64_t kPaidPercent = 125;
  static constexpr auto kHoldGrowth = std::chrono::seconds(1);
  static constexpr auto kMaxHoldGrowth = std::chrono::seconds(16);

  // group: the port's sockets in the order they joined its reuse group,
  // which it keeps (a read loop's socket is group[i]). Starts with one
  // serving; Steering() is false when the system would not steer, and then
  // every socket takes queries as before.
  explicit ServingSockets(std::vector<std::shared_ptr<common::net::PacketConn>> group);

  bool Steering() const { return steering_; }
  size_t Serving() const { return serving_.load(std::memory_order_relaxed); }

  // Socket i's read loop runs on the calling thread from now on.
  void Enter(size_t i);
  // Socket i's read loop took `taken` batches of datagrams, `full` of them
  // whole ones, and `datagrams` queries in all (a loop reports before it
  // waits).
  void Took(size_t i, uint32_t taken, uint32_t full, uint32_t datagrams = 0) {
    Slot& s = slots_[i];
    if (taken) s.taken.fetch_add(taken, std::memory_order_relaxed);
    if (full) s.full.fetch_add(full, std::memory_order_relaxed);
    if (datagrams) s.datagrams.fetch_add(datagrams, std::memory_order_relaxed);
  }
  // Called by read loops as they wake up: reconsiders the count once a
  // window has passed (one caller does, the others go on).
  void Tick(Clock::time_point now) {
    if (now.time_since_epoch().count() < next_check_.load(std::memory_order_relaxed)) return;
    Reconsider(now);
  }

 private:
  void Reconsider(Clock::time_point now);

  std::vector<std::shared_ptr<common::net::PacketConn>> group_;
  struct alignas(64) Slot {
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> full{0};
    std::atomic<uint64_t> datagrams{0};
    // The CPU clock of the loop's thread; kNoClock before Enter.
    std::atomic<int> clock{kNoClock};
  };
  static constexpr int kNoClock = -1;
  // The CPU time of slot i's thread, 0 when unknown.
  int64_t CpuNanos(size_t i) const;
  std::unique_ptr<Slot[]> slots_;
  bool steering_ = false;
  std::atomic<size_t> serving_{1};
  std::atomic<Clock::rep> next_check_{0};

  std::mutex mu_;  // guards those below, held by the one reconsidering
  // Each slot's counts and CPU time at the last look.
  struct Seen {
    uint64_t taken = 0;
    uint64_t full = 0;
    uint64_t datagrams = 0;
    int64_t cpu_ns = 0;
  };
  std::vector<Seen> before_;
  Clock::time_point looked_;
  // Since when the load would have fitted in fewer sockets.
  Clock::time_point low_since_{};
  // Whether the last window already asked for more.
  bool behind_before_ = false;
  // After a growth from grew_from_ sockets, the windows left until its
  // rate is compared with rate_before_ (queries per second); the first
  // window after it also drains the queues built before, so it is skipped.
  int probe_windows_ = 0;
  // The port's typical answers per second, and the windows it is the
  // mean of (up to kRateWindows).
  double typical_rate_ = 0;
  double rate_windows_ = 0;
  size_t grew_from_ = 0;
  double rate_before_ = 0;
  // Growth from grew_from_ waits until then, unless the rate passes
  // held_rate_ by kPaidPercent.
  Clock::time_point hold_until_{};
  double held_rate_ = 0;
  // Growths from held_from_ in a row that did not pay, while the load
  // stayed where it was.
  int unpaid_ = 0;
  size_t held_from_ = 0;
};

}  // namespace tarvok::dns::detail
