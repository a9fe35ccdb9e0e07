// Host and port texts the way network addresses write them. The one splitter
// and port parser of the engine: every "host:port" and every port text from
// configuration, control requests or the wire goes through these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::common::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written, not checked
};

// "host:port", "[v6%zone]:port", ":port": the port follows the last ':', a
// host holding ':' must be bracketed, brackets appear nowhere else. Errors
// read "address <text>: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address".
lib::runtime::Result<HostPort> SplitHostPort(std::string_view text);

// Brackets the host when it holds ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 0-65535: digits only (no sign, no spaces, no trailing text),
// so "53abc", "-5", "+80" and "65536" fail with `invalid port "<text>"`, and
// "" with "missing port".
lib::runtime::Result<uint16_t> ParsePort(std::string_view text);

}  // namespace tarvok::common::net
