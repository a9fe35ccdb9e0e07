// Datagram I/O that never waits, straight on the system socket under a UDP
// connection, for the DNS server's read loop. Under load most queries are
// already queued when the loop comes back for the next one; taking and
// answering those without the connection's awaitable operations (each a
// posted completion with its cancellation and deadline bookkeeping) saves a
// good part of what a cached answer costs. Internal to dns/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "common/net/conn.h"
#include "common/net/rawconn.h"

namespace tarvok::dns::detail {

using Peer = boost::asio::ip::udp::endpoint;

class NoWaitSocket {
 public:
  // pc must outlive this. A connection without a system socket leaves every
  // call below answering "would wait".
  explicit NoWaitSocket(common::net::PacketConn& pc);

  ~NoWaitSocket();
  NoWaitSocket(const NoWaitSocket&) = delete;
  NoWaitSocket& operator=(const NoWaitSocket&) = delete;

  // The next queued datagram, whole, with its sender in from: taken from
  // those one system call brought in together (up to kBatch), or from the
  // socket when none of those is left. The bytes stay valid until the next
  // call. nullopt when nothing is queued, on an error, and once the socket
  // is closed, so that the caller's awaited read reports those. Deadlines
  // set on the connection do not apply here.
  std::optional<std::span<const std::byte>> Receive(Peer& from);
  // Datagrams already taken from the socket and not yet handed out.
  bool Pending() const { return next_ < count_; }
  // The system calls that brought datagrams in, and those of them that
  // brought a whole batch (the socket held more than one call takes: the
  // loop is behind), since the last call of this.
  struct Batches {
    uint32_t taken = 0;
    uint32_t full = 0;
  };
  Batches TakeBatches() { return std::exchange(batches_, {}); }

  // Sends bytes to `to` at once; false when the socket would have to wait or
  // refuses (the caller then sends through the connection, which waits or
  // reports the error).
  bool Send(std::span<const uint8_t> bytes, const Peer& to);

 private:
  static constexpr size_t kBatch = 16;

  common::net::RawConn* raw_ = nullptr;
  // kBatch slots of the largest datagram each, allocated without being
  // written, so that only the pages datagrams fill become resident.
  std::unique_ptr<std::byte[]> slots_;
  struct Taken;
  std::unique_ptr<Taken> taken_;
  size_t next_ = 0;
  size_t count_ = 0;
  Batches batches_;
};

// Sends the datagrams of the port's reuse group to its first `count`
// sockets (in the order they joined the group), spread by the query's id;
// the others get none but keep what they already queued. `member` must have
// been bound with SO_REUSEPORT. Attaching again replaces the steering. False
// when the system refuses (the kernel then spreads over every socket).
bool SteerToFirst(common::net::PacketConn& member, size_t count);

// Room for a burst queued on one socket while few sockets serve; the system
// caps it at its own limit.
void WidenReceiveBuffer(common::net::PacketConn& pc);

}  // namespace tarvok::dns::detail
