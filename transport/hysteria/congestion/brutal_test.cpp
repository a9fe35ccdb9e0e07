#include "transport/hysteria/congestion/brutal.h"

#include <vector>

#include <gtest/gtest.h>

#include "tests/quicsim/link_sim.h"
#include "tests/quicsim/random_events.h"

namespace tarvok::transport::hysteria::congestion {
namespace {

using lib::quic::CongestionHolder;
using lib::quic::kMillisecond;
using lib::quic::kSecond;
using lib::quic::RttStats;

// One congestion event with a acknowledged and l lost packets at t.
void Report(BrutalSender& s, Time t, int a, int l) {
  std::vector<AckedPacket> acked(static_cast<size_t>(a), AckedPacket{1, 1000, 0});
  std::vector<LostPacket> lost(static_cast<size_t>(l), LostPacket{2, 1000});
  s.OnCongestionEventEx(0, t, acked, lost);
}

TEST(BrutalSender, WindowAndPacingFromTargetRttAndAckRate) {
  RttStats rtt;
  auto s = NewBrutalSender(12'500'000);
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->GetCongestionWindow(), 10'240);  // no RTT yet
  rtt.UpdateRtt(100 * kMillisecond, 0, true);
  EXPECT_EQ(s->GetCongestionWindow(), 1'875'000);
  EXPECT_EQ(s->getBandwidth(), 12'500'000u);
  Report(*s, kSecond, 40, 20);  // 40/60 is raised to 0.8
  EXPECT_DOUBLE_EQ(s->AckRate(), 0.8);
  EXPECT_EQ(s->GetCongestionWindow(), 2'343'750);
  EXPECT_EQ(s->getBandwidth(), 15'625'000u);
  // The latest RTT counts when it is above the smoothed one.
  rtt.UpdateRtt(300 * kMillisecond, 0, true);
  EXPECT_EQ(s->GetCongestionWindow(), 12'500'000 * 3 / 10 * 3 / 2 * 10 / 8);
}

TEST(BrutalSender, AckRateFollowsEachEventOfFiftyOrMore) {
  struct Case {
    int acked, lost;
    double want;
  } cases[] = {{40, 20, 0.8}, {45, 5, 0.9}, {30, 10, 1.0}, {50, 0, 1.0}, {0, 100, 0.8}};
  auto s = NewBrutalSender(1'000'000);
  Time t = 7 * kSecond;
  for (const auto& c : cases) {
    // Events a millisecond apart never share the 5 ns slot window.
    t += kMillisecond;
    Report(*s, t, c.acked, c.lost);
    EXPECT_DOUBLE_EQ(s->AckRate(), c.want) << c.acked << "/" << c.lost;
  }
  // Two events at the very same time add up in one slot: 30 + 30 acked
  // and 0 + 15 lost make 60/75 = 0.8; one nanosecond later the slot
  // window still covers them.
  t += kMillisecond;
  Report(*s, t, 30, 0);
  EXPECT_DOUBLE_EQ(s->AckRate(), 1.0);
  Report(*s, t, 30, 15);
  EXPECT_DOUBLE_EQ(s->AckRate(), 0.8);
  Report(*s, t + 1, 0, 0);
  EXPECT_DOUBLE_EQ(s->AckRate(), 0.8);
  Report(*s, t + 6, 0, 0);
  EXPECT_DOUBLE_EQ(s->AckRate(), 1.0);
}

TEST(BrutalSender, PacerBurstMinimumStepAndDatagramSize) {
  auto s = NewBrutalSender(12'500'000);
  Time t = kSecond;
  EXPECT_TRUE(s->HasPacingBudget(t));  // before any packet: the largest burst
  EXPECT_EQ(s->pacer().MaxBurst(), 25'000);
  s->OnPacketSent(t, 0, 1, 24'000, true);
  s->OnPacketSent(t, 0, 2, 1252 - 252, true);
  ASSERT_EQ(s->pacer().BudgetAtLastSent(), 0);
  // Budget 0 is below a datagram: 1252 bytes refill in 100,160 ns, under the
  // 1 ms minimum step.
  EXPECT_FALSE(s->HasPacingBudget(t));
  EXPECT_EQ(s->TimeUntilSend(0), t + kMillisecond);
  auto low = NewBrutalSender(10'000);
  EXPECT_EQ(low->pacer().MaxBurst(), 12'520);
  low->SetMaxDatagramSize(1350);
  EXPECT_EQ(low->pacer().MaxBurst(), 13'500);
  low->OnPacketSent(t, 0, 1, 13'500 - 1300, true);  // 1300 left: below 1350
  EXPECT_FALSE(low->HasPacingBudget(t));
}

TEST(BrutalSender, ZeroTargetNeverDividesAndKeepsTheFloor) {
  RttStats rtt;
  rtt.UpdateRtt(100 * kMillisecond, 0, true);
  auto s = BrutalCongestionFactory()(0);
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->GetCongestionWindow(), kWindowWithoutRtt);
  Report(static_cast<BrutalSender&>(*s), kSecond, 10, 90);
  EXPECT_EQ(s->GetCongestionWindow(), kWindowWithoutRtt);
  s->OnPacketSent(kSecond, 0, 1, 12'520, true);
  EXPECT_FALSE(s->HasPacingBudget(2 * kSecond));
  EXPECT_EQ(s->TimeUntilSend(0), INT64_MAX);  // nothing refills the budget
  // A huge grant saturates instead of wrapping.
  auto huge = BrutalCongestionFactory()(UINT64_MAX);
  huge->SetRTTStatsProvider(&rtt);
  EXPECT_GT(huge->GetCongestionWindow(), 0);
}

TEST(BrutalSender, HoldsItsRateOnLossyLinksAndSurvivesRandomSequences) {
  using tests::quicsim::LinkSettings;
  struct Case {
    LinkSettings link;
    ByteCount target;
  } cases[] = {
      {{.seed = 31, .rate = 2'500'000, .queue_limit = 256 * 1024, .delay = 25 * kMillisecond}, 2'000'000},
      {{.seed = 32, .rate = 2'500'000, .delay = 30 * kMillisecond, .loss = 0.02, .ack_loss = 0.02}, 2'000'000},
      {{.seed = 33, .rate = 5'000'000, .delay = 10 * kMillisecond, .loss = 0.05, .reorder = 0.1}, 3'000'000},
  };
  for (const auto& c : cases) {
    CongestionHolder holder(1252, NewBrutalSender(c.target));
    ByteCount bytes = 8 << 20;
    auto r = tests::quicsim::RunTransfer(holder, c.link, {.bytes = bytes, .packet_size = 1200});
    ASSERT_TRUE(r.completed) << c.link.seed;
    // Goodput holds at least 0.8 of the target despite the loss.
    double goodput = static_cast<double>(bytes) / (static_cast<double>(r.finish - kSecond) / 1e9);
    EXPECT_GT(goodput, 0.8 * static_cast<double>(c.target)) << c.link.seed;
  }
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    CongestionHolder holder(1252, NewBrutalSender(static_cast<ByteCount>(seed * 1'000'003)));
    auto r = tests::quicsim::RunRandomEvents(holder, seed, 3000);
    EXPECT_FALSE(r.negative_window) << seed;
    EXPECT_FALSE(r.time_before_last_send) << seed;
  }
}

// Round trips of a few tens of microseconds, as on loopback or a LAN: the
// window from the RTT alone is a handful of packets, and what real sockets
// add (an ACK per batch of datagrams read, late timers) must not stall it.
TEST(BrutalSender, HoldsItsRateOnShortRoundTripsWithLossAndBatchedAcks) {
  using tests::quicsim::LinkSettings;
  constexpr lib::quic::Duration us = kMillisecond / 1000;
  struct Case {
    const char* name;
    LinkSettings link;
    ByteCount target;
  } cases[] = {
      {"window below two packets", {.seed = 41, .delay = 25 * us, .loss = 0.02, .ack_loss = 0.02}, 10'000'000},
      {"one ACK per batch read",
       {.seed = 42, .delay = 25 * us, .loss = 0.02, .ack_loss = 0.02, .receive_batch = 100 * us},
       125'000'000},
      {"one ACK per batch, slow rate",
       {.seed = 43, .delay = 50 * us, .loss = 0.02, .ack_loss = 0.02, .receive_batch = 300 * us},
       10'000'000},
      {"late paced wake-ups",
       {.seed = 44, .delay = 25 * us, .loss = 0.02, .ack_loss = 0.02, .timer_late = 800 * us},
       10'000'000},
  };
  for (const auto& c : cases) {
    CongestionHolder holder(1252, NewBrutalSender(c.target));
    const ByteCount bytes = c.target;
    auto r = tests::quicsim::RunTransfer(
        holder, c.link, {.bytes = bytes, .packet_size = 1200, .max_ack_delay = 25 * kMillisecond});
    ASSERT_TRUE(r.completed) << c.name;
    EXPECT_GT(r.packets_lost, 0u) << c.name;
    double goodput = static_cast<double>(bytes) / (static_cast<double>(r.finish - kSecond) / 1e9);
    EXPECT_GT(goodput, 0.9 * static_cast<double>(c.target)) << c.name << ": " << goodput / static_cast<double>(c.target);
  }
}

}  // namespace
}  // namespace tarvok::transport::hysteria::congestion
