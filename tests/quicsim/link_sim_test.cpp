/*
 * Runs whole simulated transfers over fixed link profiles and checks the totals that RunTransfer
 * returns: completion, window bounds, losses, ACK counts and repeatability. Every run gets a
 * CongestionHolder of its own, so no controller state carries over. The last test wraps a real
 * cubic sender in a recorder, swaps controllers in mid-transfer and reads the order of calls from
 * a journal that both instances share.
 */
#include "tests/quicsim/link_sim.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/quic/cubic_sender.h"

namespace tarvok::tests::quicsim {
namespace {

using lib::quic::CongestionHolder;
using lib::quic::CubicSettings;
using lib::quic::kMillisecond;
using lib::quic::kSecond;
using lib::quic::NewCubicSender;
using lib::quic::PacketNumber;
using lib::quic::RttStats;
using lib::quic::SendAlgorithm;

struct LinkCase {
  const char* name;
  LinkSettings link;
};

// Tests pick profiles by position: index 2 is the lossy link and index 4 the one that combines a
// rate cap, loss and reordering, so a new case belongs at the end.
std::vector<LinkCase> Links() {
  return {
      {"clean", {.seed = 1}},
      {"capped", {.seed = 2, .rate = 1'250'000, .queue_limit = 64 * 1024, .delay = 25 * kMillisecond}},
      {"lossy", {.seed = 3, .rate = 2'500'000, .delay = 30 * kMillisecond, .loss = 0.03, .ack_loss = 0.03}},
      {"reordering", {.seed = 4, .rate = 5'000'000, .delay = 10 * kMillisecond, .reorder = 0.1}},
      {"everything", {.seed = 5, .rate = 1'000'000, .queue_limit = 32 * 1024, .delay = 40 * kMillisecond,
                      .loss = 0.05, .ack_loss = 0.05, .reorder = 0.05, .reorder_extra = 15 * kMillisecond}},
  };
}

TEST(LinkSim, DefaultSenderCompletesOnEveryLink) {
  for (const auto& c : Links()) {
    CongestionHolder holder(0);
    TransferResult r = RunTransfer(holder, c.link, {.bytes = 2 << 20});
    EXPECT_TRUE(r.completed) << c.name;
    EXPECT_FALSE(r.window_overrun) << c.name;
    EXPECT_LE(r.max_window, 20000 * 1280) << c.name;
    EXPECT_GE(r.min_window, 2 * 1280) << c.name;
    if (c.link.loss > 0) {
      EXPECT_GT(r.packets_lost, 0u) << c.name;
    }
    // Only the capped profile gets here. Its 2 MiB at 1,250,000 bytes per second serialize in
    // about 1.68 s, so the limit is about 5.03 s plus 20 one-way delays of 25 ms, 5.53 s in all.
    if (c.link.rate > 0 && c.link.loss == 0 && c.link.reorder == 0) {
      // A capped clean link is kept reasonably busy: the transfer takes at
      // most three times its serialization time plus a few round trips.
      double ideal = 2.0 * (1 << 20) / static_cast<double>(c.link.rate) * 1e9;
      EXPECT_LT(static_cast<double>(r.finish - kSecond), 3 * ideal + 20.0 * c.link.delay) << c.name;
    }
  }
}

TEST(LinkSim, SameSeedSameRunOtherSeedOtherRun) {
  LinkSettings link = Links()[4].link;
  // Each call sets the seed and builds a new holder, so runs a and b differ in nothing, and a and
  // c only in the seed.
  auto run = [&](uint64_t seed) {
    link.seed = seed;
    CongestionHolder holder(0);
    return RunTransfer(holder, link, {.bytes = 512 * 1024});
  };
  TransferResult a = run(7), b = run(7), c = run(8);
  EXPECT_EQ(a.finish, b.finish);
  EXPECT_EQ(a.packets_sent, b.packets_sent);
  EXPECT_EQ(a.link_drops, b.link_drops);
  EXPECT_NE(a.finish, c.finish);
}

TEST(LinkSim, BatchedReadsAnswerAWholeBatchWithOneAck) {
  // Times are in nanoseconds, so 500'000 is a batch delay of 0.5 ms. The four cases cross batching
  // with late timers, because the ACK bounds must hold with either sender timing.
  struct Case {
    Duration batch, late;
  } cases[] = {{0, 0}, {500'000, 0}, {0, 2 * kMillisecond}, {500'000, 2 * kMillisecond}};
  uint64_t unbatched_acks = 0;
  for (const auto& c : cases) {
    LinkSettings link{.seed = 9, .delay = kMillisecond, .loss = 0.01, .receive_batch = c.batch, .timer_late = c.late};
    CongestionHolder holder(0);
    TransferResult r = RunTransfer(holder, link, {.bytes = 2 << 20});
    ASSERT_TRUE(r.completed) << c.batch << " " << c.late;
    EXPECT_FALSE(r.window_overrun);
    if (c.batch == 0) {
      // Every second packet or a gap draws an ACK of its own.
      EXPECT_GE(r.acks_sent, r.packets_sent / 3) << c.late;
      unbatched_acks = std::max(unbatched_acks, r.acks_sent);
    } else {
      // The two bounds leave a gap between the modes: with 1,800 packets sent, an unbatched run
      // needs at least 600 ACKs and a batched one fewer than 450.
      EXPECT_LT(r.acks_sent, r.packets_sent / 4) << c.late;
    }
  }
  EXPECT_GT(unbatched_acks, 0u);
}

TEST(LinkSim, RenoAndCubicBothComplete) {
  for (bool reno : {false, true}) {
    CongestionHolder holder(1252, NewCubicSender({.reno = reno, .max_datagram_size = 1252,
                                                  .initial_window = 32 * 1252, .max_window = 20000 * 1252}));
    TransferResult r = RunTransfer(holder, Links()[2].link, {.bytes = 1 << 20});
    EXPECT_TRUE(r.completed) << reno;
    EXPECT_GT(r.packets_lost, 0u);
  }
}

// Forwards to a real sender and writes every call into a journal shared by
// all instances, so the order across a replacement is visible.
struct Journal {
  std::vector<std::string> lines;
  const RttStats* stats_at_install = nullptr;
  bool stats_had_sample = false;
};

class Recording : public SendAlgorithm {
 public:
  // The journal is borrowed and the destructor still writes to it, so it must outlive the
  // instance; the test below declares it before the holder, which is therefore destroyed first.
  Recording(std::string name, Journal* j) : name_(std::move(name)), j_(j), inner_(NewCubicSender({})) {}
  ~Recording() override { Note("destroyed"); }
  bool CanSend(ByteCount b) override { return Note("CanSend"), inner_->CanSend(b); }
  ByteCount GetCongestionWindow() override { return Note("GetCongestionWindow"), inner_->GetCongestionWindow(); }
  bool HasPacingBudget(Time now) override { return Note("HasPacingBudget"), inner_->HasPacingBudget(now); }
  bool InRecovery() override { return Note("InRecovery"), inner_->InRecovery(); }
  bool InSlowStart() override { return Note("InSlowStart"), inner_->InSlowStart(); }
  void MaybeExitSlowStart() override { Note("MaybeExitSlowStart"); }
  void OnCongestionEvent(PacketNumber n, ByteCount l, ByteCount p) override {
    Note("OnCongestionEvent");
    inner_->OnCongestionEvent(n, l, p);
  }
  void OnPacketAcked(PacketNumber n, ByteCount a, ByteCount p, Time t) override {
    Note("OnPacketAcked");
    inner_->OnPacketAcked(n, a, p, t);
  }
  void OnPacketSent(Time t, ByteCount f, PacketNumber n, ByteCount b, bool r) override {
    Note("OnPacketSent");
    inner_->OnPacketSent(t, f, n, b, r);
  }
  void OnRetransmissionTimeout(bool r) override { Note("OnRetransmissionTimeout"), inner_->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount s) override { Note("SetMaxDatagramSize"), inner_->SetMaxDatagramSize(s); }
  void SetRTTStatsProvider(const RttStats* r) override {
    Note("SetRTTStatsProvider");
    // HasSample is read at this moment, not after the run, because later ACKs would add samples
    // and hide a controller installed with empty stats.
    if (name_ == "new") {
      j_->stats_at_install = r;
      j_->stats_had_sample = r && r->HasSample();
    }
    inner_->SetRTTStatsProvider(r);
  }
  Time TimeUntilSend(ByteCount b) override { return Note("TimeUntilSend"), inner_->TimeUntilSend(b); }

