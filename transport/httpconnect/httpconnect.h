// The HTTP CONNECT exchange of the HTTP proxy client, as pure functions: the
// request head it sends and the reading of the proxy's response head. No
// I/O here; the HTTP outbound drives it over the connection.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::transport::httpconnect {

using lib::runtime::Result;
using lib::runtime::Status;

// The User-Agent of a CONNECT request unless the configuration names one.
inline constexpr std::string_view kDefaultUserAgent = "tarvok-http-client/1.1";

// A response head longer than this is refused rather than buffered.
inline constexpr size_t kMaxResponseHead = 64 * 1024;

// Configured header names and values go into the request as they are; a CR,
// LF or NUL in one would let it end the head early and smuggle a request of
// its own. Fails with `invalid header "<name>": CR, LF and NUL are not
// allowed` (control characters of the name escaped).
Status CheckHeaders(const std::map<std::string, std::string>& headers);

// The whole request head for target ("host:port", an IPv6 host in brackets):
// the request line, then User-Agent, Proxy-Connection: Keep-Alive and Host:
// target; a configured header replaces the default of exactly the same name
// and adds a line otherwise; with both user and password non-empty,
// Proxy-Authorization: Basic base64(user:pass) replaces a configured one.
std::string BuildRequest(std::string_view target, const std::map<std::string, std::string>& headers,
                         std::string_view user, std::string_view pass);

struct ResponseHead {
  int status = 0;
  // The status line after the protocol version: code and reason phrase
  // ("503 Service Unavailable").
  std::string status_text;
  // Bytes of the head, the blank line included.
  size_t size = 0;
};

// The response head at the front of bytes; nothing while it is incomplete.
// Lines may end in CRLF or LF. Errors: `malformed HTTP response "<line>"`,
// `malformed HTTP status code "<code>"`, `malformed MIME header line:
// <line>`, "HTTP response head too large" (no blank line within
// kMaxResponseHead bytes).
Result<std::optional<ResponseHead>> ParseResponseHead(std::string_view bytes);

// 200 passes; 407 "HTTP need auth"; 405 "CONNECT method not allowed by
// proxy"; other codes below 500 "can not connect remote err code: <code>";
// 500 and above the status text itself.
Status CheckStatus(const ResponseHead& head);

}  // namespace tarvok::transport::httpconnect
