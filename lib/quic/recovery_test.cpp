#include "lib/quic/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok::lib::quic {
namespace {

// Records the congestion events that reach it; sends without limits.
class Events final : public SendAlgorithm {
 public:
  explicit Events(std::vector<std::string>* log) : log_(log) {}
  bool CanSend(ByteCount) override { return true; }
  ByteCount GetCongestionWindow() override { return 1 << 20; }
  bool HasPacingBudget(Time) override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber n, ByteCount lost, ByteCount) override {
    log_->push_back("congestion " + std::to_string(n) + " " + std::to_string(lost));
  }
  void OnPacketAcked(PacketNumber n, ByteCount, ByteCount, Time) override {
    log_->push_back("acked " + std::to_string(n));
  }
  void OnPacketSent(Time, ByteCount, PacketNumber, ByteCount, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(const RttStats*) override {}
  Time TimeUntilSend(ByteCount) override { return 0; }

 private:
  std::vector<std::string>* log_;
};

AckFrame Ack(uint64_t smallest, uint64_t largest, bool ecn, uint64_t ce) {
  AckFrame f;
  f.ranges = {AckRange{smallest, largest}};
  f.ecn = ecn;
  f.ce = ce;
  return f;
}

// CE marks the peer counted are a congestion event without lost bytes, once
// per rise of the count, read only from ACKs that raise the largest
// acknowledged packet.
TEST(Recovery, ECNCongestionMarksReachTheController) {
  std::vector<std::string> log;
  CongestionHolder holder(1280, std::make_unique<Events>(&log));
  Recovery r(&holder);
  for (uint64_t pn = 0; pn < 10; ++pn) {
    r.OnPacketSent(Space::kApplication, SentPacket{pn, kSecond + static_cast<Time>(pn) * kMillisecond, 1200, true,
                                                   true, false, {}});
  }
  struct Step {
    AckFrame ack;
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {
      {Ack(0, 1, true, 0), {"acked 0", "acked 1"}},
      {Ack(2, 3, true, 1), {"acked 2", "acked 3", "congestion 3 0"}},
      {Ack(4, 4, true, 1), {"acked 4"}},                     // the count did not rise
      {Ack(5, 5, false, 0), {"acked 5"}},                    // no counts at all
      {Ack(6, 7, true, 3), {"acked 6", "acked 7", "congestion 7 0"}},
      {Ack(0, 7, true, 9), {}},                              // nothing new: counts not read
  };
  Time now = 2 * kSecond;
  for (const Step& s : steps) {
    log.clear();
    Recovery::AckOutcome out;
    ASSERT_TRUE(r.OnAck(Space::kApplication, s.ack, 0, now += kMillisecond, out));
    EXPECT_EQ(log, s.want) << "ACK up to " << s.ack.Largest();
  }
}

// The client's anti-deadlock probe (nothing of its own in flight, the
// server not yet known to have validated its address): the timer counts
// from the last event, so it expires and asks for a probe, in Initial
// before Handshake keys and in Handshake after; a confirmed handshake ends
// it. Counted from each query's own time, it used to lie ahead forever.
TEST(Recovery, AntiDeadlockProbeExpiresUntilConfirmed) {
  std::vector<std::string> log;
  CongestionHolder holder(1280, std::make_unique<Events>(&log));
  Recovery r(&holder);
  r.SetClient(true);
  r.OnPacketSent(Space::kInitial, SentPacket{0, kSecond, 1200, true, true, false, {}});
  Recovery::AckOutcome acked;
  ASSERT_TRUE(r.OnAck(Space::kInitial, Ack(0, 0, false, 0), 0, kSecond + 20 * kMillisecond, acked));
  for (bool handshake_keys : {false, true}) {
    if (handshake_keys) r.SetHasHandshakeKeys();
    auto d = r.Deadline();
    ASSERT_TRUE(d);
    EXPECT_GT(*d, kSecond + 20 * kMillisecond);
    EXPECT_EQ(r.Deadline(), d) << "the deadline moves although nothing happened";
    Recovery::TimeoutOutcome out;
    r.OnTimeout(*d, out);
    ASSERT_TRUE(out.probe);
    EXPECT_EQ(*out.probe, handshake_keys ? Space::kHandshake : Space::kInitial);
  }
  r.SetHandshakeConfirmed();
  EXPECT_FALSE(r.Deadline());
}

// A server held by the amplification limit arms no probe timeout: probes
// it could not send would only back the timer off (a loss timer still runs).
TEST(Recovery, NoProbeTimeoutWhileProbesCannotBeSent) {
  std::vector<std::string> log;
  CongestionHolder holder(1280, std::make_unique<Events>(&log));
  Recovery r(&holder);
  r.OnPacketSent(Space::kInitial, SentPacket{0, kSecond, 1200, true, true, false, {}});
  EXPECT_FALSE(r.Deadline(false));
  auto d = r.Deadline(true);
  ASSERT_TRUE(d);
  Recovery::TimeoutOutcome out;
  r.OnTimeout(*d, out, false);
  EXPECT_FALSE(out.probe);
  EXPECT_EQ(r.PtoCount(), 0);
  r.OnTimeout(*d, out, true);
  EXPECT_TRUE(out.probe);
  EXPECT_EQ(r.PtoCount(), 1);
}

}  // namespace
}  // namespace tarvok::lib::quic
