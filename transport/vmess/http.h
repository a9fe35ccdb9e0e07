// The HTTP/1.1 disguise: the first write leaves as the body of an
// ordinary-looking request, the first read skips a response head, and
// everything else passes through unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "transport/vmess/http1.h"

namespace tarvok::transport::vmess {

struct HTTPConfig {
  std::string Method;              // empty: "GET"
  std::string Host;                // used when Headers has no "Host" values
  std::vector<std::string> Path;   // one drawn per connection; empty: "/"
  Header Headers;                  // one value drawn per name; "Host" gives the hosts
};

// Never fails. A header field with CR, LF or NUL fails the first write
// (callers refuse such settings earlier, when they are read). The response
// head may take at most kMaxHeadBytes; its status is not looked at.
std::shared_ptr<common::net::Conn> StreamHTTPConn(std::shared_ptr<common::net::Conn> conn,
                                                  HTTPConfig cfg);

namespace detail {
// The request head the first write of n bytes sends, choices drawn from
// pick(count) -> index.
std::string DisguiseRequestHead(const HTTPConfig& cfg, size_t n,
                                const std::function<size_t(size_t)>& pick);
}  // namespace detail

}  // namespace tarvok::transport::vmess
