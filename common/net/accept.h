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
// is true. Any other failure pauses the loop as AcceptBackoff says.
//
// Without conn_executor every connection lives on the listener's executor.
// With one drawing from the process-wide worker pool (Runtime::Default()),
// every worker accepts for itself on a share of the listening socket
// (Listener::Share), so a connection is accepted, served and dialled on one
// worker without being handed across (and wakes only one idle worker, see
// accept_wake.h); serve is then called on several
// workers at once and must be thread-safe. A listener that cannot be shared,
// or another pool, gets one loop that places each connection on the
// executor conn_executor() names. serve must not block: it spawns what
// serves the connection. Ends when every worker's loop has ended.
boost::asio::awaitable<void> AcceptLoop(
    std::shared_ptr<Listener> listener,
    std::function<boost::asio::any_io_executor()> conn_executor, std::function<bool()> closed,
    std::function<void(std::shared_ptr<Conn>)> serve);

}  // namespace tarvok::common::net
