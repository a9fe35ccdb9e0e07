// The packet-address encoding: a packet connection to the marker destination
// (lib/mux/markers.h) whose datagrams each carry their own address in front
// of the payload, so one flow reaches many destinations.
//
//   datagram: family (1 IPv4, 2 IPv6), address (4 or 16 bytes),
//             port (2, big-endian), payload
//
// Domain names have no family here: clients resolve before they send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::packetaddr {

inline constexpr uint8_t kFamilyIPv4 = 1;
inline constexpr uint8_t kFamilyIPv6 = 2;

struct Decoded {
  common::net::Address address;  // network "udp"
  size_t header_size = 0;        // the payload starts here
};

// "packet address: short datagram" when bytes end inside the header,
// "packet address: bad family" for any other family byte.
lib::runtime::Result<Decoded> Decode(std::span<const std::byte> bytes);
// Appends the header for address to out; "packet address: not an IP
// address" for anything but an IP address (out unchanged then).
lib::runtime::Status AppendHeader(std::vector<std::byte>& out, const common::net::Address& address);

// The server side over conn: reads report the address carried in the
// datagram and return its payload; a write to `to` sends to conn's own
// peer address with `to` carried in front. Malformed datagrams fail the
// read with Decode's error and consume that datagram only.
std::shared_ptr<common::net::PacketConn> NewConn(std::shared_ptr<common::net::PacketConn> conn);

}  // namespace tarvok::transport::packetaddr
