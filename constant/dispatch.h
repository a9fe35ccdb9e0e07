// The inbound and dispatch side: the dispatcher as listeners see it (Tunnel),
// configured inbounds (InboundListener, InboundConfig, MultiAddrListener),
// inbound datagrams and their reply paths (UDPPacket, PacketAdapter,
// WriteBacker, WriteBackProxy), the per-flow UDP sender (PacketSender), the
// declared shape of the UDP flow table (NatTable) and an accepted stream with
// its identity (ConnContext).
//
// Implemented by the dispatcher, the listeners and the NAT table; every
// operation may be called from many tasks at once unless stated otherwise.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/utils/uuid.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"
#include "lib/runtime/sync.h"

namespace tarvok::common::net {
class BufferedConn;
}

namespace tarvok::constant {

using lib::runtime::Result;
using lib::runtime::Status;

struct Metadata;
class PacketConn;
class NatTable;

// A reply path: sends a datagram back to the client as if it came from the
// source address `from`.
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  virtual boost::asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                                           common::net::Address from) = 0;
};

// One inbound datagram. Data and Drop belong to the task that sends the
// packet on; WriteBack is called by the task that relays the flow's replies.
class UDPPacket : public WriteBacker {
 public:
  // The payload; valid until Drop.
  virtual std::span<const std::byte> Data() const = 0;
  // Gives the payload's buffer back; called once, when the dispatcher is done
  // with the packet. WriteBack keeps working afterwards, since replies go out
  // through the flow's latest packet.
  virtual void Drop() = 0;
  // The client's address (the user side of the flow).
  virtual common::net::Address LocalAddr() const = 0;
};

// Optional on a UDPPacket (found by dynamic_cast): the inbound's own address
// at which the datagram arrived.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual common::net::Address InAddr() const = 0;
};

// A UDPPacket with its flow's data.
class PacketAdapter : public UDPPacket {
 public:
  // The text form of the client address.
  virtual const std::string& Key() const = 0;
  // The flow's record (shared, not copied).
  virtual std::shared_ptr<constant::Metadata> Metadata() const = 0;
};

// Wraps packet: Key is the text of its LocalAddr, asked for once now;
// Data, Drop, LocalAddr and WriteBack go to packet unchanged. No lock: the
// key and the metadata reference never change.
std::shared_ptr<PacketAdapter> NewPacketAdapter(std::shared_ptr<UDPPacket> packet,
                                                std::shared_ptr<constant::Metadata> metadata);

// A reply path that can be re-pointed (the NAT table's write-back proxy).
class WriteBackProxy : public WriteBacker {
 public:
  // WriteBack goes to target from now on.
  virtual void UpdateWriteBack(std::shared_ptr<WriteBacker> target) = 0;
};

// The dispatcher's sender of one UDP flow.
class PacketSender {
 public:
  virtual ~PacketSender() = default;

  // Records that origin's destination (Host, else the IP text) was resolved
  // to resolved's DstIP, in both directions.
  virtual void AddMapping(const constant::Metadata& origin, const constant::Metadata& resolved) = 0;
  // Stops the sender; queued packets are dropped.
  virtual void Close() = 0;
  // Lets a sniffer inspect the flow; the dispatcher's own sender does nothing.
  virtual boost::asio::awaitable<Status> DoSniff(std::shared_ptr<constant::Metadata> m) = 0;
  // The send loop: takes each queued packet, points proxy at it, sends it on
  // conn and drops it. Replies reach the client through proxy. Ends when the
  // sender is closed or conn fails.
  virtual boost::asio::awaitable<void> Process(std::shared_ptr<PacketConn> conn,
                                               std::shared_ptr<WriteBackProxy> proxy) = 0;
  // The origin address recorded for a resolved address, or ip itself.
  virtual lib::netip::Addr RestoreReadFrom(lib::netip::Addr ip) const = 0;
  // Queues the packet, waiting for room; once the sender is closed the packet
  // is dropped instead.
  virtual boost::asio::awaitable<void> Send(std::shared_ptr<PacketAdapter> packet) = 0;
};

// The dispatcher as listeners see it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // Takes over an accepted connection: the dispatcher owns and closes it.
  // Completes when the dispatcher is done with it.
  virtual boost::asio::awaitable<void> HandleTCPConn(std::shared_ptr<common::net::Conn> conn,
                                                     std::shared_ptr<constant::Metadata> m) = 0;
  // Queues the datagram for its flow and returns at once; the dispatcher
  // drops or answers it.
  virtual void HandleUDPPacket(std::shared_ptr<UDPPacket> packet,
                               std::shared_ptr<constant::Metadata> m) = 0;
  virtual std::shared_ptr<constant::NatTable> NatTable() = 0;
};

// An inbound option record.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // Same kind and same settings, so an unchanged inbound keeps running on
  // reload.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};

// One configured inbound.
class InboundListener {
 public:
  virtual ~InboundListener() = default;

  // The address it listens on.
  virtual std::string Address() const = 0;
  // Stops listening and releases the sockets.
  virtual Status Close() = 0;
  virtual std::shared_ptr<const InboundConfig> Config() const = 0;
  // Starts accepting; everything accepted goes to tunnel.
  virtual Status Listen(std::shared_ptr<Tunnel> tunnel) = 0;
  virtual std::string Name() const = 0;
  // The listen address as written in the configuration.
  virtual std::string RawAddress() const = 0;
};

// A protocol server listening on several addresses.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<common::net::Address> AddrList() const = 0;
  virtual Status Close() = 0;
  // The configuration text the server was made from.
  virtual std::string Config() const = 0;
};

// The declared shape of the dispatcher's UDP flow table. "UDP socket" values
// are the inbound's packet connections for a local (client) key.
class NatTable {
 public:
  virtual ~NatTable() = default;

  using SenderMaker = std::function<std::shared_ptr<PacketSender>()>;
  using LocalConnVisitor =
      std::function<bool(const std::string& rkey, const std::shared_ptr<common::net::PacketConn>&)>;

  // False when the pair was already present.
  virtual bool AddForLocalConn(const std::string& lkey, const std::string& rkey,
                               std::shared_ptr<common::net::PacketConn> conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& lkey, const std::string& rkey) = 0;
  virtual void DeleteLockForLocalConn(const std::string& lkey, const std::string& rkey) = 0;
  // Null when absent.
  virtual std::shared_ptr<common::net::PacketConn> GetForLocalConn(const std::string& lkey,
                                                                   const std::string& rkey) = 0;
  // The sender of key, made by make when there is none yet; the flag tells
  // whether it already existed.
  virtual std::pair<std::shared_ptr<PacketSender>, bool> GetOrCreate(const std::string& key,
                                                                     const SenderMaker& make) = 0;
  // A signal for the creation of the pair's connection: the first caller
  // gets it with false and sets it when done; later callers get true and wait
  // on it.
  virtual std::pair<lib::runtime::Event, bool> GetOrCreateLockForLocalConn(
      const std::string& lkey, const std::string& rkey) = 0;
  // Visits the connections of lkey until visit returns false.
  virtual void RangeForLocalConn(const std::string& lkey, const LocalConnVisitor& visit) = 0;
};

// An accepted stream with its identity.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  virtual std::shared_ptr<common::net::BufferedConn> Conn() const = 0;
  virtual common::utils::UUID ID() const = 0;
  virtual std::shared_ptr<constant::Metadata> Metadata() const = 0;
};

}  // namespace tarvok::constant
