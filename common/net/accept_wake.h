// How a listening socket shared by several workers wakes them.
#pragma once

#include <time.h>

#include <chrono>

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

// Whether the calling thread ran more than three quarters of the time
// since it last asked. Read by an accept loop after each accept to decide
// whether its worker leaves the front of the line: a worker with time to
// spare keeps its place, so light load gathers on a few workers whose
// caches are warm and wakes no halted CPU for each connection, while a busy
// one steps back and the next connections spread over the others. A worker
// that accepts again right after the first steps of the connection before
// counts as busy too, so a burst of connections spreads as well. Not
// thread-safe; one per accept loop, read on its own thread.
class BusyGauge {
 public:
  bool Busy() {
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return true;  // as if always busy: take turns
    return Busy(std::chrono::steady_clock::now(), std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }

  // The same, asked at `now` with the thread's CPU time `cpu`.
  bool Busy(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds cpu) {
    const bool busy = 4 * (cpu - cpu_since_) > 3 * (now - since_);
    since_ = now;
    cpu_since_ = cpu;
    return busy;
  }

 private:
  std::chrono::steady_clock::time_point since_{};
  std::chrono::nanoseconds cpu_since_{0};
};

}  // namespace tarvok::common::net::detail
