#include "common/singleflight/singleflight.h"

#include <sstream>

#include <boost/stacktrace.hpp>

#include "lib/runtime/bug.h"

namespace tarvok::common::singleflight {

PanicError::PanicError(std::exception_ptr raised) : raised_(std::move(raised)) {
  // The stack of the catching frame; its first line (this constructor) is
  // cut off.
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
  text_ = lib::runtime::DescribeException(raised_) + "\n\n" + stack.str();
}

}  // namespace tarvok::common::singleflight
