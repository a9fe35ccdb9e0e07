// The VMess server's legacy (alterId) table for one user with N alternate
// ids. The baseline is what every 10-second tick used to cost: the whole
// window (241 seconds and 10 ahead) hashed again into an ordered map. The
// table now pays that once per user update (Reset) and per tick only the
// ten seconds that entered (Advance); lookups search one sorted block per
// second.
#include <map>

#include <benchmark/benchmark.h>

#include "lib/vmess/replay.h"
#include "lib/vmess/vmess.h"
#include "listener/vmess/legacy_table.h"

namespace {

namespace vm = tarvok::lib::vmess;
using tarvok::listener::vmess::LegacyTable;

constexpr int64_t kNow = 1700000000;
constexpr int64_t kAhead = 10;

std::vector<vm::Uuid> Ids(int alter) {
  const vm::Uuid primary = vm::UserId("27848739-7e62-4138-9fd3-098a63964b6b");
  auto ids = vm::AlterIds(primary, alter);
  ids.insert(ids.begin(), primary);
  return ids;
}

// The replaced refresh: every id for every second, into a std::map.
void BM_WholeWindowIntoAMap(benchmark::State& state) {
  auto ids = Ids(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::map<std::array<uint8_t, 16>, std::pair<size_t, int64_t>> table;
    for (int64_t t = kNow - vm::kTimeWindowSeconds; t <= kNow + vm::kTimeWindowSeconds + kAhead;
         ++t) {
      for (const auto& id : ids)
        table.emplace(vm::LegacyAuthHash(id, t), std::make_pair(size_t(0), t));
    }
    benchmark::DoNotOptimize(table);
  }
}

void BM_Reset(benchmark::State& state) {
  auto ids = Ids(static_cast<int>(state.range(0)));
  LegacyTable table(vm::kTimeWindowSeconds, kAhead);
  for (auto _ : state) table.Reset({ids}, kNow);
  state.counters["bytes_held"] = double(table.Entries() * 20);
}

// One tick: ten seconds enter, ten leave.
void BM_Advance10s(benchmark::State& state) {
  auto ids = Ids(static_cast<int>(state.range(0)));
  LegacyTable table(vm::kTimeWindowSeconds, kAhead);
  table.Reset({ids}, kNow);
  int64_t now = kNow;
  for (auto _ : state) {
    now += 10;
    table.Advance(now);
  }
}

void BM_FindMiss(benchmark::State& state) {
  auto ids = Ids(static_cast<int>(state.range(0)));
  LegacyTable table(vm::kTimeWindowSeconds, kAhead);
  table.Reset({ids}, kNow);
  std::array<uint8_t, 16> probe{};
  probe.fill(0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(table.Find(probe));
}

BENCHMARK(BM_WholeWindowIntoAMap)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reset)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Advance10s)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindMiss)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
