// What the Hysteria transports need from the engine around them: the
// packet dialer that opens every socket (so interface binding, routing
// marks and dialling through another proxy apply), and the host:port split
// of their wire addresses.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/quic/connection.h"

namespace tarvok::transport::hysteria::utils {

using common::net::Address;
using common::net::PacketConn;
using lib::runtime::Result;

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // One local UDP socket (or a packet connection through another proxy)
  // for talking to remote.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacket(Address remote) = 0;
  // The server's address from its host:port text.
  virtual boost::asio::awaitable<Result<Address>> RemoteAddr(std::string host_port) = 0;
  // The QUIC configuration for one dial, after RemoteAddr: a dialer that
  // looks up ECH settings returns its own copy with them (never changing
  // base, which concurrent dials share).
  virtual boost::asio::awaitable<Result<std::shared_ptr<const lib::quic::Config>>> PrepareConfig(
      std::shared_ptr<const lib::quic::Config> base) {
    co_return base;
  }
};

// "host:port" (IPv6 hosts bracketed) into the host and a 16-bit port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text);
// The reverse: the host bracketed when it holds ':'.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace tarvok::transport::hysteria::utils
