// The shared end of every encrypted-protocol server and of the TUN inbound:
// a protocol service that has decoded a stream or packet connection with its
// source and destination hands it here, and the handler builds the Metadata
// record and gives it to the dispatcher.
//
// Streams to the marker destinations (lib/mux/markers.h) carry something
// else than a stream to their destination: a multiplexed session, UDP over
// TCP (two versions) or VMess-multiplexed sub-streams. The handler unwraps
// them and feeds what they carry back into itself, so sub-streams and
// sub-flows get their own records with the server's additions and the
// parent's context.
//
//   auto handler = sing::NewListenerHandler({tunnel, constant::Type::kSHADOWSOCKS, additions});
//   auto ctx = sing::WithAdditions(Context(), extra);
//   co_await (*handler)->NewConnection(ctx, conn, {"shadowsocks", source, destination});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapter/inbound/inbound.h"
#include "common/buf/buffer.h"
#include "common/net/conn.h"
#include "constant/dispatch.h"
#include "constant/inbound.h"
#include "constant/metadata.h"
#include "lib/runtime/context.h"
#include "listener/config/servers.h"

namespace tarvok::listener::sing {

using adapter::inbound::Additions;
using common::net::Address;
using common::net::Conn;
using common::net::PacketConn;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

struct ListenerConfig {
  std::shared_ptr<constant::Tunnel> Tunnel;
  constant::Type Type = constant::Type::kSHADOWSOCKS;
  // The server's own additions, applied to every record after the address
  // fields and before the context's.
  adapter::inbound::Additions Additions;
  // Filled by the servers for their own use; the handler does not read it.
  std::chrono::nanoseconds UDPTimeout{0};
  config::MuxOption MuxOption;
};

// What a protocol service passes with each stream or packet connection.
// source and destination are IP or domain addresses with a port.
struct ProtocolMetadata {
  std::string Protocol;
  Address Source;
  Address Destination;
};

// Context values a server puts into the context it gives its service.
// WithAdditions: per-connection additions, applied last. WithInAddr: the
// local address a datagram arrived on. WithUser: the user name the service
// authenticated, applied as the record's InUser.
Context WithAdditions(Context parent, Additions additions);
Context WithInAddr(Context parent, Address addr);
Context WithUser(Context parent, std::string user);

// The reply path of one TUN datagram: sends data to the client as if it came
// from source.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual boost::asio::awaitable<Result<size_t>> WritePacket(std::span<const std::byte> data,
                                                             Address source) = 0;
  // The local address replies leave from; empty when the writer has none.
  virtual Address LocalAddr() const { return {}; }
};

class ListenerHandler;

// The server of the VMess multiplexing marker, which the VMess server
// installs: it takes the stream and feeds its sub-streams back to handler.
using VmessMuxServer = std::function<boost::asio::awaitable<Status>(
    Context, std::shared_ptr<Conn>, ProtocolMetadata, std::shared_ptr<ListenerHandler>)>;
// Process-wide; set once at start-up, before any server runs.
void SetVmessMuxServer(VmessMuxServer server);

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  virtual ~ListenerHandler() = default;

  const ListenerConfig& Config() const { return config_; }

  // Hands the stream to the dispatcher (or unwraps a marker stream) and
  // completes when the dispatcher is done with it. The dispatcher owns conn.
  virtual boost::asio::awaitable<Status> NewConnection(Context ctx, std::shared_ptr<Conn> conn,
                                                       ProtocolMetadata md) = 0;
  // Reads datagrams from conn and queues each with the dispatcher until a
  // read fails; conn is closed on return, and replies to datagrams still
  // queued fail with "writeBack to closed connection". Ends of the
  // connection (time-out, EOF, reset, close, cancellation) are success.
  virtual boost::asio::awaitable<Status> NewPacketConnection(Context ctx,
                                                             std::shared_ptr<PacketConn> conn,
                                                             ProtocolMetadata md) = 0;
  // One datagram of the TUN stack, whose buffer the packet keeps until the
  // dispatcher drops it. make_writer is asked once for the reply path; the
  // packet is keyed by the client's own address.
  virtual void NewPacket(Context ctx, common::buf::Buffer datagram, ProtocolMetadata md,
                         const std::function<std::shared_ptr<PacketWriter>()>& make_writer) = 0;
  // Logs a failure the service met ("<type> listener get error: <err>").
  virtual void NewError(Context ctx, const Error& err) = 0;
  // For servers that decode the target (a SOCKS address) themselves; extra
  // are the connection's own additions. Marker streams that fail are closed
  // silently.
  virtual boost::asio::awaitable<void> HandleSocket(std::vector<uint8_t> target,
                                                    std::shared_ptr<Conn> conn,
                                                    Additions extra) = 0;
  // Unwraps a marker stream; "not special fqdn" for any other destination.
  virtual boost::asio::awaitable<Status> ParseSpecialFqdn(Context ctx, std::shared_ptr<Conn> conn,
                                                          ProtocolMetadata md) = 0;

 protected:
  explicit ListenerHandler(ListenerConfig config) : config_(std::move(config)) {}
  ListenerConfig config_;
};

// Fails when a bandwidth text of config.MuxOption does not read.
Result<std::shared_ptr<ListenerHandler>> NewListenerHandler(ListenerConfig config);

// The protocol-side form of a record: protocol = the inbound type's name,
// source = SrcIP:SrcPort, destination = Host, else DstIP's text, else
// "<nil>", with DstPort (an IP text becomes an IP address).
ProtocolMetadata ConvertMetadata(const constant::Metadata& m);

// True for the ordinary ends of a packet connection: time-outs, closed
// connections (EOF, closed pipe, broken pipe, reset, not connected, also
// wrapped) and cancelled or expired contexts.
bool ShouldIgnorePacketError(const Error& err);

// Streams into the dispatcher as in-process connections (inbound type
// "Inner"), forced through proxy when it is not empty.
class Dialer {
 public:
  Dialer(std::shared_ptr<constant::Tunnel> tunnel, std::string proxy)
      : tunnel_(std::move(tunnel)), proxy_(std::move(proxy)) {}
  // "unsupported network <network>" for anything but tcp, tcp4 and tcp6.
  Result<std::shared_ptr<Conn>> DialContext(Context ctx, std::string_view network,
                                            const Address& destination) const;
  // Always "unsupported ListenPacket".
  Result<std::shared_ptr<PacketConn>> ListenPacket(Context ctx, const Address& destination) const;

 private:
  std::shared_ptr<constant::Tunnel> tunnel_;
  std::string proxy_;
};

}  // namespace tarvok::listener::sing