 private:
  void Note(const std::string& what) { j_->lines.push_back(name_ + " " + what); }
  std::string name_;
  Journal* j_;
  std::unique_ptr<SendAlgorithm> inner_;
};

TEST(LinkSim, ReplacedControllerGetsStatsFirstAndTheOldOneNothingAfter) {
  Journal journal;
  CongestionHolder holder(0, std::make_unique<Recording>("old", &journal));
  // Journal length just before the swap, and so the index of the first line Replace causes;
  // constructing a Recording writes nothing.
  size_t replaced_at = 0;
  TransferSettings t{.bytes = 4 << 20};
  // 300 ms into the run is five round trips of 60 ms, queueing aside, so RTT samples exist. The 4
  // MiB need at least 1.68 s at 2,500,000 bytes per second, so the transfer is still under way.
  t.at.push_back({kSecond + 300 * kMillisecond, [&] {
                    replaced_at = journal.lines.size();
                    holder.Replace(std::make_unique<Recording>("new", &journal));
                  }});
  TransferResult r = RunTransfer(holder, Links()[2].link, std::move(t));
  ASSERT_TRUE(r.completed);
  ASSERT_GT(replaced_at, 1u);
  ASSERT_LT(replaced_at, journal.lines.size());
  // Mid-transfer: the old one had been sending and acknowledging.
  EXPECT_EQ(journal.lines.front(), "old SetRTTStatsProvider");
  // The new controller must have its stats before the old one is destroyed, with no other call in
  // between.
  EXPECT_EQ(journal.lines[replaced_at], "new SetRTTStatsProvider");
  EXPECT_EQ(journal.lines[replaced_at + 1], "old destroyed");
  EXPECT_NE(journal.stats_at_install, nullptr);
  EXPECT_TRUE(journal.stats_had_sample);
  size_t old_acks = 0, new_calls = 0;
  for (size_t i = 0; i < journal.lines.size(); ++i) {
    const std::string& line = journal.lines[i];
    // The two lines of the swap itself were checked above and fall in neither branch. With
    // position 0, rfind can match only at the start, so it tests the prefix.
    if (i < replaced_at) {
      EXPECT_EQ(line.rfind("old ", 0), 0u) << i << " " << line;
      if (line == "old OnPacketAcked") ++old_acks;
    } else if (i > replaced_at + 1) {
      EXPECT_EQ(line.rfind("new ", 0), 0u) << i << " " << line;
      ++new_calls;
    }
  }
  EXPECT_GT(old_acks, 0u);
  EXPECT_GT(new_calls, 100u);
}

}  // namespace
}  // namespace tarvok::tests::quicsim
