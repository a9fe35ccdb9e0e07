// The HTTP/2 carrier: the stream is the body of one long PUT request and
// the body of its response, on an HTTP/2 connection of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"

namespace tarvok::transport::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // one drawn per connection; at least one
  std::string Path;
};

// Starts the HTTP/2 connection on conn (the preface goes out); the request
// is made by the first read or write, which waits for the response head.
// A response status other than 200 fails that read or write with "h2:
// unexpected status: <code>". Close ends the request body and the
// connection. Fails only for an empty host list.
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> StreamH2Conn(
    lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn, H2Config cfg);

}  // namespace tarvok::transport::vmess
