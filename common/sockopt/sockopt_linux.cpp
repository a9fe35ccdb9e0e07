/*
 * Applies the two reuse options to a descriptor, with the setter passed in so that the logic also
 * runs against a fake one.
 */
#include <sys/socket.h>

#include <cerrno>

#include "common/sockopt/detail.h"

namespace tarvok::common::sockopt::detail {

using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Status;

Status ReuseControlWith(int fd, SetIntOption set) {
  int addr_err = set(fd, SO_REUSEADDR, 1);
  // Port reuse is wanted even where address reuse is refused.
  int port_err = set(fd, SO_REUSEPORT, 1);
  if (addr_err != 0) {
    return lib::runtime::Fail(Errorf("setsockopt SO_REUSEADDR: {}", Error::FromErrno(addr_err)));
  }
  if (port_err != 0) {
    return lib::runtime::Fail(Errorf("setsockopt SO_REUSEPORT: {}", Error::FromErrno(port_err)));
  }
  return {};
}

Status reuseControl(int fd) {
  return ReuseControlWith(fd, [](int sock, int option, int value) {
    // setsockopt only returns -1 on failure, so errno is read at once to meet the setter's
    // 0-or-errno rule.
    return setsockopt(sock, SOL_SOCKET, option, &value, sizeof value) == 0 ? 0 : errno;
  });
}

}  // namespace tarvok::common::sockopt::detail
