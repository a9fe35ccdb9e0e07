#include "transport/tuic/congestion/bbr_sender.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "log/testing.h"
#include "tests/quicsim/link_sim.h"
#include "tests/quicsim/random_events.h"
#include "tests/quicsim/scripted_flow.h"

namespace tarvok::transport::tuic::congestion {
namespace {

using lib::quic::CongestionHolder;
using lib::quic::kMillisecond;
using lib::quic::kSecond;

constexpr ByteCount kP = 1252;

struct Script : tests::quicsim::ScriptedFlow<bbrSender> {
  explicit Script(ByteCount window_packets = 32)
      : ScriptedFlow(NewBBRSender(kP, window_packets * 1280, 12'800'000), 1) {}
};

TEST(EarlyBbrSender, FloorAboveCeilingGivesTheCeilingAndTheFloorInProbeRtt) {
  Script sc;
  EXPECT_EQ(sc.s.Floor(), 51'281'920);
  EXPECT_EQ(sc.s.Ceiling(), 12'520'000);
  EXPECT_EQ(sc.s.GetCongestionWindow(), 40'960);
  Time t = kSecond;
  PacketNumber n = sc.Send(t, 1200);
  sc.rtt.UpdateRtt(50 * kMillisecond, 0, true);
  sc.Event(t + 50 * kMillisecond, {n});
  EXPECT_EQ(sc.s.GetCongestionWindow(), 12'520'000);
  // A packet sent after the first acknowledgement gives the first RTT sample.
  n = sc.Send(t + 60 * kMillisecond, 1200);
  sc.Event(t + 110 * kMillisecond, {n});
  EXPECT_EQ(sc.s.Mode(), bbrMode::kStartup);
  // Ten seconds later the minimum RTT has expired: probe RTT holds F.
  t += 11 * kSecond;
  n = sc.Send(t, 1200);
  PacketNumber m = sc.Send(t + 1000, 1200);
  sc.Event(t + 40 * kMillisecond, {n});
  sc.Event(t + 41 * kMillisecond, {m});
  EXPECT_EQ(sc.s.Mode(), bbrMode::kProbeRtt);
  EXPECT_EQ(sc.s.GetCongestionWindow(), 51'281'920);
}

TEST(EarlyBbrSender, OnePacketWindowJumpsToTheFloorThenGrowsToTheCeiling) {
  Script sc(1);
  EXPECT_EQ(sc.s.Floor(), 1'602'560);
  EXPECT_EQ(sc.s.GetCongestionWindow(), 1280);
  Time t = kSecond;
  PacketNumber n = sc.Send(t, 1000);
  sc.Event(t + 10 * kMillisecond, {n});
  EXPECT_EQ(sc.s.GetCongestionWindow(), 1'602'560);
  // With an RTT the estimate is finite and the target far above C: every
  // byte acknowledged grows the window, up to C.
  sc.rtt.UpdateRtt(10 * kMillisecond, 0, true);
  n = sc.Send(t + 20 * kMillisecond, 1000);
  sc.Event(t + 30 * kMillisecond, {n});
  EXPECT_EQ(sc.s.GetCongestionWindow(), 1'603'560);
  for (int i = 0; i < 12'000; ++i) {
    n = sc.Send(t + 40 * kMillisecond + i * 1000, 1000);
    sc.Event(t + 40 * kMillisecond + i * 1000 + 1, {n});
  }
  EXPECT_EQ(sc.s.GetCongestionWindow(), 12'520'000);
}

TEST(EarlyBbrSender, PacingWithoutAndWithRttSamples) {
  Script sc;
  // No RTT: infinite estimate; the 2 ms product wraps and the burst is ten
  // datagrams.
  EXPECT_EQ(sc.s.PacerBandwidth(), 2'882'303'761'517'117'438u);
  EXPECT_EQ(sc.s.pacer().MaxBurst(), 12'520);
  Time t = kSecond;
  int sent = 0;
  while (sc.s.HasPacingBudget(t) && sent < 100) {
    sc.Send(t, kP);
    ++sent;
  }
  EXPECT_EQ(sent, 10);
  // With a smoothed RTT: 1.25 x window / RTT.
  sc.rtt.UpdateRtt(100 * kMillisecond, 0, true);
  sc.Event(t + 100 * kMillisecond, {1});
  ASSERT_EQ(sc.s.GetCongestionWindow(), 12'520'000);
  EXPECT_EQ(sc.s.PacerBandwidth(), 156'500'000u);  // 1.25 x 125,200,000 B/s
  EXPECT_EQ(sc.s.BandwidthEstimate(), 1'001'600'000u);
}

TEST(EarlyBbrSender, RecordsLeaveWithAckOrLossAndRepeatsKeepTheFirst) {
  Script sc;
  Time t = kSecond;
  sc.s.OnPacketSent(t, 1000, 7, 1000, true);
  sc.s.OnPacketSent(t + 5, 2000, 7, 1000, true);  // sent twice: first record stays
  sc.s.OnPacketSent(t + 6, 3000, 8, 1000, true);
  sc.s.OnPacketSent(t + 7, 3000, 9, 500, false);  // not ack-eliciting: no record
  EXPECT_EQ(sc.s.sampler().Records(), 2u);
  AckedPacket a[] = {{7, 1000, 0}};
  LostPacket l[] = {{8, 1000}};
  sc.s.OnCongestionEventEx(3000, t + 50 * kMillisecond, a, l);
  EXPECT_EQ(sc.s.sampler().Records(), 0u);
  EXPECT_EQ(sc.s.sampler().TotalBytesLost(), 1000);
  // A zero-byte acknowledgement stops the sample step; the records of the
  // packets after it go too.
  sc.s.OnPacketSent(t + kSecond, 1000, 10, 1000, true);
  sc.s.OnPacketSent(t + kSecond, 2000, 11, 1000, true);
  AckedPacket z[] = {{10, 0, 0}, {11, 1000, 0}};
  sc.s.OnCongestionEventEx(2000, t + 2 * kSecond, z, {});
  EXPECT_EQ(sc.s.sampler().Records(), 0u);
}

TEST(EarlyBbrSender, RecoveryEndsAtTheFirstLossFreeAckAfterANewSend) {
  Script sc;
  Time t = kSecond;
  for (int i = 0; i < 6; ++i) sc.Send(t + i, 1200);
  sc.Event(t + 50 * kMillisecond, {1, 2}, {3});
  EXPECT_TRUE(sc.s.InRecovery());
  // No packet sent since endRecoveryAt was set: recovery stays.
  sc.Event(t + 51 * kMillisecond, {4});
  EXPECT_TRUE(sc.s.InRecovery());
  PacketNumber fresh = sc.Send(t + 52 * kMillisecond, 1200);
  sc.Event(t + 53 * kMillisecond, {5, fresh});
  EXPECT_FALSE(sc.s.InRecovery());
}

TEST(EarlyBbrSender, ShrinkingDatagramSizeIsClampedAndLoggedOnce) {
  log::testing::LogCapture capture;
  Script sc;
  sc.s.SetMaxDatagramSize(1200);
  sc.s.SetMaxDatagramSize(1000);
  EXPECT_EQ(sc.s.MaxDatagramSize(), kP);
  int lines = 0;
  for (const auto& l : capture.Lines()) lines += l.find("congestion BUG: decreased max datagram size") == 0;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(capture.HasLine("congestion BUG: decreased max datagram size from 1252 to 1200"));
  // Raising it moves a window sitting at the floor along with it.
  Script one(1);
  PacketNumber n = one.Send(kSecond, 1000);
  one.Event(kSecond + kMillisecond, {n});
  ASSERT_EQ(one.s.GetCongestionWindow(), 1252 * 1280);
  one.s.SetMaxDatagramSize(1400);
  EXPECT_EQ(one.s.GetCongestionWindow(), 1400 * 1280);
  EXPECT_EQ(one.s.pacer().MaxDatagramSize(), 1400);
}

TEST(EarlyBbrSender, CompletesTransfersAndSurvivesRandomSequences) {
  using tests::quicsim::LinkSettings;
  LinkSettings links[] = {
      {.seed = 21, .rate = 2'500'000, .queue_limit = 128 * 1024, .delay = 25 * kMillisecond},
      {.seed = 22, .rate = 2'500'000, .delay = 30 * kMillisecond, .loss = 0.02, .ack_loss = 0.02},
      {.seed = 23, .rate = 5'000'000, .delay = 10 * kMillisecond, .loss = 0.01, .reorder = 0.1},
  };
  for (const auto& link : links) {
    CongestionHolder holder(kP, NewBBRSender(kP, 32 * 1280, 12'800'000));
    auto r = tests::quicsim::RunTransfer(holder, link, {.bytes = 4 << 20, .packet_size = 1200});
    EXPECT_TRUE(r.completed) << link.seed;
  }
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    for (ByteCount window : {ByteCount{1}, ByteCount{32}}) {
      CongestionHolder holder(kP, NewBBRSender(kP, window * 1280, 12'800'000));
      auto r = tests::quicsim::RunRandomEvents(holder, seed, 3000);
      EXPECT_FALSE(r.negative_window) << seed;
      EXPECT_GT(r.min_window, 0) << seed;
      EXPECT_FALSE(r.time_before_last_send) << seed;
    }
  }
}

}  // namespace
}  // namespace tarvok::transport::tuic::congestion
