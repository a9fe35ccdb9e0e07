// Costs of the runtime's basic moves, each next to the plain Asio equivalent
// measured in the same run:
//   spawn-and-join of a trivial task (SpawnFuture + Get vs co_spawn with
//   use_awaitable), on the caller's worker and on another worker;
//   hand-off of values through a channel from one worker to another
//   (Channel<T> vs asio::experimental::concurrent_channel), unbuffered and
//   with a buffer of 64.
// Each benchmark iteration runs a batch inside one coroutine; items_per_second
// is the figure to compare.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "bench/support.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/future.h"
#include "lib/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using tarvok::lib::runtime::Channel;
using tarvok::lib::runtime::Runtime;
using tarvok::lib::runtime::SpawnFuture;

constexpr int kBatch = 1000;

Runtime& Pool() { return tarvok::bench::StartedRuntime(2); }

using tarvok::bench::Run;

asio::awaitable<int> Trivial(int v) { co_return v + 1; }

asio::awaitable<int64_t> SpawnJoinLoop(asio::any_io_executor target) {
  int64_t sum = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto f = SpawnFuture(target, Trivial(i));
    auto joined = f.Get();
    sum += (co_await std::move(joined)).value();
  }
  co_return sum;
}

asio::awaitable<int64_t> AsioSpawnJoinLoop(asio::any_io_executor target) {
  int64_t sum = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto joined = asio::co_spawn(target, Trivial(i), asio::use_awaitable);
    sum += co_await std::move(joined);
  }
  co_return sum;
}

// range(0): 0 = join on the same worker, 1 = spawn onto the other worker.
void BM_SpawnJoin(benchmark::State& state) {
  auto home = Pool().Executor(0);
  auto target = Pool().Executor(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Run(home, SpawnJoinLoop(target)));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnJoin)->Arg(0)->Arg(1)->UseRealTime();

void BM_AsioSpawnJoin(benchmark::State& state) {
  auto home = Pool().Executor(0);
  auto target = Pool().Executor(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Run(home, AsioSpawnJoinLoop(target)));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioSpawnJoin)->Arg(0)->Arg(1)->UseRealTime();

asio::awaitable<void> Produce(Channel<int64_t> ch) {
  for (int i = 0; i < kBatch; ++i) {
    auto sending = ch.Send(i);
    (void)co_await std::move(sending);
  }
}

asio::awaitable<int64_t> Consume(Channel<int64_t> ch) {
  int64_t sum = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto receiving = ch.Receive();
    sum += (co_await std::move(receiving)).value();
  }
  co_return sum;
}

void BM_ChannelHandOff(benchmark::State& state) {
  Channel<int64_t> ch(state.range(0));
  for (auto _ : state) {
    auto consumer = asio::co_spawn(Pool().Executor(1), Consume(ch), asio::use_future);
    Run(Pool().Executor(0), Produce(ch));
    benchmark::DoNotOptimize(consumer.get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelHandOff)->Arg(0)->Arg(64)->UseRealTime();

using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int64_t)>;

asio::awaitable<void> AsioProduce(AsioChannel* ch) {
  for (int i = 0; i < kBatch; ++i) {
    auto sending = ch->async_send(boost::system::error_code(), i, asio::use_awaitable);
    co_await std::move(sending);
  }
}

asio::awaitable<int64_t> AsioConsume(AsioChannel* ch) {
  int64_t sum = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto receiving = ch->async_receive(asio::use_awaitable);
    sum += co_await std::move(receiving);
  }

  co_return sum;
}

void BM_AsioChannelHandOff(benchmark::State& state) {
  AsioChannel ch(Pool().Executor(1), state.range(0));
  for (auto _ : state) {
    auto consumer = asio::co_spawn(Pool().Executor(1), AsioConsume(&ch), asio::use_future);
    Run(Pool().Executor(0), AsioProduce(&ch));
    benchmark::DoNotOptimize(consumer.get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioChannelHandOff)->Arg(0)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
