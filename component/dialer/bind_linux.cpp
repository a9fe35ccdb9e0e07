/*
 * Sets the Linux socket options behind interface binding and routing marks, and returns the
 * kernel's refusal as an Error built from errno.
 */
#include <sys/socket.h>

#include <cerrno>

#include "component/dialer/bind.h"

namespace tarvok::component::dialer::detail {

// Linux binds by index for both families with one socket-level option.
Status SetBoundInterface(int fd, int64_t ifindex) {
  // The option is read as an int, so the 64-bit index is narrowed first.
  const int index = static_cast<int>(ifindex);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
    return lib::runtime::Fail(Error::FromErrno(errno));
  }
  return {};
}

Status SetRoutingMark(int fd, int64_t mark) {
  // SO_MARK takes 32 bits.
  const auto value = static_cast<uint32_t>(mark);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) {
    return lib::runtime::Fail(Error::FromErrno(errno));
  }
  return {};
}

}  // namespace tarvok::component::dialer::detail
