// The engine's memory use for the statistics.
#pragma once

#include <cstdint>

#include "lib/runtime/error.h"

namespace tarvok::component::memory {

struct MemoryInfoStat {
  // Resident set size, bytes.
  uint64_t RSS = 0;
  // Virtual size, bytes.
  uint64_t VMS = 0;
};

// The figures of a process; fails when its record cannot be read (the
// process is gone, or the kernel offers no such record).
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

}  // namespace tarvok::component::memory
