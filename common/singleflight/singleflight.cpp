#include "common/singleflight/singleflight.h"

#include <sstream>

#include <boost/stacktrace.hpp>

namespace tarvok::common::singleflight {

namespace {

std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

PanicError::PanicError(std::exception_ptr raised) : raised_(std::move(raised)) {
  // The stack of the catching frame; its first line (this constructor) is
  // cut off.
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
  text_ = Describe(raised_) + "\n\n" + stack.str();
}

}  // namespace tarvok::common::singleflight
