// The session layer on top of one multiplexed stream: what a client stream
// (TCP or a UDP flow) and a server stream look like to their users. The
// request goes out when the client opens the stream; the server's status
// reply precedes its first bytes, or carries the reason of a failure.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/mux/session/protocol.h"

namespace tarvok::transport::mux {

using common::net::Address;
using common::net::Conn;
using common::net::PacketConn;
using lib::runtime::Result;
using lib::runtime::Status;

// An endpoint's SOCKS form; IPv4-mapped addresses go as IPv4. Fails for an
// address with neither host nor IP ("destination has neither host nor IP")
// and for a domain longer than 255 bytes.
Result<lib::mux::session::SocksAddr> ToSocksAddr(const Address& a);
Address FromSocksAddr(const lib::mux::session::SocksAddr& a, std::string network);

// Reads one stream request.
boost::asio::awaitable<Result<lib::mux::session::StreamRequest>> ReadStreamRequest(Conn& c);
// Reads the server's status; a failure status becomes "remote error: <text>".
boost::asio::awaitable<Status> ReadStreamResponse(Conn& c);

// Client side: the request is written on stream before these return.
boost::asio::awaitable<Result<std::shared_ptr<Conn>>> NewClientConn(
    std::shared_ptr<Conn> stream, lib::mux::session::SocksAddr destination);
boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> NewClientPacketConn(
    std::shared_ptr<Conn> stream, lib::mux::session::SocksAddr destination);

// Server side, after the request was read.
std::shared_ptr<Conn> NewServerConn(std::shared_ptr<Conn> stream);
std::shared_ptr<PacketConn> NewServerPacketConn(std::shared_ptr<Conn> stream,
                                                lib::mux::session::StreamRequest request);
// Writes the success status or the failure reason as the server's first
// words on a stream that has no server wrapper (the rate exchange).
boost::asio::awaitable<Status> WriteStreamResponse(Conn& c,
                                                   lib::mux::session::StreamResponse r);

}  // namespace tarvok::transport::mux

namespace tarvok::transport::mux {
// The server's answer to a rate exchange.
boost::asio::awaitable<Result<lib::mux::session::BrutalResponse>> ReadBrutalResponse(Conn& c);
boost::asio::awaitable<Result<uint64_t>> ReadBrutalRequest(Conn& c);
}  // namespace tarvok::transport::mux
