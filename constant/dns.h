// DNS-related settings: how a destination address was obtained, which address
// families an outbound uses, how the fake-IP filter applies, and the HTTP
// versions offered to DNS-over-HTTPS servers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "constant/text_table.h"
#include "lib/runtime/error.h"

namespace tarvok::constant {

enum class DNSMode : intptr_t {
  kDNSNormal = 0,
  kDNSFakeIP,
  kDNSRedirHost,
  // Only set by the dispatcher when the hosts table supplied the address;
  // never accepted from configuration text.
  kDNSHosts,
};

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" outside the table.
std::string_view String(DNSMode m);
std::string MarshalText(DNSMode m);
// Case-insensitive: "normal", "fake-ip", "redir-host" ("hosts" is refused).
// Fails with "invalid mode" and leaves out unchanged.
Status UnmarshalText(DNSMode& out, std::string_view text);

enum class DNSPrefer : intptr_t {
  kDualStack = 0,
  kIPv4Only,
  kIPv6Only,
  kIPv4Prefer,
  kIPv6Prefer,
};

// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; "dual" outside 1-4.
std::string_view String(DNSPrefer p);
// Exact, case-sensitive lookup; every other text gives kDualStack.
DNSPrefer NewDNSPrefer(std::string_view text);

enum class FilterMode : intptr_t {
  kFilterBlackList = 0,
  kFilterWhiteList,
};

// "blacklist", "whitelist"; "unknown" outside the table.
std::string_view String(FilterMode m);
std::string MarshalText(FilterMode m);
// Case-insensitive; fails with "invalid mode" and leaves out unchanged.
Status UnmarshalText(FilterMode& out, std::string_view text);

// An HTTP protocol version offered to a DNS-over-HTTPS server.
using HTTPVersion = std::string;
inline constexpr std::string_view kHTTPVersion11 = "http/1.1";
inline constexpr std::string_view kHTTPVersion2 = "h2";
inline constexpr std::string_view kHTTPVersion3 = "h3";

}  // namespace tarvok::constant

TARVOK_FORMAT_AS_STRING(tarvok::constant::DNSMode);
TARVOK_FORMAT_AS_STRING(tarvok::constant::DNSPrefer);
TARVOK_FORMAT_AS_STRING(tarvok::constant::FilterMode);
