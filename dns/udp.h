// Datagram I/O that never waits, straight on the system socket under a UDP
// connection, for the DNS server's read loop. Under load most queries are
// already queued when the loop comes back for the next one; taking and
// answering those without the connection's awaitable operations (each a
// posted completion with its cancellation and deadline bookkeeping) saves a
// good part of what a cached answer costs. Internal to dns/.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/net/conn.h"
#include "common/net/rawconn.h"

namespace tarvok::dns::detail {

using Peer = boost::asio::ip::udp::endpoint;

// Replies gathered while the queries one read brought in are answered, so
// that up to kMax leave in one system call: a deep queue is read in one
// call, and its first replies leave before the whole of it is answered.
// Each slot keeps its buffer's capacity from one batch to the next: a
// cached answer allocates nothing.
class ReplyBatch {
 public:
  static constexpr size_t kMax = 16;

  bool Empty() const { return size_ == 0; }
  bool Full() const { return size_ == kMax; }
  size_t Size() const { return size_; }
  // The buffer for the next reply; it joins the batch only once Add is
  // called. Not to be called when Full.
  std::vector<uint8_t>& Next() { return slots_[size_].bytes; }
  // The reply written into Next() goes to `to`.
  void Add(const Peer& to) { slots_[size_++].to = to; }
  std::span<const uint8_t> Bytes(size_t i) const { return slots_[i].bytes; }
  const Peer& To(size_t i) const { return slots_[i].to; }
  void Clear() { size_ = 0; }

 private:
  struct Slot {
    std::vector<uint8_t> bytes;
    Peer to;
  };
  std::array<Slot, kMax> slots_{};
  size_t size_ = 0;
};

// Hands `count` prepared messages to `send`, which has sendmmsg's contract
// (how many of the first ones it sent, or -1 with errno when it sent none),
// again and again until each was sent or refused. Appends to `left` the
// indices of those it did not send: all from the first that would wait, and
// each one refused on its own (its destination, its size), after which the
// ones behind it still go.
using SendMany = int (*)(void* arg, size_t first, size_t count);
void SendEach(size_t count, SendMany send, void* arg, std::vector<size_t>& left);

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
  // found the loop behind (kBehind or more datagrams queued at once; a call
  // takes up to kBatch), since the last call of this.
  struct Batches {
    uint32_t taken = 0;
    uint32_t full = 0;
    // The datagrams those calls brought.
    uint32_t datagrams = 0;
  };
  Batches TakeBatches() { return std::exchange(batches_, {}); }

  // Sends bytes to `to` at once; false when the socket would have to wait or
  // refuses (the caller then sends through the connection, which waits or
  // reports the error).
  bool Send(std::span<const uint8_t> bytes, const Peer& to);
  // Sends the whole batch at once as far as the socket takes it (see
  // SendEach); `left` gets the indices of the replies it did not send, which
  // the caller sends through the connection. Without a system socket every
  // index is left.
  void Send(const ReplyBatch& batch, std::vector<size_t>& left);

 private:
  static constexpr size_t kBatch = 64;
  static constexpr size_t kBehind = 16;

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
