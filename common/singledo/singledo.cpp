#include "common/singledo/singledo.h"

#include <stdexcept>

namespace tarvok::common::singledo::detail {

Error Thrown(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  lib::runtime::ReportBug("single call: operation threw: " + what);
  return Error::New("operation threw: " + what);
}

}  // namespace tarvok::common::singledo::detail
