// The accept loop every listener runs, with its back-off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/net/tcp.h"

namespace tarvok::common::net {

// The pause after consecutive accept failures: 5 ms, doubled after each
// further failure up to 1 s; a success starts over. A listener that runs
// out of descriptors (EMFILE, ENFILE) or buffers (ENOBUFS) fails every
// accept until something is released; retrying at once would spin a core.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The pause to take after one more failure.
  std::chrono::milliseconds Failed();
  void Succeeded() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

// Accepts from listener and hands each connection to serve, until Accept
// fails with the listener's own close (ErrClosed) or fails while closed()
// is true. Any other failure pauses the loop as AcceptBackoff says. Each
// connection lives on the executor conn_executor() names (the listener's
// own when conn_executor is empty). serve runs in the loop's task and must
// not block: it spawns what serves the connection.
boost::asio::awaitable<void> AcceptLoop(
    std::shared_ptr<Listener> listener,
    std::function<boost::asio::any_io_executor()> conn_executor, std::function<bool()> closed,
    std::function<void(std::shared_ptr<Conn>)> serve);

}  // namespace tarvok::common::net
