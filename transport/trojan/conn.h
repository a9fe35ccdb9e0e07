// The Trojan codec over a stream: the client's request, the server's
// reading of it, and UDP datagrams as frames on the stream.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "transport/trojan/trojan.h"

namespace tarvok::transport::trojan {

// Writes the request in one write; the write's error as it comes.
boost::asio::awaitable<Status> WriteHeader(std::shared_ptr<common::net::Conn> conn,
                                           uint8_t command, socks5::Addr target,
                                           std::string key);

// conn with the request sent in front of its first write, so that the
// request leaves with the first bytes of the stream (and the TLS client's
// Finished before them) in one write. An EarlyConn until then: the tunnel
// writes first even when it has nothing of the client's yet. Reads pass
// through (Trojan has no response); one writer at a time.
std::shared_ptr<common::net::Conn> NewRequestConn(std::shared_ptr<common::net::Conn> conn,
                                                  uint8_t command, const socks5::Addr& target,
                                                  std::string_view key);

// The request read off conn by RequestCodec under the pump. Read errors
// come as the pump gives them: EOF for a connection that ends first,
// unexpected EOF for one that ends inside the request.
boost::asio::awaitable<Result<OwnedRequest>> ReadRequest(std::shared_ptr<common::net::Conn> conn,
                                                         bool with_key,
                                                         RequestCodec::KeyCheck known = nullptr);

// An address of the wire as an engine address of network: IP, or a domain
// with its port. Empty for an empty or malformed address.
common::net::Address ToAddress(const socks5::Addr& addr, std::string network);

// UDP over one Trojan stream (after the request). Each datagram is one
// frame, both ways: WriteTo refuses a payload over 8192 bytes ("packet too
// large") rather than splitting it, and ReadFrom hands out one whole
// datagram per call (cut to the buffer, the rest of it discarded, as a UDP
// socket does). ReadFrom reports the frame's address: towards a server the
// datagram's destination, towards a client its source. A server accepts
// frames addressed by domain name (clients send them); a client refuses
// them ("parse addr error"), which servers never send. Read errors: "read
// addr error", "packet invalid", "read length error", "read packet error",
// each wrapping the read's own error (so an ended stream stays EOF).
// Concurrent writers are serialised; one reader at a time.
std::shared_ptr<common::net::PacketConn> NewPacketConn(std::shared_ptr<common::net::Conn> conn,
                                                       bool accept_domains);

}  // namespace tarvok::transport::trojan
