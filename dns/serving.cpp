#include "dns/serving.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "dns/udp.h"

namespace tarvok::dns::detail {

namespace {
// Loops that ran less than this (in cores each) were held back by the
// machine rather than by their own work.
constexpr double kBusyCpu = 0.5;
// The windows over which the typical rate is taken.
constexpr double kRateWindows = 8;
// The doublings of the hold after growths that did not pay, until
// kMaxHoldGrowth.
constexpr int kMaxUnpaid = [] {
  int n = 1;
  while (ServingSockets::kHoldGrowth * (1 << (n - 1)) < ServingSockets::kMaxHoldGrowth) ++n;
  return n;
}();
}  // namespace

size_t WantedServing(size_t serving, size_t total, const ServingLoad& load) {
  total = std::max<size_t>(total, 1);
  serving = std::clamp<size_t>(serving, 1, total);
  // Behind in at least half of the reads: the queues keep growing. Behind
  // in three of four, the loops are not keeping up whatever the reason, and
  // more of them answer sooner.
  const bool behind = load.taken > 0 && load.full * 2 >= load.taken;
  const bool far_behind = load.taken > 0 && load.full * 4 >= load.taken * 3;
  if (far_behind || (behind && load.cpu >= kBusyCpu * static_cast<double>(serving))) {
    return std::min(total, serving * 2);
  }
  // Behind in fewer than one read in eight, or nothing read at all.
  if (load.full * 8 < load.taken || load.taken == 0) {
    return serving - std::min(serving - 1, std::max<size_t>(1, serving / 4));
  }
  return serving;
}

ServingSockets::ServingSockets(std::vector<std::shared_ptr<common::net::PacketConn>> group)
    : group_(std::move(group)), slots_(std::make_unique<Slot[]>(group_.size())), before_(group_.size()) {
  looked_ = Clock::now();
  next_check_.store((looked_ + kWindow).time_since_epoch().count(), std::memory_order_relaxed);
  if (group_.size() < 2) return;
  for (auto& pc : group_) WidenReceiveBuffer(*pc);
  // The first socket joined the group only when the second did: the
  // steering goes through a later one.
  steering_ = SteerToFirst(*group_.back(), 1);
  if (!steering_) serving_.store(group_.size(), std::memory_order_relaxed);
}

void ServingSockets::Enter(size_t i) {
  clockid_t clock;
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) slots_[i].clock.store(clock, std::memory_order_relaxed);
}

int64_t ServingSockets::CpuNanos(size_t i) const {
  const int clock = slots_[i].clock.load(std::memory_order_relaxed);
  timespec ts{};
  if (clock == kNoClock || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void ServingSockets::Reconsider(Clock::time_point now) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (now.time_since_epoch().count() < next_check_.load(std::memory_order_relaxed)) return;
  const auto started = looked_;
  looked_ = now;
  next_check_.store((now + kWindow).time_since_epoch().count(), std::memory_order_relaxed);
  if (!steering_) return;
  const size_t serving = serving_.load(std::memory_order_relaxed);
  // Only the serving loops count: one steered away from may still be
  // working through a long queue.
  ServingLoad load;
  int64_t cpu_ns = 0;
  // Every socket's answers count towards the rate, those steered away from
  // included: what they drain was queued for the whole port.
  uint64_t datagrams = 0;
  for (size_t i = 0; i < group_.size(); ++i) {
    const Seen seen{slots_[i].taken.load(std::memory_order_relaxed), slots_[i].full.load(std::memory_order_relaxed),
                    slots_[i].datagrams.load(std::memory_order_relaxed), i < serving ? CpuNanos(i) : 0};
    datagrams += seen.datagrams - before_[i].datagrams;
    if (i < serving) {
      load.taken += seen.taken - before_[i].taken;
      load.full += seen.full - before_[i].full;
      if (seen.cpu_ns && before_[i].cpu_ns) cpu_ns += seen.cpu_ns - before_[i].cpu_ns;
    }
    before_[i] = seen;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
  if (elapsed > 0) load.cpu = static_cast<double>(cpu_ns) / static_cast<double>(elapsed);
  const double rate = elapsed > 0 ? static_cast<double>(datagrams) * 1e9 / static_cast<double>(elapsed) : 0;
  const auto paid = [](double now_rate, double before) {
    return now_rate * 100 >= before * static_cast<double>(kPaidPercent);
  };
  // One window's rate moves by half either way under a steady load (a
  // loop that was held back catches up in the next), so a growth is
  // weighed against the typical rate: the mean of the windows seen since
  // the count last paid, and once there are enough, of about the last
  // kRateWindows.
  rate_windows_ = std::min(rate_windows_ + 1, kRateWindows);
  typical_rate_ += (rate - typical_rate_) / rate_windows_;
  const double typical = typical_rate_;
  const bool judged = probe_windows_ > 0 && --probe_windows_ == 0 && grew_from_ < serving;
  if (judged && paid(rate, rate_before_)) {
    unpaid_ = 0;
    typical_rate_ = rate;
    rate_windows_ = 1;
  }
  if (judged && !paid(rate, rate_before_)) {
    // The fewer sockets already took what was offered.
    if (SteerToFirst(*group_.back(), grew_from_)) serving_.store(grew_from_, std::memory_order_relaxed);
    // Against the last rate held at this count, the load did not rise: the
    // same trial failed again.
    if (grew_from_ == 1 && unpaid_ > 0 && held_from_ == grew_from_ && !paid(rate_before_, held_rate_)) {
      unpaid_ = std::min(unpaid_ + 1, kMaxUnpaid);
    } else {
      unpaid_ = 1;
    }
    held_from_ = grew_from_;
    hold_until_ = now + kHoldGrowth * (1 << (unpaid_ - 1));
    held_rate_ = rate_before_;
    behind_before_ = false;
    low_since_ = {};
    return;
  }
  size_t want = WantedServing(serving, group_.size(), load);
  // No more while a growth is still being judged, nor while one that did
  // not pay is held off.
  if (probe_windows_ > 0) want = std::min(want, serving);
  // From one socket the typical rate counts; past it, as before, the
  // window's own (there more sockets mostly do answer more, and a trial
  // that a lucky window lets stay costs little).
  const double judged_rate = serving == 1 ? typical : rate;
  if (want > serving && serving == grew_from_ && now < hold_until_ && !paid(judged_rate, held_rate_)) want = serving;
  if (want >= serving) low_since_ = {};
  // A loop preempted for a moment is behind for that moment: more serve
  // only when the loops were behind in two windows in a row.
  if (want > serving && !std::exchange(behind_before_, true)) return;
  if (want <= serving) behind_before_ = false;
  if (want < serving) {
    if (low_since_ == Clock::time_point{}) low_since_ = started;
    if (now - low_since_ < kShrinkAfter) return;
    low_since_ = {};
  }
  if (want == serving) return;
  // Sockets steered away from keep their loops, which answer what they
  // hold; a failed attach leaves the old steering, which loses nothing.
  if (!SteerToFirst(*group_.back(), want)) return;
  serving_.store(want, std::memory_order_relaxed);
  if (want > serving) {
    probe_windows_ = 2;
    grew_from_ = serving;
    rate_before_ = judged_rate;
  }
}

}  // namespace tarvok::dns::detail
