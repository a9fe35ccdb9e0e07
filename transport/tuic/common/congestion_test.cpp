/*
 * Checks that SetCongestionController installs the expected controller, sized as expected, for
 * each name. A table case builds a holder, notes the controller it starts with, makes the call and
 * lets Inspect classify what runs now: by dynamic_cast for the two BBR types, by pointer for an
 * untouched holder, and by its answer to a loss for the rest. The other tests cover negative and
 * huge windows, repeated calls, and a simulated transfer over a lossy link for each accepted name.
 */
#include "transport/tuic/common/congestion.h"

#include <gtest/gtest.h>

#include "lib/quic/cubic_sender.h"
#include "log/testing.h"
#include "tests/quicsim/link_sim.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace tarvok::transport::tuic::common {
namespace {

using lib::quic::ByteCount;
using lib::quic::CongestionHolder;
using lib::quic::kMillisecond;
using lib::quic::kSecond;
using lib::quic::SendAlgorithm;

enum class Kind { kDefault, kCubic, kReno, kBbr, kEarly };

// What the holder runs now: the installed controller's kind, its initial
// window and its maximum window.
struct Installed {
  Kind kind;
  ByteCount initial, max;
};

// CUBIC's maximum and mode show only through the interface: slow start to
// the cap, then one loss (NewReno halves, CUBIC keeps 0.7).
ByteCount GrowToCap(SendAlgorithm& cc) {
  for (int i = 0; i < 200; ++i) cc.OnPacketAcked(i, 1'000'000, INT64_MAX / 4, kSecond);
  return cc.GetCongestionWindow();
}

// The order of steps matters: the initial window is read before GrowToCap changes it, and the
// pointer test comes before the growth so that an untouched default is not classed as CUBIC or
// NewReno.
Installed Inspect(CongestionHolder& holder, SendAlgorithm* before) {
  auto cc = holder.Lock();
  SendAlgorithm* now = &*cc;
  ByteCount initial = cc->GetCongestionWindow();
  if (auto* b = dynamic_cast<congestion_v2::bbrSender*>(now)) return {Kind::kBbr, initial, b->MaxCongestionWindow()};
  // The figure compared with the table's maximum is the RecoveryWindow here, which must be
  // 12,800,000 on a fresh controller.
  if (auto* e = dynamic_cast<congestion::bbrSender*>(now)) return {Kind::kEarly, initial, e->RecoveryWindow()};
  if (now == before) return {Kind::kDefault, initial, 0};
  ByteCount max = GrowToCap(*cc);
  cc->OnPacketSent(kSecond, 0, 1000, 1000, true);
  cc->OnCongestionEvent(1000, 1000, 0);
  // Half the cap exactly means NewReno, anything else counts as CUBIC. With P = 1400 the cap is
  // 28,000,000, so NewReno lands on 14,000,000 where a factor of 0.7 would give 19,600,000.
  Kind kind = cc->GetCongestionWindow() == max / 2 ? Kind::kReno : Kind::kCubic;
  return {kind, initial, max};
}

// The row with a configured size of 0 expects P = 1280: a window of 1 gives 1280 bytes, and the
// maximum is 20,000 x 1280 = 25,600,000.
TEST(SetCongestionController, NameTable) {
  struct Case {
    uint16_t configured_p;
    const char* name;
    int64_t window;
    Kind kind;
    ByteCount initial, max;
  } cases[] = {
      {1252, "bbr", 0, Kind::kBbr, 40'064, 25'040'000},
      {1252, "bbr_quenzo_v2", 10, Kind::kBbr, 12'520, 25'040'000},
      {0, "bbr", 1, Kind::kBbr, 1280, 25'600'000},
      {1252, "cubic", 10, Kind::kCubic, 32 * 1252, 20'000 * 1252},
      {1400, "new_reno", 0, Kind::kReno, 32 * 1400, 20'000 * 1400},
      {1252, "bbr_quenzo_v1", 10, Kind::kEarly, 12'800, 12'800'000},
      {1452, "bbr_quenzo_v1", 10, Kind::kEarly, 12'800, 12'800'000},
      {1252, "bbr_quenzo_v1", 0, Kind::kEarly, 40'960, 12'800'000},
      {1252, "BBR", 0, Kind::kDefault, 32 * 1252, 0},
      {1252, "Cubic", 0, Kind::kDefault, 32 * 1252, 0},
      {1252, "bbr ", 0, Kind::kDefault, 32 * 1252, 0},
      {1252, "", 0, Kind::kDefault, 32 * 1252, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.window));
    CongestionHolder holder(c.configured_p);
    // The guard from Lock lives for this statement alone, so it is gone before
    // SetCongestionController runs.
    SendAlgorithm* before = &*holder.Lock();
    SetCongestionController(holder, c.name, c.window);
    Installed got = Inspect(holder, before);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind));
    EXPECT_EQ(got.initial, c.initial);
    // Inspect reads no maximum from an untouched controller and returns 0 for it, so there is
    // nothing to compare.
    if (c.kind != Kind::kDefault) {
      EXPECT_EQ(got.max, c.max);
    }
  }
}

TEST(SetCongestionController, NegativeWindowIsThirtyTwoPacketsWithOneLogLine) {
  log::testing::LogCapture capture;
  CongestionHolder holder(1252);
  SetCongestionController(holder, "bbr", -5);
  EXPECT_EQ(holder.Lock()->GetCongestionWindow(), 32 * 1252);
  size_t lines = 0;
  // Adds 1 per matching line, so a repeated message fails the check below just as a missing one
  // does.
  for (const auto& l : capture.Lines()) lines += l.find("congestion window -5") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  SetCongestionController(holder, "bbr_quenzo_v1", INT64_MIN);
  // The early BBR counts in packets of 1280 bytes, so 40,960 is expected and not 32 x 1252 =
  // 40,064.
  EXPECT_EQ(holder.Lock()->GetCongestionWindow(), 32 * 1280);
  // Absurdly large windows saturate rather than wrap negative.
  SetCongestionController(holder, "bbr", INT64_MAX);
  // The sign is enough to tell: 1252 x INT64_MAX wrapped to 64 bits would be -1252.
  EXPECT_GT(holder.Lock()->GetCongestionWindow(), 0);
}

TEST(SetCongestionController, SecondCallReplacesAgainAndEveryNameCompletesATransfer) {
  CongestionHolder holder(1252);
  SetCongestionController(holder, "bbr", 0);
  EXPECT_NE(dynamic_cast<congestion_v2::bbrSender*>(&*holder.Lock()), nullptr);
  SetCongestionController(holder, "bbr_quenzo_v1", 0);
  EXPECT_NE(dynamic_cast<congestion::bbrSender*>(&*holder.Lock()), nullptr);
  SetCongestionController(holder, "unknown", 0);
  // The unknown name must leave the early BBR of the previous call in place.
  EXPECT_NE(dynamic_cast<congestion::bbrSender*>(&*holder.Lock()), nullptr);

  tests::quicsim::LinkSettings link{.seed = 41, .rate = 2'500'000, .delay = 20 * kMillisecond, .loss = 0.01,
                                    .reorder = 0.05};
  for (const char* name : {"cubic", "new_reno", "bbr", "bbr_quenzo_v2", "bbr_quenzo_v1"}) {
    // A new holder per name keeps one controller's state out of the next transfer.
    CongestionHolder h(1252);
    SetCongestionController(h, name, 0);
    auto r = tests::quicsim::RunTransfer(h, link, {.bytes = 2 << 20, .packet_size = 1200});
    EXPECT_TRUE(r.completed) << name;
  }
}

}  // namespace
}  // namespace tarvok::transport::tuic::common
