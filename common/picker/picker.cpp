/*
 * Turns an exception that escaped a task into an ordinary error, after reporting it as a bug under
 * the caller's label.
 */
#include "common/picker/picker.h"

#include <string>

#include "lib/runtime/bug.h"

namespace tarvok::common::picker::detail {

lib::runtime::Error TaskThrew(std::exception_ptr e, const char* what_for) {
  const std::string what = lib::runtime::DescribeException(e);
  lib::runtime::ReportBug(std::string(what_for) + " task threw: " + what);
  return lib::runtime::Error::New("task failed: " + what);
}

}  // namespace tarvok::common::picker::detail
