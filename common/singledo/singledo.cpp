/*
 * Turns an exception thrown by an operation into one reported fault and an error carrying the same
 * text.
 */
#include "common/singledo/singledo.h"

#include "lib/runtime/bug.h"

namespace tarvok::common::singledo::detail {

Error Thrown(std::exception_ptr e) {
  const std::string what = lib::runtime::DescribeException(e);
  lib::runtime::ReportBug("single call: operation threw: " + what);
  return Error::New("operation threw: " + what);
}

}  // namespace tarvok::common::singledo::detail
