/*
 * Counts allocations through one malloc hook that feeds a per-thread counter and an atomic
 * process-wide one. The hook stays in place once installed, so a counter object only remembers
 * where its thread's count stood.
 */
#include "common/testutil/alloc_count.h"

#include <atomic>

// Weak, so programs without a sanitizer runtime still link; the address is then null, which
// Install() tests before calling.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace tarvok::common::testutil {

namespace {

thread_local size_t allocations = 0;
std::atomic<size_t> process_allocations{0};

void OnMalloc(const volatile void*, size_t) {
  ++allocations;
  process_allocations.fetch_add(1, std::memory_order_relaxed);
}
void OnFree(const volatile void*) {}

bool Install() {
  if (!__sanitizer_install_malloc_and_free_hooks) return false;
  return __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
}

}  // namespace

bool AllocationCounter::Supported() {
  static const bool installed = Install();
  return installed;
}

// The comma operator installs the hook before the starting count is read.
AllocationCounter::AllocationCounter() : start_(((void)Supported(), allocations)) {}
AllocationCounter::~AllocationCounter() = default;

size_t AllocationCounter::Count() const { return allocations - start_; }

size_t AllocationCounter::ProcessTotal() { return process_allocations.load(); }

}  // namespace tarvok::common::testutil
