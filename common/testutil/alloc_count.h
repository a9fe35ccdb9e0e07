// Counts heap allocations made by the calling thread while a counter is
// alive, through the sanitizer runtime's allocation hooks: tests that show
// how much a codec allocates run in the sanitizer build, and report
// Supported() == false (and skip) elsewhere.
#pragma once

#include <cstddef>

namespace tarvok::common::testutil {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations on this thread since construction.
  size_t Count() const;
  static bool Supported();
  // Allocations on every thread since Supported() was first called: for
  // work that hops between workers, measured while nothing else runs.
  static size_t ProcessTotal();

 private:
  size_t start_;
};

}  // namespace tarvok::common::testutil
