// Host and port texts as network addresses write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::component::dialer::detail {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6%zone]:port", ":port": the port follows the last ':',
// a host holding ':' must be bracketed. Errors read
// "address <text>: missing port in address" and the like.
lib::runtime::Result<HostPort> SplitHostPort(std::string_view text);
// Brackets the host when it holds ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
// A decimal port of at most 65535.
lib::runtime::Result<uint16_t> ParsePort(std::string_view text);

}  // namespace tarvok::component::dialer::detail
