#include "common/picker/picker.h"

#include <string>

namespace tarvok::common::picker::detail {

lib::runtime::Error TaskThrew(std::exception_ptr e, const char* what_for) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  lib::runtime::ReportBug(std::string(what_for) + " task threw: " + what);
  return lib::runtime::Error::New("task failed: " + what);
}

}  // namespace tarvok::common::picker::detail
