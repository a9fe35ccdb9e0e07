/*
 * Checks the congestion sender's window, recovery and pacing against figures worked out by hand. A
 * fixture plays the connection: it numbers packets, keeps the count of bytes in flight and moves
 * time only when a test does, so each result follows from the sequence of sends, acknowledgements
 * and losses alone.
 */
#include "lib/quic/cubic_sender.h"

#include <gtest/gtest.h>

namespace tarvok::lib::quic {
namespace {

constexpr ByteCount kP = 1252;

struct Fixture {
  explicit Fixture(bool reno, ByteCount initial = 32 * kP, ByteCount max = 20000 * kP)
      : cc(NewCubicSender({.reno = reno, .max_datagram_size = kP, .initial_window = initial, .max_window = max})) {
    cc->SetRTTStatsProvider(&rtt);
  }
  // Sends n full packets at now, returning the first number.
  PacketNumber Send(int n) {
    PacketNumber first = next;
    for (int i = 0; i < n; ++i) {
      in_flight += kP;
      cc->OnPacketSent(now, in_flight, next++, kP, true);
    }
    return first;
  }
  void Ack(PacketNumber from, PacketNumber to) {
    // The amount in flight is taken once for the whole range, as if a single ACK frame covered it.
    // Lowering it per packet would make later acknowledgements look application-limited and stop
    // slow start from doubling the window.
    ByteCount prior = in_flight;
    for (PacketNumber n = from; n <= to; ++n) {
      in_flight -= kP;
      cc->OnPacketAcked(n, kP, prior, now);
    }
  }
  void Lose(PacketNumber n) {
    ByteCount prior = in_flight;
    in_flight -= kP;
    cc->OnCongestionEvent(n, kP, prior);
  }
  // Declared before cc, so it is destroyed after the sender that holds a pointer to it.
  RttStats rtt;
  std::unique_ptr<SendAlgorithm> cc;
  PacketNumber next = 0;
  ByteCount in_flight = 0;
  Time now = kSecond;
};

TEST(CubicSender, SlowStartThenOneReductionPerRound) {
  struct Case {
    bool reno;
    // 64 packets are 80,128 bytes: NewReno leaves 40,064 and CUBIC 56,089, the fraction cut off as
    // in the sender.
    ByteCount after_loss;
  } cases[] = {{true, 64 * kP / 2}, {false, static_cast<ByteCount>(64 * kP * 0.7)}};
  for (const auto& c : cases) {
    Fixture f(c.reno);
    f.rtt.UpdateRtt(50 * kMillisecond, 0, true);
    EXPECT_TRUE(f.cc->InSlowStart());
    f.Send(32);
    EXPECT_FALSE(f.cc->CanSend(f.in_flight));
    f.Ack(0, 31);  // slow start: +1 packet per packet acknowledged
    EXPECT_EQ(f.cc->GetCongestionWindow(), 64 * kP);
    f.Send(64);
    // The second flight is packets 32 to 95, so this loss puts the end of recovery at 95.
    f.Lose(32);
    EXPECT_EQ(f.cc->GetCongestionWindow(), c.after_loss) << c.reno;
    EXPECT_FALSE(f.cc->InSlowStart());
    EXPECT_TRUE(f.cc->InRecovery());
    // More losses of packets sent before the reduction are the same event,
    // and their acknowledgements do not grow the window.
    f.Lose(33);
    f.Lose(34);
    f.Ack(35, 95);
    EXPECT_EQ(f.cc->GetCongestionWindow(), c.after_loss) << c.reno;
    // A packet sent after the reduction ends recovery when acknowledged.
    PacketNumber next = f.Send(1);
    // This is packet 96, the first one past the end of recovery.
    f.Ack(next, next);
    EXPECT_FALSE(f.cc->InRecovery());
  }
}

TEST(CubicSender, WindowStaysBetweenFloorAndMaximum) {
  Fixture f(false, 32 * kP, 40 * kP);
  f.rtt.UpdateRtt(20 * kMillisecond, 0, true);
  for (int round = 0; round < 5; ++round) {
    PacketNumber first = f.Send(static_cast<int>(f.cc->GetCongestionWindow() / kP));
    f.Ack(first, f.next - 1);
  }
  EXPECT_EQ(f.cc->GetCongestionWindow(), 40 * kP);
  for (int i = 0; i < 20; ++i) {
    // Two new packets per turn put each loss past the previous recovery end, so every turn cuts
    // the window. From 40 packets, 0.7 per cut reaches the floor of two at the ninth. The
    // acknowledged packet precedes the lost one and so cannot grow the window.
    f.Send(2);
    f.Lose(f.next - 1);
    f.Ack(f.next - 2, f.next - 2);
  }
  EXPECT_EQ(f.cc->GetCongestionWindow(), 2 * kP);
  f.cc->OnRetransmissionTimeout(true);
  EXPECT_EQ(f.cc->GetCongestionWindow(), 2 * kP);
}

TEST(CubicSender, ApplicationLimitedAcksDoNotGrowTheWindow) {
  Fixture f(false);
  f.rtt.UpdateRtt(20 * kMillisecond, 0, true);
  for (int i = 0; i < 100; ++i) {
    // One packet in flight is far below half of the 32-packet window, so none of these
    // acknowledgements count towards growth.
    PacketNumber n = f.Send(1);
    f.Ack(n, n);
  }
  EXPECT_EQ(f.cc->GetCongestionWindow(), 32 * kP);
}

TEST(CubicSender, CubicRegrowsTowardTheOldMaximumAfterALoss) {
  Fixture f(false);
  f.rtt.UpdateRtt(20 * kMillisecond, 0, true);
  f.Send(32);
  f.Ack(0, 31);
  f.Send(64);
  f.Lose(32);
  ByteCount reduced = f.cc->GetCongestionWindow();
  f.Ack(33, 95);
  // The cubic curve alone would need about 3.6 s to return to 64 packets. Here the TCP-friendly
  // estimate gets there first: it gains about 0.53 packets a round, roughly 21 over 40 rounds,
  // against the 19.2 lost.
  for (int round = 0; round < 40; ++round) {
    f.now += 20 * kMillisecond;
    PacketNumber first = f.Send(static_cast<int>(f.cc->GetCongestionWindow() / kP));
    f.Ack(first, f.next - 1);
  }
  EXPECT_GT(f.cc->GetCongestionWindow(), reduced);
  EXPECT_GT(f.cc->GetCongestionWindow(), 64 * kP);  // past the old maximum after ~0.8 s
}

TEST(CubicSender, OnlyTheWindowLimitsBeforeAnRttSampleThenPacesWindowPerRtt) {
  Fixture f(false);
  f.Send(32);
  EXPECT_TRUE(f.cc->HasPacingBudget(f.now));
  EXPECT_EQ(f.cc->TimeUntilSend(f.in_flight), 0);
  f.rtt.UpdateRtt(100 * kMillisecond, 0, true);
  // Resets only the fixture's count. The sender sees no acknowledgement, so its window stays at
  // 40,064 bytes for the rate below.
  f.in_flight = 0;
  f.Send(10);
  // 1.25 x 40,064 B / 100 ms = 500,800 B/s: one datagram in 2.5 ms.
  Time next = f.cc->TimeUntilSend(f.in_flight);
  EXPECT_GT(next, f.now + 2 * kMillisecond);
  EXPECT_LT(next, f.now + 3 * kMillisecond);
  EXPECT_TRUE(f.cc->HasPacingBudget(next + 1000));
}

TEST(CubicSender, DatagramSizeOnlyRises) {
  Fixture f(true);
  f.cc->SetMaxDatagramSize(1200);
  EXPECT_EQ(f.cc->GetCongestionWindow(), 32 * kP);
  // The window has not moved from its initial 32 packets, so it is rescaled to the new size.
  f.cc->SetMaxDatagramSize(1400);
  EXPECT_EQ(f.cc->GetCongestionWindow(), 32 * 1400);
}

}  // namespace
}  // namespace tarvok::lib::quic
