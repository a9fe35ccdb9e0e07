#include <gtest/gtest.h>

#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

namespace tarvok::transport::tuic::congestion_v2 {
namespace {

using lib::quic::kMillisecond;
using lib::quic::kSecond;

TEST(PacketNumberQueue, GapsRefusalsRemovalAndGrowth) {
  packetNumberIndexedQueue<int> q;
  EXPECT_FALSE(q.Emplace(-1, 0));
  EXPECT_TRUE(q.Emplace(1, 10));
  EXPECT_TRUE(q.Emplace(2, 20));
  EXPECT_TRUE(q.Emplace(5, 50));
  EXPECT_FALSE(q.Emplace(5, 51));
  EXPECT_FALSE(q.Emplace(4, 40));
  EXPECT_EQ(q.NumberOfPresentEntries(), 3);
  EXPECT_EQ(q.Slots(), 5u);
  EXPECT_EQ(q.GetEntry(3), nullptr);
  EXPECT_EQ(q.GetEntry(0), nullptr);
  EXPECT_EQ(q.GetEntry(6), nullptr);
  ASSERT_NE(q.GetEntry(2), nullptr);
  *q.GetEntry(2) = 21;  // readable and writable in place
  EXPECT_EQ(*q.GetEntry(2), 21);
  q.RemoveUpTo(3);  // drops 1 and 2, then the absent 3 and 4
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1);
  EXPECT_EQ(*q.GetEntry(5), 50);
  q.RemoveUpTo(100);
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.GetEntry(5), nullptr);
  // After emptying, any number starts the queue again.
  EXPECT_TRUE(q.Emplace(9, 90));
  EXPECT_FALSE(q.Emplace(7, 70));
  for (int n = 10; n < 1000; ++n) ASSERT_TRUE(q.Emplace(n, n));
  EXPECT_EQ(q.Capacity(), 1024u);
  EXPECT_EQ(*q.GetEntry(9), 90);
  EXPECT_EQ(*q.GetEntry(999), 999);
  q.RemoveUpTo(998);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2);
  // A jump that would take a huge run of absent slots is refused.
  EXPECT_FALSE(q.Emplace(999 + (1 << 20), 0));
}

TEST(WindowedFilter, MaxFilterRoundsAndQuarterWindowRule) {
  WindowedFilter<uint64_t, uint64_t> f(10, MaxFilter<uint64_t>);
  f.Update(100, 1);
  for (uint64_t round = 2; round <= 20; ++round) {
    f.Update(80, round);
    EXPECT_EQ(f.GetBest(), round <= 11 ? 100u : 80u) << round;
    if (round <= 3) {
      // The quarter-window rule needs more than 2 rounds: 80 is not kept.
      EXPECT_EQ(f.Estimates()[1].sample, 100u) << round;
      EXPECT_EQ(f.Estimates()[2].sample, 100u) << round;
    }
  }
  // A better sample resets every entry; so does a zero best entry.
  f.Update(120, 21);
  for (const auto& e : f.Estimates()) EXPECT_EQ(e.sample, 120u);
  WindowedFilter<uint64_t, uint64_t> empty(10, MaxFilter<uint64_t>);
  empty.Update(5, 3);
  for (const auto& e : empty.Estimates()) EXPECT_EQ(e.time, 3u);
}

