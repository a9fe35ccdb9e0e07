// The simple-obfs wrappers over a TCP connection to the proxy server: the
// first write goes out inside the disguise, reads deliver only the server's
// payload. Nothing is authenticated; the cipher layer above does that.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn.h"

namespace tarvok::transport::simpleobfs {

// HTTP mode: host is presented in the Host header (with ":port" unless port
// is "80").
std::shared_ptr<common::net::Conn> NewHTTPObfs(std::shared_ptr<common::net::Conn> conn,
                                               std::string host, std::string port);
// TLS mode: server is the server name of the client hello.
std::shared_ptr<common::net::Conn> NewTLSObfs(std::shared_ptr<common::net::Conn> conn,
                                              std::string server);

}  // namespace tarvok::transport::simpleobfs
