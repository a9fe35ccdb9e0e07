#include "common/batch/batch.h"

namespace tarvok::common::batch {

Option WithConcurrencyNum(int n) {
  return [n](Settings& s) {
    if (n < 1) {
      s.concurrency.reset();
    } else {
      s.concurrency = n;
    }
  };
}

namespace detail {

lib::runtime::Error TaskThrew(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  lib::runtime::ReportBug("batch task threw: " + what);
  return lib::runtime::Error::New("task failed: " + what);
}

}  // namespace detail

}  // namespace tarvok::common::batch
