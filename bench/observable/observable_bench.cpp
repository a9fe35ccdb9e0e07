// What one published log line costs the thread that logs it, with many
// subscribers, against the earlier fan-out measured in the same run: that one
// offered each line to every subscriber's own bounded channel under one lock
// (a copy, a channel lock and a reader wake-up per subscriber).
//
// Subscribers either read all the time (each in its own task on a pool of
// four workers, as the REST /logs streams do) or never read (a client that
// stopped). time per iteration is one Publish on the benchmark thread;
// "delivered" is how many lines the readers got per published line (a reader
// that falls behind misses lines, in both designs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/observable/observable.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace observable = tarvok::common::observable;
using tarvok::lib::runtime::Channel;
using tarvok::lib::runtime::Runtime;

Runtime& Pool() {
  static Runtime* rt = [] {
    auto* r = new Runtime(4);
    r->Start();
    return r;
  }();
  return *rt;
}

// A typical debug line of a connection.
const std::string kLine =
    "[TCP] 127.0.0.1:53122(bench) --> 127.0.0.1:40123 match Match using DIRECT";

struct Readers {
  std::atomic<int64_t> delivered{0};
  std::atomic<int> running{0};
  void WaitDone() const {
    while (running.load() != 0) std::this_thread::yield();
  }
};

// The earlier design, kept here as the baseline.
class LockedFanOut {
 public:
  Channel<std::string> Subscribe() {
    Channel<std::string> ch(observable::kSubscriberBuffer);
    std::lock_guard lock(mu_);
    subs_.push_back(ch);
    return ch;
  }
  void Publish(const std::string& line) {
    std::lock_guard lock(mu_);
    for (auto& ch : subs_) ch.TrySend(line);
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& ch : subs_) ch.Close();
    subs_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Channel<std::string>> subs_;
};

asio::awaitable<void> ReadChannel(Channel<std::string> ch, Readers* r) {
  for (;;) {
    auto next_line = ch.Receive();
    auto line = co_await std::move(next_line);
    if (!line) break;
    r->delivered.fetch_add(1, std::memory_order_relaxed);
  }
  r->running.fetch_sub(1);
}

asio::awaitable<void> ReadShared(observable::Subscription<std::string> sub, Readers* r) {
  for (;;) {
    auto next_lines = sub.ReceiveBatch(64);
    auto lines = co_await std::move(next_lines);
    if (!lines) break;
    r->delivered.fetch_add(static_cast<int64_t>(lines->size()), std::memory_order_relaxed);
  }
  r->running.fetch_sub(1);
}

void Report(benchmark::State& state, const Readers& r) {
  state.counters["delivered"] =
      static_cast<double>(r.delivered.load()) / static_cast<double>(state.iterations());
}

void BM_LockedFanOut(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const bool reading = state.range(1) != 0;
  LockedFanOut fan;
  Readers r;
  std::vector<Channel<std::string>> idle;
  for (int i = 0; i < subscribers; ++i) {
    auto ch = fan.Subscribe();
    if (!reading) {
      idle.push_back(ch);
      continue;
    }
    r.running.fetch_add(1);
    asio::co_spawn(Pool().Next(), ReadChannel(ch, &r), asio::detached);
  }
  for (auto _ : state) fan.Publish(kLine);
  fan.CloseAll();
  r.WaitDone();
  Report(state, r);
}

void BM_SharedRing(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const bool reading = state.range(1) != 0;
  Readers r;
  {
    observable::Observable<std::string> obs;
    std::vector<observable::Subscription<std::string>> idle;
    for (int i = 0; i < subscribers; ++i) {
      auto sub = obs.Subscribe();
      if (!reading) {
        idle.push_back(*sub);
        continue;
      }
      r.running.fetch_add(1);
      asio::co_spawn(Pool().Next(), ReadShared(*sub, &r), asio::detached);
    }
    // As the logger does: the line is built once and shared.
    for (auto _ : state) obs.Publish(std::make_shared<const std::string>(kLine));
    obs.Close();
    r.WaitDone();
  }
  Report(state, r);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"subscribers", "reading"});
  for (int reading : {1, 0}) {
    for (int n : {1, 100, 1000}) b->Args({n, reading});
  }
  b->UseRealTime();
}

BENCHMARK(BM_LockedFanOut)->Apply(Cases);
BENCHMARK(BM_SharedRing)->Apply(Cases);

}  // namespace

BENCHMARK_MAIN();
