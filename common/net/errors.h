// Errors of network operations in the engine's usual text form:
//   "read tcp 127.0.0.1:5000->127.0.0.1:80: i/o timeout"
// The cause stays testable (Is) and a time-out cause keeps Timeout() true.
#pragma once

#include <string_view>

#include "common/net/address.h"
#include "lib/runtime/error.h"

namespace tarvok::common::net {

// op: "read", "write", "dial", ...; net: "tcp", "udp", "pipe"; source and
// addr may be empty addresses and are then left out of the text.
lib::runtime::Error OpError(std::string_view op, std::string_view net, const Address& source,
                            const Address& addr, lib::runtime::Error cause);

}  // namespace tarvok::common::net
