/*
 * Builds the concurrency option and turns a task's exception into a reported fault and an error.
 */
#include "common/batch/batch.h"

#include "lib/runtime/bug.h"

namespace tarvok::common::batch {

Option WithConcurrencyNum(int n) {
  return [n](Settings& s) {
    if (n < 1) {
      // Also drops a limit set by an earlier option.
      s.concurrency.reset();
    } else {
      s.concurrency = n;
    }
  };
}

namespace detail {

lib::runtime::Error TaskThrew(std::exception_ptr e) {
  const std::string what = lib::runtime::DescribeException(e);
  lib::runtime::ReportBug("batch task threw: " + what);
  return lib::runtime::Error::New("task failed: " + what);
}

}  // namespace detail

}  // namespace tarvok::common::batch
