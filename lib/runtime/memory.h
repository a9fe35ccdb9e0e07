// Handing freed memory back to the system.
//
// glibc keeps what the process frees: each worker thread allocates from an
// arena of its own, and an arena gives pages back only from its top, so after
// a burst of connections most of the memory they used stays resident even
// though nothing holds it. malloc_trim(0) walks every arena and releases the
// whole free pages inside them; it costs little when done rarely, off the
// workers, and only once there is something worth giving back.
//
//   lib::runtime::StartMemoryReturn();   // once, at process start
#pragma once

#include <chrono>
#include <cstddef>

namespace tarvok::lib::runtime {

// When to trim. Resident memory the allocator holds but nothing uses is
// "slack"; a trim is due once slack has grown by at least min_growth since
// the last trim (the first baseline is zero) and min_gap has passed since it.
struct MemoryReturnPolicy {
  std::chrono::milliseconds period{2000};  // how often memory is looked at
  std::chrono::milliseconds min_gap{10000};
  size_t min_growth = size_t{32} << 20;
};

// The decision of one look; the state after a trim is the baseline of the
// next one.
class MemoryReturnState {
 public:
  explicit MemoryReturnState(MemoryReturnPolicy policy = {}) : policy_(policy) {}
  // Whether to trim at `now` with `slack` bytes resident but unused.
  bool Due(size_t slack, std::chrono::steady_clock::time_point now) const;
  // Records a trim done at `now` that left `slack` bytes.
  void Trimmed(size_t slack, std::chrono::steady_clock::time_point now);

 private:
  MemoryReturnPolicy policy_;
  size_t baseline_ = 0;
  std::chrono::steady_clock::time_point last_{};
  bool trimmed_ = false;
};

// Resident bytes the allocator holds but has not handed out (resident set
// minus bytes in use, so it includes the program's own resident pages).
size_t MemorySlack();

// Starts a background thread that looks at memory every policy.period and
// trims when the policy says so. Idempotent. Setting the environment variable
// TARVOK_MEMORY_RETURN=off leaves it unstarted, so that benchmarks can show
// the difference in one run.
void StartMemoryReturn(MemoryReturnPolicy policy = {});

}  // namespace tarvok::lib::runtime