TEST(MaxAckHeightTracker, EpochsAgainstTheEstimate) {
  struct Case {
    ByteCount first, second;
    Bandwidth estimate;
    ByteCount want_extra;
  } cases[] = {
      {20'000, 10'000, 8'000'000, 20'000},  // expected 10,000 in 10 ms: 20,000 extra
      {10'000, 10'000, 8'000'000, 0},       // not ahead: a new epoch instead
      {10'000, 10'000, 0, 20'000},          // no estimate: every ack extends the epoch
  };
  for (const auto& c : cases) {
    maxAckHeightTracker t(10);
    t.Update(c.estimate, 1, kSecond, c.first);
    t.Update(c.estimate, 1, kSecond + 10 * kMillisecond, c.second);
    EXPECT_EQ(t.Get(), c.want_extra) << c.first << " " << c.estimate;
    if (c.want_extra == 0) {
      EXPECT_EQ(t.EpochStart(), kSecond + 10 * kMillisecond);
      EXPECT_EQ(t.EpochBytes(), c.second);
    }
  }
}

TEST(BandwidthSampler, FirstPacketsGiveNoSampleThenRatesFollow) {
  bandwidthSampler s(10);
  Time t = kSecond;
  // Bytes in flight include the packet being sent, so the idle branch never
  // fires: packets sent before the first ack carry no last-acked time.
  for (PacketNumber n = 0; n < 4; ++n) s.OnPacketSent(t + n * 1000, n, 1000, 1000 * (n + 1), true);
  AckedPacket a0[] = {{0, 1000, 0}};
  auto e = s.OnCongestionEvent(t + 50 * kMillisecond, a0, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(e.sampleMaxBandwidth, 0u);
  EXPECT_EQ(e.sampleRtt, INT64_MAX);
  EXPECT_FALSE(e.lastPacketSendState.isValid);
  EXPECT_EQ(s.TotalBytesAcked(), 1000);
  // A packet sent after that ack gives a valid sample.
  Time t2 = t + 50 * kMillisecond + 1000;
  s.OnPacketSent(t2, 4, 1000, 4000, true);
  AckedPacket a[] = {{1, 1000, 0}, {2, 1000, 0}, {3, 1000, 0}, {4, 1000, 0}};
  e = s.OnCongestionEvent(t2 + 50 * kMillisecond, a, {}, 0, kInfiniteBandwidth, 2);
  EXPECT_TRUE(e.lastPacketSendState.isValid);
  EXPECT_EQ(e.sampleRtt, 50 * kMillisecond);
  // Packets 1-3 carry no last-acked time; packet 4's send and ack rates
  // both come to 4000 bytes over 50.001 ms.
  EXPECT_EQ(e.sampleMaxBandwidth, BandwidthFromDelta(4000, 50 * kMillisecond + 1000));
  // A lost packet newer than every acknowledged one decides the state.
  s.OnPacketSent(t2 + kMillisecond, 5, 1000, 1000, true);
  s.OnPacketSent(t2 + 2 * kMillisecond, 6, 1000, 2000, true);
  AckedPacket a5[] = {{5, 1000, 0}};
  LostPacket l6[] = {{6, 1000}};
  e = s.OnCongestionEvent(t2 + 60 * kMillisecond, a5, l6, 0, kInfiniteBandwidth, 3);
  EXPECT_EQ(e.lastPacketSendState.bytesInFlight, 3000);  // packet 6's: 2000 reported + its own 1000
  EXPECT_EQ(s.TotalBytesLost(), 1000);
  // Unknown numbers give nothing and change nothing but the loss total.
  LostPacket unknown[] = {{77, 500}};
  e = s.OnCongestionEvent(t2 + 70 * kMillisecond, {}, unknown, 0, kInfiniteBandwidth, 3);
  EXPECT_FALSE(e.lastPacketSendState.isValid);
  EXPECT_EQ(s.TotalBytesLost(), 1500);
}

TEST(BandwidthSampler, RateArithmeticSaturatesAndNeverDividesByZero) {
  EXPECT_EQ(BandwidthFromDelta(1000, 0), 0u);
  EXPECT_EQ(BandwidthFromDelta(1000, -5), 0u);
  EXPECT_EQ(BandwidthFromDelta(12'500'000, kSecond), 100'000'000u);
  EXPECT_EQ(BandwidthFromDelta(INT64_MAX, 1), kInfiniteBandwidth);
}

}  // namespace
}  // namespace tarvok::transport::tuic::congestion_v2
