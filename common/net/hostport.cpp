/*
 * Splits, joins and parses host and port texts. Splitting cuts at the last colon and leaves the
 * port unchecked, so a caller needing a number passes it on to ParsePort. Joining puts back the
 * brackets that splitting removed.
 */
#include "common/net/hostport.h"

#include <fmt/format.h>

namespace tarvok::common::net {

using lib::runtime::Error;
using lib::runtime::Fail;
using lib::runtime::Result;

namespace {
Error AddrError(std::string_view addr, std::string_view why) {
  return Error::New(fmt::format("address {}: {}", addr, why));
}
}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Fail(AddrError(hp, kMissingPort));
  std::string_view host;
  size_t open_from = 0;
  size_t close_from = 0;
  // front() needs a non-empty text, which the colon found above guarantees.
  if (hp.front() == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return Fail(AddrError(hp, kMissingPort));
    // The last colon must directly follow the bracket: "[::1]:53" has end 4 and colon 5, while
    // "[a]]:1" has end 2 and colon 4 and fails.
    if (end + 1 != colon) {
      return Fail(AddrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hp.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(AddrError(hp, kTooManyColons));
  }
  // The offsets skip the one legal pair, so a further bracket is refused, even in the port.
  if (hp.find('[', open_from) != std::string_view::npos) {
    return Fail(AddrError(hp, "unexpected '[' in address"));
  }
  if (hp.find(']', close_from) != std::string_view::npos) {
    return Fail(AddrError(hp, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  // Three extra bytes: two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return Fail(Error::New("missing port"));
  // Stays at most 65535 between digits, so the next step reaches at most 655359.
  uint32_t v = 0;
  for (char c : text) {
    // Checked digit by digit so that no length of text can wrap the value.
    if (c < '0' || c > '9' || (v = v * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
      return Fail(Error::New(fmt::format("invalid port \"{}\"", text)));
    }
  }
  return static_cast<uint16_t>(v);
}

}  // namespace tarvok::common::net
