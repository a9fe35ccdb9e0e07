// Listening sockets with the options inbound listeners ask for.
#pragma once

#include <functional>

#include "common/net/tcp.h"

namespace tarvok::common::net {

struct ListenTCPOptions {
  // TCP Fast Open queue length for the listening socket; 0 leaves it off.
  int fast_open_queue = 0;
  // Open the socket as Multipath TCP; plain TCP when the kernel refuses.
  bool multipath = false;
  // Runs on the listening descriptor before it binds; set there, an option
  // the kernel copies to accepted sockets (keep-alive) costs no system call
  // per connection. Its failures are the callee's to ignore or not.
  std::function<void(int fd)> setup;
};

// ListenTCP with options.
Result<std::shared_ptr<Listener>> ListenTCP(boost::asio::any_io_executor ex, Address addr,
                                            ListenTCPOptions opts);

}  // namespace tarvok::common::net
