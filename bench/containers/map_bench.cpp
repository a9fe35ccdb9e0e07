// Map lookups against std::unordered_map behind std::shared_mutex, from 1, 4
// and all hardware threads, with the ratio of the two printed at the end of
// the same run. Both tables hold the same random keys and every lookup hits;
// 1Ki keys stay in the caches and show the cost of synchronisation, 64Ki keys
// (several MiB) add the cost of missing the caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/xsync/map.h"

namespace {

using tarvok::common::xsync::Map;

constexpr int64_t kSmall = 1 << 10;
constexpr int64_t kLarge = 1 << 16;

uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<uint64_t, uint64_t> map;
};

// The same keys in both tables; built once per size, before timing starts.
struct Tables {
  explicit Tables(int64_t n) : keys(static_cast<size_t>(n)) {
    uint64_t s = 42;
    for (auto& k : keys) {
      k = SplitMix(s);
      lock_free.Store(k, k ^ 1);
      locked.map.emplace(k, k ^ 1);
    }
  }
  std::vector<uint64_t> keys;
  Map<uint64_t, uint64_t> lock_free;
  LockedMap locked;
};

Tables& TablesFor(int64_t n) {
  static Tables* small = new Tables(kSmall);
  static Tables* large = new Tables(kLarge);
  return n == kSmall ? *small : *large;
}

void BM_MapLoad(benchmark::State& state) {
  Tables& t = TablesFor(state.range(0));
  const size_t mask = t.keys.size() - 1;
  uint64_t s = 1234 + static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) {
    const uint64_t k = t.keys[SplitMix(s) & mask];
    auto v = t.lock_free.Load(k);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LockedMapLoad(benchmark::State& state) {
  Tables& t = TablesFor(state.range(0));
  const size_t mask = t.keys.size() - 1;
  uint64_t s = 1234 + static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) {
    const uint64_t k = t.keys[SplitMix(s) & mask];
    std::shared_lock lock(t.locked.mu);
    auto it = t.locked.map.find(k);
    uint64_t v = it == t.locked.map.end() ? 0 : it->second;
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

int AllThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

void ThreadCounts(benchmark::internal::Benchmark* b) {
  b->ArgName("keys")->Arg(kSmall)->Arg(kLarge);
  b->Threads(1)->Threads(4);
  if (AllThreads() != 1 && AllThreads() != 4) b->Threads(AllThreads());
  b->UseRealTime();
}

BENCHMARK(BM_MapLoad)->Apply(ThreadCounts);
BENCHMARK(BM_LockedMapLoad)->Apply(ThreadCounts);

// Prints the usual table, then Map's lookup rate over the locked map's for
// each thread count measured in this run (medians when repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // Single runs, or the median of repetitions reported as aggregates only.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const Key key{r.run_name.args, static_cast<int>(r.threads)};
      auto& rates = rates_[r.run_name.function_name][key];
      if (median) rates.clear();
      rates.push_back(it->second.value);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto& fast = rates_["BM_MapLoad"];
    const auto& base = rates_["BM_LockedMapLoad"];
    std::printf("\nMap lookups over std::unordered_map + std::shared_mutex (same run)\n");
    std::printf("%-12s %8s %16s %16s %8s\n", "table", "threads", "Map ops/s", "locked ops/s",
                "ratio");
    for (const auto& [key, rates] : fast) {
      auto b = base.find(key);
      if (b == base.end()) continue;
      const double rate = Median(rates), base_rate = Median(b->second);
      if (base_rate <= 0) continue;
      std::printf("%-12s %8d %16.4g %16.4g %7.2fx\n", key.first.c_str(), key.second, rate,
                  base_rate, rate / base_rate);
    }
  }

 private:
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  using Key = std::pair<std::string, int>;  // (arguments, threads)
  std::map<std::string, std::map<Key, std::vector<double>>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TablesFor(kSmall);
  TablesFor(kLarge);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
