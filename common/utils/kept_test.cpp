#include "common/utils/kept.h"

#include <gtest/gtest.h>

namespace tarvok::common::utils {
namespace {

TEST(Kept, OutlivesItsHoldersWithinTheSpareCount) {
  Kept<int> kept(2);
  int made = 0;
  auto make = [&] { return std::make_shared<int>(++made); };

  // Dropped by its only holder and asked for again: the same value.
  auto a = kept.Get("a", make);
  *a = 41;
  a.reset();
  EXPECT_EQ(*kept.Get("a", make), 41);
  EXPECT_EQ(made, 1);

  // A value someone holds is found however many other keys came since.
  auto held = kept.Get("held", make);
  for (const char* other : {"b", "c", "d"}) (void)kept.Get(other, make);
  EXPECT_EQ(kept.Get("held", make), held);

  // Of the values nobody holds, only the two most recent stay.
  const int before = made;
  EXPECT_EQ(*kept.Get("d", make), before);  // most recent: kept
  (void)kept.Get("b", make);                // pushed out by c, d, held, d: made anew
  EXPECT_EQ(made, before + 1);
  EXPECT_NE(*kept.Get("a", make), 41);      // long gone
}

}  // namespace
}  // namespace tarvok::common::utils
