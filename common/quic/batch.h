// Batched datagram I/O on a kernel UDP socket, without waiting: many
// datagrams per system call on the way in (recvmmsg) and out (sendmmsg),
// with runs of equal-sized datagrams to one peer sent as one UDP GSO
// buffer, and (with UDP GRO) runs of them received as one buffer that is
// cut apart here. A connection without a system socket makes every call report
// "would wait", so the caller goes through the PacketConn.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "common/net/conn.h"
#include "common/net/rawconn.h"
#include "lib/quic/connection.h"

namespace tarvok::common::quic {

class BatchSocket {
 public:
  // pc must outlive this. gso: coalesce sends; gro: take coalesced
  // receives; ecn: mark sends ECT(0).
  BatchSocket(net::PacketConn& pc, bool gso, bool gro, bool ecn);
  ~BatchSocket();
  BatchSocket(const BatchSocket&) = delete;
  BatchSocket& operator=(const BatchSocket&) = delete;

  bool Available() const { return raw_ != nullptr; }

  // Takes what the socket holds now (one system call) and hands each whole
  // datagram to fn; returns how many messages the call took (0: none
  // waited). Datagrams larger than a slot are dropped (nothing this stack
  // sends is that large).
  size_t Receive(const std::function<void(lib::quic::ByteView, const lib::netip::AddrPort&)>& fn);

  // Sends a prefix of ds at once and returns its length: all of them, fewer
  // when the socket would wait, 0 when the first cannot go this way (the
  // caller then sends it through the connection, which waits or reports).
  size_t Send(std::span<const lib::quic::OutDatagram> ds);

  bool GSO() const { return gso_; }
  // With GRO on, a read through the PacketConn would get coalesced
  // datagrams without their size: the caller waits with WaitDatagram and
  // reads only through Receive.
  bool GRO() const { return gro_; }
  boost::asio::awaitable<lib::runtime::Status> WaitDatagram() { return raw_->WaitDatagram(); }

 private:
  struct Slots;
  net::RawConn* raw_ = nullptr;
  bool gso_ = false;
  bool gro_ = false;
  size_t slot_size_ = 0;
  size_t batch_ = 0;
  std::unique_ptr<Slots> slots_;
};

}  // namespace tarvok::common::quic
