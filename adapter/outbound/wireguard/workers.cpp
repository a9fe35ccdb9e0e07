/*
 * Runs one callback in parallel on a set of threads that includes the caller's. Run publishes the
 * body, the count and the number still pending under mu_, then raises round_. Loop compares round_
 * with the value it last saw, so a thread runs its index once per round, even if it was not yet
 * waiting when start_ was notified.
 */
#include "adapter/outbound/wireguard/workers.h"

#include <algorithm>

namespace tarvok::adapter::outbound::wireguard {

CryptoWorkers::CryptoWorkers(int workers) : workers_(std::max(workers, 1)) {}

CryptoWorkers::~CryptoWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void CryptoWorkers::Loop(int index) {
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)>* body = nullptr;
    {
      std::unique_lock lock(mu_);
      start_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      // Threads above this round's count are not part of pending_: with a count of 2, only thread
      // 1 works and pending_ starts at 1.
      if (index >= count_) continue;
      body = body_;
    }
    (*body)(index);
    {
      std::lock_guard lock(mu_);
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

void CryptoWorkers::Run(int count, const std::function<void(int)>& body) {
  count = std::clamp(count, 1, workers_);
  if (count == 1) {
    body(0);
    return;
  }
  std::lock_guard run(run_mu_);
  {
    std::lock_guard lock(mu_);
    // Thread i runs body(i); thread 0 is the caller.
    while (static_cast<int>(threads_.size()) < workers_ - 1) {
      int index = static_cast<int>(threads_.size()) + 1;
      threads_.emplace_back([this, index] { Loop(index); });
    }
    body_ = &body;
    count_ = count;
    pending_ = count - 1;
    ++round_;
  }
  start_.notify_all();
  body(0);
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return pending_ == 0; });
  body_ = nullptr;
}

}  // namespace tarvok::adapter::outbound::wireguard
