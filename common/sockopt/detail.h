// Internal to common/sockopt (and its tests).
#pragma once

#include "lib/runtime/error.h"

namespace tarvok::common::sockopt::detail {

// Sets an integer SOL_SOCKET option; returns 0 or an errno value.
using SetIntOption = int (*)(int fd, int option, int value);

// Sets SO_REUSEADDR then SO_REUSEPORT to 1 through set, attempting both, and
// returns the first failure.
lib::runtime::Status ReuseControlWith(int fd, SetIntOption set);
// The same through setsockopt(2).
lib::runtime::Status reuseControl(int fd);

}  // namespace tarvok::common::sockopt::detail
