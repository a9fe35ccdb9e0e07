#include "common/net/steering.h"

#include <linux/filter.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tarvok::common::net {

bool SteerToFirst(int fd, size_t count, SteerBy by) {
  if (fd < 0 || count == 0) return false;
  // A datagram too short for the load ends the program with 0, the first
  // socket.
  const sock_filter load = by == SteerBy::kFirstHalfword
                               ? sock_filter BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0)
                               : sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM));
  std::array<sock_filter, 3> code{{
      load,
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(count)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

SteeringGroup::SteeringGroup(size_t capacity, size_t total, Policy policy, Steer steer, bool trust_long_windows)
    : capacity_(std::max<size_t>(capacity, 1)),
      trust_long_windows_(trust_long_windows),
      policy_(policy),
      steer_(std::move(steer)),
      slots_(std::make_unique<Slot[]>(capacity_)),
      before_(capacity_) {
  looked_ = Clock::now();
  next_check_.store((looked_ + kWindow).time_since_epoch().count(), std::memory_order_relaxed);
  total_.store(std::min(std::max<size_t>(total, 1), capacity_), std::memory_order_relaxed);
  if (Total() < 2) return;
  steering_.store(steer_(1), std::memory_order_relaxed);
  if (!Steering()) serving_.store(Total(), std::memory_order_relaxed);
}

bool SteeringGroup::Grow() {
  std::lock_guard lock(mu_);
  const size_t total = Total();
  if (total >= capacity_) return false;
  total_.store(total + 1, std::memory_order_relaxed);
  if (total + 1 == 2) {
    // The first member joined the group only when the second did: the
    // steering goes in now.
    const bool steers = steer_(1);
    steering_.store(steers, std::memory_order_relaxed);
    return steers;
  }
  if (!Steering()) serving_.store(total + 1, std::memory_order_relaxed);
  return Steering();
}

void SteeringGroup::Enter(size_t i) {
  clockid_t clock;
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) slots_[i].clock.store(clock, std::memory_order_relaxed);
}

int64_t SteeringGroup::CpuNanos(size_t i) const {
  const int clock = slots_[i].clock.load(std::memory_order_relaxed);
  timespec ts{};
  if (clock == kNoClock || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SteeringGroup::Reconsider(Clock::time_point now) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (now.time_since_epoch().count() < next_check_.load(std::memory_order_relaxed)) return;
  const auto started = looked_;
  looked_ = now;
  next_check_.store((now + kWindow).time_since_epoch().count(), std::memory_order_relaxed);
  if (!Steering()) return;
  const size_t serving = Serving();
  const size_t total = Total();
  // Only the serving loops count: one steered away from may still be
  // working through a long queue.
  ServingLoad load;
  int64_t cpu_ns = 0;
  for (size_t i = 0; i < total; ++i) {
    const Seen seen{slots_[i].taken.load(std::memory_order_relaxed), slots_[i].full.load(std::memory_order_relaxed),
                    i < serving ? CpuNanos(i) : 0};
    if (i < serving) {
      load.taken += seen.taken - before_[i].taken;
      load.full += seen.full - before_[i].full;
      if (seen.cpu_ns && before_[i].cpu_ns) cpu_ns += seen.cpu_ns - before_[i].cpu_ns;
    }
    before_[i] = seen;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
  if (elapsed > 0) load.cpu = static_cast<double>(cpu_ns) / static_cast<double>(elapsed);
  const size_t want = std::clamp<size_t>(policy_(serving, total, load), 1, total);
  if (want >= serving) low_since_ = {};
  // A loop preempted for a moment is behind for that moment: more serve
  // only when the loops were behind in two windows in a row.
  // A window that lasted several (no loop woke to look) is no moment.
  const bool long_window = trust_long_windows_ && now - started >= 2 * kWindow;
  if (want > serving && !long_window && !std::exchange(behind_before_, true)) return;
  if (want <= serving) behind_before_ = false;
  if (want < serving) {
    if (low_since_ == Clock::time_point{}) low_since_ = started;
    if (now - low_since_ < kShrinkAfter) return;
    low_since_ = {};
  }
  if (want == serving) return;
  // Sockets steered away from keep their loops, which take what they
  // hold; a failed attach leaves the old steering, which loses nothing.
  if (steer_(want)) serving_.store(want, std::memory_order_relaxed);
}

}  // namespace tarvok::common::net
