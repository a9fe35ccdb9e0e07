/*
 * Turns on address and port reuse for packet sockets: UDPReuseaddr gets the raw handle out of a
 * connection and RawConnReuseaddr runs the option setter inside that handle's Control.
 */
#include "common/sockopt/sockopt.h"

#include <fmt/format.h>

#include "common/sockopt/detail.h"

namespace tarvok::common::sockopt {

using lib::runtime::Error;
using lib::runtime::Status;

Status UDPReuseaddr(net::PacketConn& pc) {
  auto* accessor = dynamic_cast<net::RawConnAccessor*>(&pc);
  if (accessor == nullptr) return {};
  auto raw = accessor->SyscallConn();
  if (!raw) return lib::runtime::Fail(raw.error());
  return RawConnReuseaddr(**raw);
}

Status RawConnReuseaddr(net::RawConn& raw) {
  Status inner;
  Status run = raw.Control([&inner](int fd) { inner = detail::reuseControl(fd); });
  // Control can succeed while the setter failed, so inner has to be looked at separately.
  if (!inner) return inner;
  return run;
}

std::string ReuseWarning(const Error& err) {
  return fmt::format("Failed to Reuse UDP Address: {}", err);
}

}  // namespace tarvok::common::sockopt
