// The client forms of UDP over a stream: a packet connection laid over a
// stream that is already open to the server's marker destination.
//
//   auto pc = uot::NewConn(stream);                          // version 1
//   auto pc = uot::NewLazyConn(stream, request);              // version 2
//   co_await pc->WriteTo(payload, Address::IP("udp", "192.0.2.1", 53));
//
// Every WriteTo sends one packet in one stream write; the version 2 request
// goes in that same write in front of the first packet. ReadFrom reads one
// packet. Close, deadlines and the addresses are the stream's.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "transport/uot/uot.h"

namespace tarvok::transport::uot {

// Version 1: writes nothing before the first packet; every packet names its
// address.
std::shared_ptr<common::net::PacketConn> NewConn(std::shared_ptr<common::net::Conn> stream);

// Version 2: the request is sent in front of the first packet. In connect
// mode packets carry no address: writes go to the request's destination
// whatever address they name, and reads report it as their source. Fails
// with "address is invalid" without a destination.
lib::runtime::Result<std::shared_ptr<common::net::PacketConn>> NewLazyConn(
    std::shared_ptr<common::net::Conn> stream, Request request);

// The server forms. ReadRequest reads the version 2 request from the front
// of the stream, byte-exactly, so nothing behind it is consumed ("UoT
// request: bad connect flag", an address error, or the read's failure).
// NewServerConn serves the flow the request describes: in connect mode
// reads report the request's destination and writes carry no address; else
// every packet carries its address, as in version 1 (whose server form is
// NewConn).
boost::asio::awaitable<lib::runtime::Result<Request>> ReadRequest(
    std::shared_ptr<common::net::Conn> stream);
std::shared_ptr<common::net::PacketConn> NewServerConn(std::shared_ptr<common::net::Conn> stream,
                                                       Request request);

// The address of a SOCKS address for packet use: an IP endpoint or a domain
// with its port (network "udp"); none for an empty or malformed one.
common::net::Address ToUDPAddress(const socks5::Addr& addr);

}  // namespace tarvok::transport::uot
