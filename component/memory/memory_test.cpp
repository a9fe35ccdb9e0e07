/*
 * Checks the reported sizes against memory the test itself touches, and the failure for an absent
 * process.
 */
#include "component/memory/memory.h"

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace tarvok::component::memory {
namespace {

TEST(GetMemoryInfo, OwnProcessGrowsWithTouchedMemory) {
  auto before = GetMemoryInfo(getpid());
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_GT(before->RSS, 0u);
  EXPECT_GE(before->VMS, before->RSS);
  // 64 MiB touched page by page must show in the resident size.
  std::vector<char> block(64 << 20);
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  auto after = GetMemoryInfo(getpid());
  ASSERT_TRUE(after);
  // Expects 48 of the 64 MiB, leaving slack for pages released or swapped out meanwhile.
  EXPECT_GE(after->RSS, before->RSS + (48u << 20));
}

TEST(GetMemoryInfo, MissingProcessFails) {
  // Lies above Linux's highest pid limit, 4194304.
  EXPECT_FALSE(GetMemoryInfo(0x7ffffff0));
}

}  // namespace
}  // namespace tarvok::component::memory
