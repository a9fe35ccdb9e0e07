#include "lib/quic/congestion.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/quic/cubic_sender.h"

namespace tarvok::lib::quic {
namespace {

TEST(InitialPacketSize, ZeroIsDefaultAndOthersAreClamped) {
  struct Case {
    uint16_t configured, want;
  } cases[] = {{0, 1280}, {1, 1200}, {1199, 1200}, {1200, 1200}, {1350, 1350}, {1452, 1452}, {1453, 1452}, {65535, 1452}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeInitialPacketSize(c.configured), c.want) << c.configured;
}

TEST(RttStats, FirstSampleThenSmoothingAndAckDelay) {
  RttStats rtt;
  EXPECT_FALSE(rtt.HasSample());
  EXPECT_EQ(rtt.SmoothedRtt(), 0);
  rtt.UpdateRtt(100 * kMillisecond, 0, true);
  EXPECT_EQ(rtt.SmoothedRtt(), 100 * kMillisecond);
  EXPECT_EQ(rtt.MeanDeviation(), 50 * kMillisecond);
  EXPECT_EQ(rtt.MinRtt(), 100 * kMillisecond);
  // 130 ms with 20 ms of ack delay counts as 110 ms for smoothing; the
  // minimum never subtracts the delay.
  rtt.UpdateRtt(130 * kMillisecond, 20 * kMillisecond, true);
  EXPECT_EQ(rtt.LatestRtt(), 130 * kMillisecond);
  EXPECT_EQ(rtt.MinRtt(), 100 * kMillisecond);
  EXPECT_EQ(rtt.SmoothedRtt(), (7 * 100 + 110) * kMillisecond / 8);
  EXPECT_EQ(rtt.MeanDeviation(), (3 * 50 + 10) * kMillisecond / 4);
  // A delay that would take the sample below the minimum is not subtracted,
  // and after the handshake it is capped at max_ack_delay.
  RttStats capped;
  capped.UpdateRtt(50 * kMillisecond, 0, true);
  capped.UpdateRtt(60 * kMillisecond, 40 * kMillisecond, false);
  EXPECT_EQ(capped.SmoothedRtt(), (7 * 50 + 60) * kMillisecond / 8);
  RttStats confirmed;
  confirmed.UpdateRtt(10 * kMillisecond, 0, true);
  confirmed.UpdateRtt(100 * kMillisecond, 90 * kMillisecond, true);
  EXPECT_EQ(confirmed.SmoothedRtt(), (7 * 10 + 75) * kMillisecond / 8);
  confirmed.UpdateRtt(0, 0, true);
  confirmed.UpdateRtt(-5, 0, true);
  EXPECT_EQ(confirmed.LatestRtt(), 100 * kMillisecond);
}

PacerSettings Fixed(uint64_t rate, ByteCount initial_budget, ByteCount mds, bool wrapping = false) {
  PacerSettings s;
  s.bandwidth = [rate] { return rate; };
  s.initial_budget = initial_budget;
  s.initial_max_datagram_size = mds;
  s.wrapping_products = wrapping;
  return s;
}

TEST(Pacer, BudgetBurstAndNextSendTime) {
  // 12.5 MB/s: a 2 ms burst is 25,000 bytes, above the 10-datagram floor.
  Pacer p(Fixed(12'500'000, 12'520, 1252));
  EXPECT_EQ(p.MaxBurst(), 25'000);
  EXPECT_EQ(p.Budget(5 * kSecond), 25'000);  // nothing sent yet
  Time t0 = 5 * kSecond;
  p.SentPacket(t0, 24'000);
  EXPECT_EQ(p.BudgetAtLastSent(), 1'000);
  // 252 bytes short refill in 20,160 ns, below the 1 ms minimum step.
  EXPECT_EQ(p.TimeUntilSend(), t0 + kMillisecond);
  // 100 us refills 1,250 bytes.
  EXPECT_EQ(p.Budget(t0 + 100'000), 2'250);
  EXPECT_EQ(p.Budget(t0 + kSecond), 25'000);
  p.SentPacket(t0 + 100'000, 5'000);  // more than the budget: spent to 0
  EXPECT_EQ(p.BudgetAtLastSent(), 0);
  p.SentPacket(t0 + 200'000, 0);
  EXPECT_EQ(p.BudgetAtLastSent(), 1'250);  // 2 bytes short of a datagram
  EXPECT_EQ(p.TimeUntilSend(), t0 + 200'000 + kMillisecond);
  p.SentPacket(t0 + 300'000, 0);
  EXPECT_EQ(p.TimeUntilSend(), 0);
  // A larger datagram size raises the burst floor.
  Pacer slow(Fixed(1'000, 12'520, 1252));
  EXPECT_EQ(slow.MaxBurst(), 12'520);
  slow.SetMaxDatagramSize(1350);
  EXPECT_EQ(slow.MaxBurst(), 13'500);
}

TEST(Pacer, SlowRateWaitsRoundedUpAndZeroRateNeverRefills) {
  Pacer p(Fixed(65'536, 0, 1280));
  p.SentPacket(kSecond, 12'800);  // the whole first burst
  // 1280 bytes at 65,536 B/s: 19,531,250 ns exactly.
  EXPECT_EQ(p.TimeUntilSend(), kSecond + 19'531'250);
  Pacer q(Fixed(3, 0, 1280));
  q.SentPacket(kSecond, 12'800);
  EXPECT_EQ(q.TimeUntilSend(), kSecond + 426'666'666'667);  // rounded up
  Pacer zero(Fixed(0, -1, 1252));
  EXPECT_EQ(zero.MaxBurst(), 12'520);
  zero.SentPacket(kSecond, 12'520);
  EXPECT_EQ(zero.Budget(100 * kSecond), 0);
  EXPECT_EQ(zero.TimeUntilSend(), std::numeric_limits<Time>::max());
}

TEST(Pacer, HugeRatesSaturateOrWrapAsConfigured) {
  constexpr uint64_t kHuge = 2'882'303'761'517'117'438;  // early pacer, infinite estimate
  Pacer sound(Fixed(kHuge, -1, 1252));
  EXPECT_EQ(sound.MaxBurst(), static_cast<ByteCount>(kHuge / 500));
  sound.SentPacket(kSecond, 1252);
  EXPECT_EQ(sound.Budget(2 * kSecond), sound.MaxBurst());
  // Wrapping: the 2 ms product leaves the signed range and turns negative,
  // so the burst is the 10-datagram floor.
  Pacer wrapped(Fixed(kHuge, -1, 1252, true));
  EXPECT_EQ(wrapped.MaxBurst(), 12'520);
  EXPECT_EQ(wrapped.BudgetAtLastSent(), 12'520);
  wrapped.SentPacket(kSecond, 12'520);
  EXPECT_EQ(wrapped.Budget(kSecond + 3 * kSecond), 12'520);
  EXPECT_EQ(EarlyPacerBandwidth(std::numeric_limits<uint64_t>::max()), kHuge);
}

// A controller that writes its calls into a shared journal.
class Journaled : public SendAlgorithm {
 public:
  Journaled(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}
  ~Journaled() override { Note("destroyed"); }
  bool CanSend(ByteCount) override { return Note("CanSend"), true; }
  ByteCount GetCongestionWindow() override { return Note("GetCongestionWindow"), 1; }
  bool HasPacingBudget(Time) override { return Note("HasPacingBudget"), true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time, ByteCount, PacketNumber, ByteCount, bool) override { Note("OnPacketSent"); }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount s) override { Note("SetMaxDatagramSize " + std::to_string(s)); }
  void SetRTTStatsProvider(const RttStats* r) override { Note(r ? "SetRTTStatsProvider" : "SetRTTStatsProvider null"); }
  Time TimeUntilSend(ByteCount) override { return 0; }

 private:
  void Note(const std::string& what) { journal_->push_back(name_ + " " + what); }
  std::string name_;
  std::vector<std::string>* journal_;
};

TEST(CongestionHolder, ReplaceHandsStatsFirstRaisedSizeNextAndDropsTheOld) {
  std::vector<std::string> journal;
  CongestionHolder holder(0, std::make_unique<Journaled>("a", &journal));
  EXPECT_EQ(holder.InitialPacketSize(), 1280);
  holder.Lock()->OnPacketSent(1, 1, 0, 1, true);
  EXPECT_FALSE(holder.Lock().RaiseMaxDatagramSize(1280));  // not above P
  EXPECT_TRUE(holder.Lock().RaiseMaxDatagramSize(1400));
  EXPECT_FALSE(holder.Lock().RaiseMaxDatagramSize(1300));  // never downward
  holder.Replace(std::make_unique<Journaled>("b", &journal));
  holder.Replace(nullptr);  // ignored
  holder.Lock()->CanSend(0);
  std::vector<std::string> want = {"a SetRTTStatsProvider", "a OnPacketSent", "a SetMaxDatagramSize 1400",
                                   "b SetRTTStatsProvider", "b SetMaxDatagramSize 1400", "a destroyed",
                                   "b CanSend"};
  EXPECT_EQ(journal, want);
}

TEST(CongestionHolder, DefaultIsCubicWithThirtyTwoPacketWindow) {
  for (uint16_t configured : {uint16_t{0}, uint16_t{1252}, uint16_t{1500}}) {
    CongestionHolder holder(configured);
    ByteCount p = NormalizeInitialPacketSize(configured);
    auto cc = holder.Lock();
    EXPECT_EQ(cc->GetCongestionWindow(), 32 * p);
    EXPECT_TRUE(cc->InSlowStart());
    // Slow start stops at the maximum window.
    for (int i = 0; i < 100; ++i) cc->OnPacketAcked(i, 1'000'000, INT64_MAX / 4, kSecond);
    EXPECT_EQ(cc->GetCongestionWindow(), 20000 * p);
    // CUBIC, not NewReno: a loss keeps 0.7 of the window.
    cc->OnPacketSent(kSecond, 0, 500, 1000, true);
    cc->OnCongestionEvent(500, 1000, 0);
    EXPECT_EQ(cc->GetCongestionWindow(), static_cast<ByteCount>(20000 * p * 0.7));
  }
}

}  // namespace
}  // namespace tarvok::lib::quic
