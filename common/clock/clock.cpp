/*
 * Keeps one process-wide nanosecond offset, which SetOffset replaces whole and Now adds to the
 * system clock on each call; relaxed ordering is enough because no other data is published through
 * the atomic.
 */
#include "common/clock/clock.h"

#include <atomic>
#include <cstdint>

namespace tarvok::common::clock {
namespace {

std::atomic<int64_t> offset_ns{0};

}  // namespace

std::chrono::system_clock::time_point Now() {
  auto now = std::chrono::system_clock::now();
  auto off = offset_ns.load(std::memory_order_relaxed);
  if (off == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(off));
}

void SetOffset(std::chrono::nanoseconds offset) {
  offset_ns.store(offset.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds Offset() {
  return std::chrono::nanoseconds(offset_ns.load(std::memory_order_relaxed));
}

}  // namespace tarvok::common::clock
