// The network stacks behind a TUN device: they turn its packets into
// connections and datagrams for the inbound, and the inbound's replies back
// into packets.
//
//  - "system": TCP goes through the kernel. A client's segments are rewritten
//    to come from the address after the device's own one and to go to a
//    kernel listener on the device's address; the listener's segments are
//    rewritten back. UDP and ICMP are handled here.
//  - "mixed": the same.
//  - "gvisor": our own TCP (lib/netstack) terminates TCP in user space, for
//    any destination address; UDP and ICMP as above.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/tun/ping.h"
#include "component/tun/tun.h"
#include "lib/netip/netip.h"

namespace tarvok::component::tun {

using lib::netip::AddrPort;

// The reply path of one client's datagrams.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Sends data to the client as one datagram from `from`; fails once the
  // stack is closed. Datagrams larger than the device's MTU are fragmented.
  virtual Status WritePacket(std::span<const std::byte> data, const AddrPort& from) = 0;
  // Bytes the writer wants free before and after a payload it is given.
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
};

// The inbound's side. Called from the stack's tasks; NewConnection runs in a
// task of its own per connection.
class Handler {
 public:
  virtual ~Handler() = default;
  // Takes the connection; completes when the inbound is done with it.
  virtual boost::asio::awaitable<void> NewConnection(std::shared_ptr<common::net::Conn> conn,
                                                     AddrPort source, AddrPort destination) = 0;
  // One datagram of the flow source -> destination; returns at once.
  virtual void NewPacket(std::vector<uint8_t> payload, AddrPort source, AddrPort destination,
                         std::shared_ptr<PacketWriter> writer) = 0;
  // Before the first echo request of an ICMP flow: a ping connection to
  // relay the flow through, null for the stack to answer the requests
  // itself, or an error to drop them.
  virtual Result<std::shared_ptr<PingConn>> PrepareConnection(std::string_view network,
                                                              const AddrPort& source,
                                                              const AddrPort& destination) = 0;
};

struct StackOptions {
  Device* device = nullptr;  // outlives the stack
  std::vector<lib::netip::Prefix> inet4_address;
  std::vector<lib::netip::Prefix> inet6_address;
  std::chrono::nanoseconds udp_timeout = std::chrono::seconds(300);
  // ICMP flows without a request for this long are closed.
  std::chrono::nanoseconds icmp_timeout = std::chrono::seconds(60);
  std::shared_ptr<Handler> handler;
  // On: a client's UDP socket takes replies from any remote address and
  // port (what peer-to-peer and STUN-style traversal need). Off: only from
  // the addresses and ports it has itself sent to within the UDP time-out.
  bool endpoint_independent_nat = false;
  // TCP connections to these addresses are connected to the client's own
  // address on the same port, so that the machine's own services can be
  // reached through an address routed into the device.
  std::vector<lib::netip::Addr> loopback_address;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Status Start() = 0;
  // Stops reading, closes the listeners and every flow. Idempotent.
  virtual Status Close() = 0;
};

// kind: "gvisor", "system" or "mixed"; anything else fails with
// "unknown stack: <kind>".
Result<std::unique_ptr<Stack>> NewStack(std::string_view kind, StackOptions options);

}  // namespace tarvok::component::tun
