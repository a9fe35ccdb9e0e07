// Turning sockets that other code opened (the dialer with its socket options,
// listeners) into engine connections. Includes Asio's socket headers: include
// it only where sockets are made.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/net/conn.h"

namespace tarvok::common::net {

// The connection owns the socket from now on and lives on its executor. The
// socket must be open (and, for TCP, connected).
std::shared_ptr<Conn> NewTCPConn(boost::asio::ip::tcp::socket socket);
// The same for a socket this process connected to peer (IPv4-mapped peers
// are reported as IPv4, as for the form above).
std::shared_ptr<Conn> NewTCPConn(boost::asio::ip::tcp::socket socket, lib::netip::AddrPort peer);
std::shared_ptr<PacketConn> NewUDPConn(boost::asio::ip::udp::socket socket);

// Address conversions. ToEndpoint fails for anything but an IP address.
Address FromEndpoint(std::string network, const boost::asio::ip::tcp::endpoint& ep);
Address FromEndpoint(std::string network, const boost::asio::ip::udp::endpoint& ep);
Result<boost::asio::ip::address> ToIPAddress(const Address& addr);

}  // namespace tarvok::common::net
