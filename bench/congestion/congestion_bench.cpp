// Controller CPU per acknowledged packet: a steady flow with 200 packets in
// flight, each ACK frame acknowledging two packets (the common delayed-ACK
// pattern) and one packet in 100 lost. The CUBIC/NewReno sender is the
// baseline; every controller sees the same calls in the same order.
#include <benchmark/benchmark.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "lib/quic/cubic_sender.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace {

using namespace tarvok;
using lib::quic::AckedPacket;
using lib::quic::ByteCount;
using lib::quic::LostPacket;
using lib::quic::PacketNumber;
using lib::quic::SendAlgorithm;
using lib::quic::Time;

// Feeds a synthetic packet flow to several congestion controllers through their common
// SendAlgorithm interface. Drive owns the flow and the simulated clock, and each benchmark
// supplies only a factory for its controller. No network is involved, so the measured time is the
// controller calls plus the same bookkeeping for each.
constexpr ByteCount kP = 1252;

void Drive(benchmark::State& state, const std::function<std::unique_ptr<SendAlgorithm>()>& make) {
  // Declared before the controller, which is given a pointer to it, so it is destroyed after it.
  lib::quic::RttStats rtt;
  rtt.UpdateRtt(20 * lib::quic::kMillisecond, 0, true);
  auto cc = make();
  cc->SetRTTStatsProvider(&rtt);
  std::deque<PacketNumber> out;
  PacketNumber next = 0;
  ByteCount in_flight = 0;
  Time now = lib::quic::kSecond;
  std::vector<AckedPacket> acked;
  std::vector<LostPacket> lost;
  int64_t acks = 0;
  for (auto _ : state) {
    // The first iteration sends 200 packets, later ones only the 2 that were just removed.
    while (out.size() < 200) {
      // The answers are discarded: the calls are there for their cost, and the controller never
      // holds the flow back.
      in_flight += kP;
      (void)cc->CanSend(in_flight);
      (void)cc->HasPacingBudget(now);
      cc->OnPacketSent(now, in_flight, next, kP, true);
      out.push_back(next++);
      now += 10'000;
    }
    acked.clear();
    lost.clear();
    // The amount before this ACK, normally 200 * 1252 = 250,400 bytes, passed to every callback
    // below.
    ByteCount prior = in_flight;
    for (int i = 0; i < 2; ++i) {
      PacketNumber n = out.front();
      out.pop_front();
      in_flight -= kP;
      // Packets leave in pairs from 0, so 99 goes together with 98: one is lost, the other
      // acknowledged, and acked is never empty.
      if (n % 100 == 99) {
        lost.push_back({n, kP});
      } else {
        acked.push_back({n, kP, 0});
      }
    }
    cc->MaybeExitSlowStart();
    for (const auto& a : acked) cc->OnPacketAcked(a.packet_number, a.bytes_acked, prior, now);
    for (const auto& l : lost) cc->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
    // Controllers that offer the batch call get the whole round at once, after the calls for
    // single packets.
    if (cc->OffersCongestionEventEx()) cc->OnCongestionEventEx(prior, now, acked, lost);
    benchmark::DoNotOptimize(cc->TimeUntilSend(in_flight));
    // Lost packets count too, so an item is a packet that left the flight.
    acks += 2;
  }
  state.SetItemsProcessed(acks);
}

void BM_Cubic(benchmark::State& state) {
  Drive(state, [] {
    return lib::quic::NewCubicSender({.reno = false, .max_datagram_size = kP, .initial_window = 32 * kP,
                                      .max_window = 20000 * kP});
  });
}
void BM_Bbr(benchmark::State& state) {
  Drive(state, [] { return transport::tuic::congestion_v2::newBbrSender(kP, 32 * kP, 20000 * kP); });
}
void BM_EarlyBbr(benchmark::State& state) {
  Drive(state, [] { return transport::tuic::congestion::NewBBRSender(kP, 32 * 1280, 12'800'000); });
}
void BM_Brutal(benchmark::State& state) {
  Drive(state, [] { return transport::hysteria::congestion::NewBrutalSender(12'500'000); });
}

BENCHMARK(BM_Cubic);
BENCHMARK(BM_Bbr);
BENCHMARK(BM_EarlyBbr);
BENCHMARK(BM_Brutal);

}  // namespace

BENCHMARK_MAIN();
