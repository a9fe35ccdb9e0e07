/*
 * Exercises the padding scheme from text to drawn sizes: a text goes into NewPaddingFactory, and
 * the lists from GenerateRecordPayloadSizes are compared with what the text allows. Draws are
 * random, so the tests repeat them and check bounds, or use items with equal ends, such as 7-7,
 * which have one possible value. The last test goes through a Slot, where a refused text must
 * leave the stored pointer alone.
 */
#include "transport/anytls/padding/padding.h"

#include <gtest/gtest.h>

namespace tarvok::transport::anytls::padding {
namespace {

std::shared_ptr<const PaddingFactory> Default() {
  auto f = NewPaddingFactory(kDefaultScheme);
  EXPECT_NE(f, nullptr);
  return f;
}

TEST(PaddingScheme, DefaultTextNameAndStop) {
  // The name is a digest of the raw text, so a changed line ending or a lost last byte shows up in
  // the size as well as in the name.
  EXPECT_EQ(kDefaultScheme.size(), 137u);
  auto f = Default();
  EXPECT_EQ(f->Md5, kDefaultSchemeMd5);
  EXPECT_EQ(f->Stop, 8u);
  EXPECT_EQ(f->RawScheme, kDefaultScheme);
}

TEST(PaddingScheme, DefaultPacketLists) {
  auto f = Default();
  for (int round = 0; round < 50; ++round) {
    EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
    auto p1 = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(p1.size(), 1u);
    EXPECT_GE(p1[0], 100);
    EXPECT_LT(p1[0], 400);
    auto p2 = f->GenerateRecordPayloadSizes(2);
    // Five sizes with four check marks between them: the sizes sit at even indexes, so the loop
    // takes a mark at i and the size after it at i + 1.
    ASSERT_EQ(p2.size(), 9u);
    EXPECT_GE(p2[0], 400);
    EXPECT_LE(p2[0], 499);
    for (size_t i = 1; i < 9; i += 2) {
      EXPECT_EQ(p2[i], kCheckMark);
      EXPECT_GE(p2[i + 1], 500);
      EXPECT_LE(p2[i + 1], 999);
    }
    auto p3 = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(p3.size(), 2u);
    EXPECT_EQ(p3[0], 9);
    EXPECT_GE(p3[1], 500);
    EXPECT_LE(p3[1], 999);
  }
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
}

using Range = std::pair<int64_t, int64_t>;

// Draws many sizes from one item and returns the smallest and largest seen.
std::pair<int64_t, int64_t> Spread(std::string_view item, int draws = 4000) {
  // The stop line is needed because a text without one is refused. The item is the only one for
  // packet 1, so a draw must give exactly one size.
  auto f = NewPaddingFactory(std::string("stop=3\n1=") + std::string(item));
  EXPECT_NE(f, nullptr);
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (int i = 0; i < draws; ++i) {
    auto s = f->GenerateRecordPayloadSizes(1);
    EXPECT_EQ(s.size(), 1u) << item;
    // An empty list has no s[0] to read. When the first draw is empty, lo and hi keep their
    // extreme start values and the caller's comparison fails.
    if (s.empty()) break;
    lo = std::min(lo, s[0]);
    hi = std::max(hi, s[0]);
  }
  return {lo, hi};
}

TEST(PaddingScheme, RangesAreHalfOpenAndOrderFree) {
  // With 4000 draws over 300 values both ends show up.
  EXPECT_EQ(Spread("100-400"), Range(100, 399));
  EXPECT_EQ(Spread("400-100"), Range(100, 399));
  // With 500 possible values, 20000 draws miss a given end with a chance of about e^-40, so the
  // two observed spreads can be compared directly.
  auto up = Spread("500-1000", 20000), down = Spread("1000-500", 20000);
  EXPECT_EQ(up, down);
  EXPECT_EQ(Spread("9-9", 10), Range(9, 9));
  // Sizes a padding frame cannot state are capped.
  auto big = Spread("60000-9223372036854775807", 200);
  EXPECT_GE(big.first, 60000);
  EXPECT_LE(big.second, kMaxRecordSize);
  // Both ends lie above the cap, so 70000 to 79999 all become 65535.
  EXPECT_EQ(Spread("70000-80000", 10), Range(kMaxRecordSize, kMaxRecordSize));
}

// An unusable item is dropped alone and the text is still accepted: "c,7-7,x,c" keeps mark, 7,
// mark. Nothing is trimmed, so " c" is no check mark and "5-5\r" is no range.
TEST(PaddingScheme, UnusableItemsAreSkipped) {
  struct Case {
    std::string_view entry;
    std::vector<int64_t> want;
  } cases[] = {
      {"30", {}},          {"0-30", {}},         {"-5-10", {}},       {"a-3", {}},
      {"1-2-3", {}},       {" c", {}},           {"", {}},            {"5-5\r", {}},
      {"c,7-7,x,c", {-1, 7, -1}},                {"3-3,4-4\r,5-5", {3, 5}},
  };
  for (const auto& c : cases) {
    auto f = NewPaddingFactory(std::string("stop=3\n1=") + std::string(c.entry));
    ASSERT_NE(f, nullptr) << c.entry;
    EXPECT_EQ(f->GenerateRecordPayloadSizes(1), c.want) << c.entry;
  }
  // Packet 0 with an unusable first entry gives an empty preamble list.
  for (std::string_view text : {"stop=8\n0=30", "stop=8\n0=0-30", "stop=8"}) {
    auto f = NewPaddingFactory(text);
    ASSERT_NE(f, nullptr) << text;
    EXPECT_TRUE(f->GenerateRecordPayloadSizes(0).empty()) << text;
  }
}

// The upper end of a range is excluded, so 16000-16351 draws at most 16350 and fits, while
// 16000-16352 could draw 16351 and is refused. A stop of -1 wraps to 4294967295, and the later of
// two stop lines wins. In "0=x,30-30,c" the x is dropped first, so the entry starts with a size
// and the later mark does no harm.
TEST(PaddingScheme, AcceptedAndRejectedTexts) {
  struct Case {
    std::string_view text;
    bool ok;
    uint32_t stop;
  } cases[] = {
      {"stop=8\r\n1=5-5", false, 0},
      {"", false, 0},
      {"1=5-5", false, 0},
      {"stop=x\n1=5-5", false, 0},
      {"stop=\n", false, 0},
      {"stop=0", true, 0},
      {"stop=-1", true, 4294967295u},
      {"stop=+4", true, 4},
      {"stop=1\nstop=6", true, 6},
      // The preamble's filler must fit its one TLS record.
      {"stop=8\n0=c,30-30", false, 0},
      {"stop=8\n0=16350-16350", true, 8},
      {"stop=8\n0=16351-16351", false, 0},
      {"stop=8\n0=16000-16351", true, 8},
      {"stop=8\n0=16000-16352", false, 0},
      {"stop=8\n0=x,30-30,c", true, 8},
  };
  for (const auto& c : cases) {
    auto f = NewPaddingFactory(c.text);
    EXPECT_EQ(f != nullptr, c.ok) << c.text;
    if (f) {
      EXPECT_EQ(f->Stop, c.stop) << c.text;
    }
  }
}

TEST(PaddingScheme, IgnoredLineChangesTheName) {
  auto a = NewPaddingFactory("stop=8\n1=5-5");
  auto b = NewPaddingFactory("stop=8\n1=5-5\nnote");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Md5, b->Md5);
  EXPECT_EQ(a->Md5.size(), 32u);
}

TEST(PaddingScheme, RejectedUpdateLeavesSlotUnchanged) {
  Slot slot;
  ASSERT_TRUE(UpdatePaddingScheme(kDefaultScheme, slot));
  auto before = slot.Load();
  EXPECT_FALSE(UpdatePaddingScheme("stop=8\r", slot));
  // Compares pointers, not contents, so even an equal copy installed by mistake would be noticed.
  EXPECT_EQ(slot.Load(), before);
  EXPECT_TRUE(UpdatePaddingScheme("stop=0", slot));
  EXPECT_EQ(slot.Load()->Stop, 0u);
  EXPECT_EQ(slot.Load()->GenerateRecordPayloadSizes(0), std::vector<int64_t>{});
}

}  // namespace
}  // namespace tarvok::transport::anytls::padding
