// The listening sockets of one TCP port, one per worker, in a reuse group
// whose steering sends new connections to the first few while they keep
// up (see steering.h): a worker that takes several connections in a row
// finds them queued instead of sleeping between every two, and every step
// of a connection (accept, request, dial, relay, close) stays on it.
// Internal to common/net.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/net/steering.h"

namespace tarvok::common::net::detail {

// A worker that holds this many connections of the port's hands the next
// one to another worker: the steering reacts within windows, a burst of
// long transfers (16 downloads at once) must still spread at once.
inline constexpr int kLocalConns = 4;

// The accepting workers wanted for the next while. `taken`: connections
// accepted by the serving sockets, `full`: of them handed on because their
// worker held kLocalConns already; cpu: the serving workers' CPU. Workers
// that hand on a quarter of what they accept, or run most of the time,
// get at least twice as many beside them, or as many as their CPU keeps
// mostly busy; workers that seldom hand on and idle half the time may do
// with a quarter fewer; otherwise the count stays.
size_t WantedAccepting(size_t serving, size_t total, const ServingLoad& load);

class AcceptGroup {
 public:
  // fd: the listening socket, member 0, which accepts on ex; capacity: the
  // most members the group will hold.
  AcceptGroup(size_t capacity, int fd, boost::asio::any_io_executor ex);

  SteeringGroup& Steering() { return steering_; }
  // Adds member socket fd, listening and accepting on ex: its index, or -1
  // when the group is full, stopped, or the kernel would not steer (fd is
  // then the caller's to close, and the group stays as it was).
  int Join(int fd, boost::asio::any_io_executor ex);
  // A worker other than member self's to hand a connection to.
  boost::asio::any_io_executor Another(size_t self);
  // No steering from now on: the members are about to close.
  void Stop();

 private:
  bool SteerTo(size_t count);

  std::mutex mu_;  // guards the three below; taken after the steering's
  bool stopped_ = false;
  std::vector<int> fds_;
  std::vector<boost::asio::any_io_executor> workers_;
  std::atomic<size_t> next_{0};
  SteeringGroup steering_;
};

// Lets a listening socket's port take more listening sockets of this user
// in a reuse group; false if refused. Undo clears the option again.
bool AllowPortReuse(int fd);
void UndoPortReuse(int fd);

// A new listening socket on listening socket fd's port, in its reuse group,
// with the same protocol and options; setup runs on it before it binds. -1
// when the system refuses.
int OpenMember(int fd, const boost::asio::ip::tcp::endpoint& ep, int fast_open_queue,
               const std::function<void(int fd)>& setup);

}  // namespace tarvok::common::net::detail
