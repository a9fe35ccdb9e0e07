// How a listening socket shared by several workers wakes them.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tarvok::common::net::detail {

// Registers acceptor's descriptor with its reactor so that a connection
// arriving on the listening socket wakes one of the workers waiting on it
// (the first that is idle in its reactor) instead of every worker that
// holds a share of the socket: with 15 shares, waking them all for each
// connection cost the connecting client about 150 µs on loopback. A worker
// that is busy when a connection arrives is skipped and finds the
// connection pending when it next polls, so no connection is left waiting
// while some worker idles.
//
// The kernel wakes the first idle waiter in the order of registration;
// calling this again on an acceptor moves it to the end of that line, which
// is how the accept loops take turns.
//
// The acceptor must be open, and only accepts may be started on it (the
// reactor cannot change an exclusive registration to wait for writes).
// Thread-safe against the acceptor's own executor as long as the acceptor
// stays open. Returns false (the registration unchanged or restored) where
// the system cannot do this.
bool WakeOneWaiter(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace tarvok::common::net::detail
