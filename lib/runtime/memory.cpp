#include "lib/runtime/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

namespace tarvok::lib::runtime {

bool MemoryReturnState::Due(size_t slack, std::chrono::steady_clock::time_point now) const {
  if (trimmed_ && now - last_ < policy_.min_gap) return false;
  return slack >= baseline_ + policy_.min_growth;
}

void MemoryReturnState::Trimmed(size_t slack, std::chrono::steady_clock::time_point now) {
  baseline_ = slack;
  last_ = now;
  trimmed_ = true;
}

namespace {

size_t ResidentBytes() {
  // The second field of statm is the resident set in pages.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

size_t MemorySlack() {
  const struct mallinfo2 mi = ::mallinfo2();
  const size_t in_use = mi.uordblks + mi.hblkhd;
  const size_t resident = ResidentBytes();
  return resident > in_use ? resident - in_use : 0;
}

void StartMemoryReturn(MemoryReturnPolicy policy) {
  static std::once_flag once;
  std::call_once(once, [policy] {
    if (const char* v = std::getenv("TARVOK_MEMORY_RETURN"); v && std::string_view(v) == "off") {
      return;
    }
    // A thread of its own: a trim holds each arena's lock for a moment, and
    // no worker should wait on it while it walks them.
    std::thread([policy] {
      MemoryReturnState state(policy);
      for (;;) {
        std::this_thread::sleep_for(policy.period);
        const auto now = std::chrono::steady_clock::now();
        if (!state.Due(MemorySlack(), now)) continue;
        ::malloc_trim(0);
        state.Trimmed(MemorySlack(), std::chrono::steady_clock::now());
      }
    }).detach();
  });
}

}  // namespace tarvok::lib::runtime
