// The connection forms of a TUIC QUIC connection: one bidirectional stream
// as a stream connection (with a hook run once after its close), the
// reading of one command from a stream, and a UDP association as a packet
// connection (client side fed by the receive loops, server side write-only).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/quic/stream.h"
#include "common/quic/transport.h"
#include "lib/runtime/channel.h"
#include "transport/tuic/common/frag.h"
#include "transport/tuic/common/wire.h"

namespace tarvok::transport::tuic {

namespace net = tarvok::common::net;
namespace quic = tarvok::common::quic;
using namespace tarvok::transport::tuic::common;  // NOLINT: the codec is this module's vocabulary

// A stream with a hook that runs once, after the first Close has closed the
// stream (also when closing failed). Close sends the FIN after what was
// written and stops the peer's sending.
std::shared_ptr<net::Conn> NewQuicStreamConn(std::shared_ptr<quic::Stream> stream, std::function<void()> hook);

// Reads exactly one command of `version` from c (prefix: its first bytes,
// read already). A stream that ends inside the command fails with
// ErrUnexpectedEOF(), one that ends before it with ErrEOF().
boost::asio::awaitable<Result<Bytes>> ReadCommand(std::shared_ptr<net::Conn> c, uint8_t version, Bytes prefix);

// One UDP association.
struct AssocOptions {
  uint8_t version = kVersion5;
  uint32_t assoc_id = 0;
  std::shared_ptr<quic::Connection> conn;
  UdpRelayMode mode = UdpRelayMode::kNative;
  int64_t max_packet_size = 1252;  // native mode: larger payloads are fragmented (v5) or refused (v4)
  // Client side: the packets the receive loops deliver; none on the server.
  std::shared_ptr<Channel<Packet>> input;
  // Set when the association was dissociated (server side, shared by all
  // answers of an association).
  std::shared_ptr<std::atomic<bool>> write_closed;
  // Told the result of every write that passed the closed checks, and of
  // the close.
  std::function<void(const Status&)> on_result;
  // Run once at the end of the close.
  std::function<void()> on_close;
};
std::shared_ptr<net::PacketConn> NewAssocConn(AssocOptions o);

// Sends packet p of `version` as datagrams or a unidirectional stream;
// version 5 native fragments payloads above max_packet_size and, when a
// datagram is refused as too large, once more at the size that fits.
boost::asio::awaitable<Status> SendPacket(std::shared_ptr<quic::Connection> conn, uint8_t version,
                                          UdpRelayMode mode, int64_t max_packet_size, Packet p);

// The packet source of an address: an IP endpoint, or a name with its port.
net::Address PacketSource(const Address& a);

}  // namespace tarvok::transport::tuic
