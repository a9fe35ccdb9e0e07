// Goodput of each controller on the seeded link simulator: a 100 Mbit/s
// bottleneck with 20 ms each way, 1 % random loss (2 % for Brutal, which
// sends at a 100 Mbit/s target), reported as counters against the CUBIC
// sender on the same link and against Brutal's target. Simulated time, so
// the figures do not depend on the machine; the wall time is not the
// result.
#include <benchmark/benchmark.h>

#include "lib/quic/cubic_sender.h"
#include "tests/quicsim/link_sim.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace {

using namespace tarvok;
using lib::quic::ByteCount;
using lib::quic::CongestionHolder;
using lib::quic::kMillisecond;
using lib::quic::kSecond;

constexpr ByteCount kP = 1252;
constexpr uint64_t kRate = 12'500'000;
constexpr ByteCount kBytes = 40 << 20;

double Goodput(std::unique_ptr<lib::quic::SendAlgorithm> cc, double loss, uint64_t seed) {
  CongestionHolder holder(kP, std::move(cc));
  tests::quicsim::LinkSettings link{.seed = seed, .rate = kRate, .queue_limit = 512 * 1024,
                                    .delay = 20 * kMillisecond, .loss = loss};
  auto r = tests::quicsim::RunTransfer(holder, link, {.bytes = kBytes, .packet_size = 1200,
                                                      .time_limit = 600 * kSecond});
  if (!r.completed) return 0;
  return static_cast<double>(kBytes) / (static_cast<double>(r.finish - kSecond) / 1e9);
}

std::unique_ptr<lib::quic::SendAlgorithm> Cubic() {
  return lib::quic::NewCubicSender({.reno = false, .max_datagram_size = kP, .initial_window = 32 * kP,
                                    .max_window = 20000 * kP});
}

void Report(benchmark::State& state, const std::function<std::unique_ptr<lib::quic::SendAlgorithm>()>& make,
            double loss) {
  double mine = 0, cubic = 0;
  for (auto _ : state) {
    mine = Goodput(make(), loss, 7);
    cubic = Goodput(Cubic(), loss, 7);
  }
  state.counters["goodput_MBps"] = mine / 1e6;
  state.counters["vs_cubic"] = mine / cubic;
  state.counters["vs_link"] = mine / static_cast<double>(kRate);
}

void BM_GoodputBbr(benchmark::State& state) {
  Report(state, [] { return transport::tuic::congestion_v2::newBbrSender(kP, 32 * kP, 20000 * kP); }, 0.01);
}
void BM_GoodputEarlyBbr(benchmark::State& state) {
  Report(state, [] { return transport::tuic::congestion::NewBBRSender(kP, 32 * 1280, 12'800'000); }, 0.01);
}
void BM_GoodputBrutal(benchmark::State& state) {
  Report(state, [] { return transport::hysteria::congestion::NewBrutalSender(kRate); }, 0.02);
}

BENCHMARK(BM_GoodputBbr)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoodputEarlyBbr)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoodputBrutal)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
