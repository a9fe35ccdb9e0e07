// How many of the DNS server's UDP sockets take new queries. Every worker
// holds a socket on the port, but while a few keep up the kernel steers all
// queries to those: each then finds several queued when it comes back,
// instead of every worker sleeping and waking between nearly every two
// queries. More serve as soon as the serving ones stay busy, fewer once the
// load has fallen for a while. A socket that stops serving keeps its read
// loop, which answers what it had queued. Internal to dns/.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/net/conn.h"
#include "common/net/steering.h"

namespace tarvok::dns::detail {

// What the serving read loops did over the last while: `taken` system
// calls that brought datagrams in, `full` of them a whole batch (more were
// queued than one call takes: the loop was behind), and the CPU time their
// threads ran, in cores on average (1: every serving thread ran all along).
using common::net::ServingLoad;

// The sockets wanted for the next while, from how many serve now (of total)
// and their load. Loops mostly behind while they run most of the time
// double the count, and so do loops behind nearly always; loops behind
// half the time because the machine gives their threads little time keep
// the count (more threads would mostly spread the same shortage). Loops
// hardly ever behind may do with a quarter fewer (ServingSockets waits a
// while before it takes them away); otherwise the count stays.
size_t WantedServing(size_t serving, size_t total, const ServingLoad& load);

class ServingSockets {
 public:
  using Clock = common::net::SteeringGroup::Clock;
  static constexpr auto kWindow = common::net::SteeringGroup::kWindow;
  static constexpr auto kShrinkAfter = common::net::SteeringGroup::kShrinkAfter;

  // group: the port's sockets in the order they joined its reuse group,
  // which it keeps (a read loop's socket is group[i]). Starts with one
  // serving; Steering() is false when the system would not steer, and then
  // every socket takes queries as before.
  explicit ServingSockets(std::vector<std::shared_ptr<common::net::PacketConn>> group);

  bool Steering() const { return steering_.Steering(); }
  size_t Serving() const { return steering_.Serving(); }

  // Socket i's read loop runs on the calling thread from now on.
  void Enter(size_t i) { steering_.Enter(i); }
  // Socket i's read loop took `taken` batches of datagrams, `full` of them
  // whole ones (a loop reports before it waits).
  void Took(size_t i, uint32_t taken, uint32_t full) { steering_.Took(i, taken, full); }
  // Called by read loops as they wake up.
  void Tick(Clock::time_point now) { steering_.Tick(now); }

 private:
  static common::net::SteeringGroup::Steer SteerThrough(
      const std::vector<std::shared_ptr<common::net::PacketConn>>& group);

  std::vector<std::shared_ptr<common::net::PacketConn>> group_;
  common::net::SteeringGroup steering_;
};

}  // namespace tarvok::dns::detail
