#include "transport/tuic/congestion_v2/bbr_sender.h"

#include <map>

#include <gtest/gtest.h>

#include "log/testing.h"
#include "tests/quicsim/link_sim.h"
#include "tests/quicsim/random_events.h"
#include "tests/quicsim/scripted_flow.h"

namespace tarvok::transport::tuic::congestion_v2 {
namespace {

using lib::quic::CongestionHolder;
using lib::quic::kMillisecond;
using lib::quic::kSecond;

constexpr ByteCount kP = 1252;

struct Script : tests::quicsim::ScriptedFlow<bbrSender> {
  Script() : ScriptedFlow(newBbrSender(kP, 32 * kP, 20000 * kP)) {}
  // Packets of 1250 bytes every 100 us (100 Mbit/s), each acknowledged
  // 50 ms after it left, from `from` for `duration`.
  Time Steady(Time from, Duration duration) {
    std::map<Time, PacketNumber> acks;
    Time send = from;
    Time end = from + duration;
    for (;;) {
      Time next_ack = acks.empty() ? INT64_MAX : acks.begin()->first;
      if (send < end && send <= next_ack) {
        PacketNumber n = Send(send, 1250);
        acks[send + 50 * kMillisecond] = n;
        send += 100'000;
      } else if (next_ack != INT64_MAX) {
        Event(next_ack, {acks.begin()->second});
        acks.erase(acks.begin());
      } else {
        return end + 50 * kMillisecond;
      }
    }
  }
  // A window- and pacer-limited sender into a 100 Mbit/s bottleneck (one
  // 1250-byte packet per 100 us) with 49.9 ms of propagation, so an
  // unqueued packet sees exactly 50 ms. Each packet is acknowledged alone.
  Time Bottleneck(Time from, Duration duration) {
    std::map<Time, PacketNumber> acks;
    Time now = from;
    Time link_free = 0;
    Time end = from + duration;
    while (now < end || !acks.empty()) {
      while (now < end && s.CanSend(in_flight) && s.HasPacingBudget(now)) {
        Time depart = std::max(now, link_free) + 100'000;
        link_free = depart;
        acks[depart + 49'900'000] = Send(now, 1250);
      }
      Time wake = INT64_MAX;
      if (now < end && s.CanSend(in_flight)) wake = std::max(s.TimeUntilSend(in_flight), now + 1000);
      Time next_ack = acks.empty() ? INT64_MAX : acks.begin()->first;
      if (next_ack <= wake) {
        now = next_ack;
        rtt.UpdateRtt(now - (now - 50 * kMillisecond), 0, true);
        Event(now, {acks.begin()->second});
        acks.erase(acks.begin());
      } else {
        now = wake;
      }
    }
    return now;
  }
};

TEST(BbrSender, StartsWithItsWindowFirstBurstAndMinimumPacing) {
  Script sc;
  EXPECT_EQ(sc.s.GetCongestionWindow(), 32 * kP);
  EXPECT_EQ(sc.s.bandwidthForPacer(), 65'536u);
  EXPECT_EQ(sc.s.getTargetCongestionWindow(2.0), 2 * 32 * kP);  // no estimate yet
  Time t = kSecond;
  int sent = 0;
  while (sc.s.HasPacingBudget(t)) {
    sc.Send(t, 1280);
    ++sent;
  }
  EXPECT_EQ(sent, 10);  // 12,800 bytes
  // 1280 bytes at 64 KiB/s.
  EXPECT_EQ(sc.s.TimeUntilSend(sc.in_flight), t + 19'531'250);
  // The first acknowledgements give no valid sample: still 64 KiB/s.
  sc.Event(t + 50 * kMillisecond, {0, 1, 2});
  EXPECT_EQ(sc.s.BandwidthEstimate(), 0u);
  EXPECT_EQ(sc.s.bandwidthForPacer(), 65'536u);
  EXPECT_EQ(sc.s.MinRtt(), 0);
}

TEST(BbrSender, SteadyHundredMegabitsGivesTheTargetWindow) {
  Script sc;
  sc.Steady(kSecond, kSecond);
  EXPECT_EQ(sc.s.BandwidthEstimate(), 100'000'000u);
  EXPECT_EQ(sc.s.MinRtt(), 50 * kMillisecond);
  // 32 x 1252 initial window, 100 Mbit/s, 50 ms: 2 x 625,000.
  EXPECT_EQ(sc.s.getTargetCongestionWindow(2.0), 1'250'000);
  EXPECT_EQ(sc.s.bandwidthForPacer(), 25'000'000u);
  // The sender never filled its window: application-limited samples do
  // not end startup.
  EXPECT_FALSE(sc.s.IsAtFullBandwidth());
  EXPECT_EQ(sc.s.Mode(), bbrMode::kStartup);
  // Startup grows by whole acknowledgements until it passes the target:
  // 40,064 + 969 x 1250.
  EXPECT_EQ(sc.s.GetCongestionWindow(), 1'250'064);
  // Per-packet state leaves with the acknowledgements (L-2 and above stay).
  EXPECT_LE(sc.s.sampler().Queue().NumberOfPresentEntries(), 3);
  EXPECT_EQ(sc.in_flight, 0);
}

TEST(BbrSender, WindowLimitedStartupFindsTheBottleneck) {
  Script sc;
  sc.Bottleneck(kSecond, 2 * kSecond);
  EXPECT_TRUE(sc.s.IsAtFullBandwidth());
  EXPECT_EQ(sc.s.Mode(), bbrMode::kProbeBandwidth);
  EXPECT_NEAR(static_cast<double>(sc.s.BandwidthEstimate()), 1e8, 1e6);
  EXPECT_EQ(sc.s.MinRtt(), 50 * kMillisecond);
  // At full bandwidth: the target plus the extra-acked allowance.
  ByteCount target = sc.s.getTargetCongestionWindow(2.0) + sc.s.sampler().MaxAckHeight();
  EXPECT_LE(sc.s.GetCongestionWindow(), target);
  EXPECT_GE(sc.s.GetCongestionWindow(), sc.s.getTargetCongestionWindow(2.0) * 9 / 10);
}

TEST(BbrSender, RecoveryAfterFullBandwidth) {
  Script sc;
  Time t = sc.Bottleneck(kSecond, 2 * kSecond);
  ASSERT_TRUE(sc.s.IsAtFullBandwidth());
  for (int i = 0; i < 20; ++i) sc.Send(t + i * 100'000, 1250);
  PacketNumber first = sc.next - 20;
  t += 50 * kMillisecond;
  sc.Event(t, {first, first + 1}, {first + 2});
  EXPECT_TRUE(sc.s.InRecovery());
  EXPECT_EQ(sc.s.RecoveryState(), bbrRecoveryState::kConservation);
  // Conservation: in flight plus what was acknowledged, at least the floor.
  EXPECT_EQ(sc.s.GetCongestionWindow(), std::max<ByteCount>(17 * 1250 + 2 * 1250, kMinCongestionWindow));
  // A round start moves to growth; an event without losses past the
  // recovery point ends it.
  PacketNumber later = sc.Send(t + 1000, 1250);
  sc.Event(t + 50 * kMillisecond, {first + 3, later});
  EXPECT_FALSE(sc.s.InRecovery());
}

TEST(BbrSender, ProbeRttAfterTheMinimumExpires) {
  Script sc;
  Time t = sc.Bottleneck(kSecond, 2 * kSecond);
  ASSERT_TRUE(sc.s.IsAtFullBandwidth());
  t += 11 * kSecond;
  PacketNumber n = sc.Send(t, 1250);
  sc.Event(t + 60 * kMillisecond, {n});
  // Expired: probe RTT; in flight is already below 5120 + 1452, so the exit
  // is scheduled on the same event.
  EXPECT_EQ(sc.s.Mode(), bbrMode::kProbeRtt);
  EXPECT_EQ(sc.s.GetCongestionWindow(), kMinCongestionWindow);
  EXPECT_EQ(sc.s.MinRtt(), 60 * kMillisecond);
  n = sc.Send(t + 100 * kMillisecond, 1250);
  sc.Event(t + 150 * kMillisecond, {n});  // a round, but too early
  EXPECT_EQ(sc.s.Mode(), bbrMode::kProbeRtt);
  n = sc.Send(t + 200 * kMillisecond, 1250);
  sc.Event(t + 300 * kMillisecond, {n});
  EXPECT_EQ(sc.s.Mode(), bbrMode::kProbeBandwidth);
}

TEST(BbrSender, ShrinkingDatagramSizeIsClampedAndLoggedOnce) {
  log::testing::LogCapture capture;
  Script sc;
  EXPECT_EQ(sc.s.pacer().MaxDatagramSize(), 1280);
  sc.s.SetMaxDatagramSize(kP);  // the same size: accepted, the pacer takes it
  EXPECT_EQ(sc.s.pacer().MaxDatagramSize(), kP);
  sc.s.SetMaxDatagramSize(1200);
  sc.s.SetMaxDatagramSize(1100);
  EXPECT_EQ(sc.s.MaxDatagramSize(), kP);
  EXPECT_EQ(sc.s.pacer().MaxDatagramSize(), kP);
  int lines = 0;
  for (const auto& l : capture.Lines()) lines += l.find("congestion BUG: decreased max datagram size") == 0;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(capture.HasLine("congestion BUG: decreased max datagram size from 1252 to 1200"));
  sc.s.SetMaxDatagramSize(1400);
  EXPECT_EQ(sc.s.MaxDatagramSize(), 1400);
}

TEST(BbrSender, CompletesTransfersOnSimulatedLinks) {
  using tests::quicsim::LinkSettings;
  LinkSettings links[] = {
      {.seed = 11, .rate = 2'500'000, .queue_limit = 128 * 1024, .delay = 25 * kMillisecond},
      {.seed = 12, .rate = 2'500'000, .delay = 30 * kMillisecond, .loss = 0.02, .ack_loss = 0.02},
      {.seed = 13, .rate = 5'000'000, .delay = 10 * kMillisecond, .loss = 0.01, .reorder = 0.1},
  };
  for (const auto& link : links) {
    CongestionHolder holder(kP, newBbrSender(kP, 32 * kP, 20000 * kP));
    auto r = tests::quicsim::RunTransfer(holder, link, {.bytes = 4 << 20, .packet_size = 1200});
    EXPECT_TRUE(r.completed) << link.seed;
    EXPECT_GE(r.min_window, kMinCongestionWindow) << link.seed;
    if (link.loss == 0) {
      // A clean capped link runs near its rate: 4 MiB at 2.5 MB/s is 1.7 s.
      EXPECT_LT(r.finish - kSecond, 4 * kSecond) << link.seed;
    }
  }
}

TEST(BbrSender, RandomAckAndLossSequencesStaySane) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    CongestionHolder holder(kP, newBbrSender(kP, 32 * kP, 20000 * kP));
    auto r = tests::quicsim::RunRandomEvents(holder, seed, 3000);
    EXPECT_FALSE(r.negative_window) << seed;
    EXPECT_GE(r.min_window, kMinCongestionWindow) << seed;
    EXPECT_LE(r.max_window, 20000 * kP) << seed;
    EXPECT_FALSE(r.time_before_last_send) << seed;
    EXPECT_GT(r.events, 0u);
  }
}

}  // namespace
}  // namespace tarvok::transport::tuic::congestion_v2
