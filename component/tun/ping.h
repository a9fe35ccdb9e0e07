// The ping facility: echo requests relayed to their destination through an
// ICMP datagram socket ("ping socket"), or a raw ICMP socket where the
// system does not grant ping sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::tun {

using lib::runtime::Result;
using lib::runtime::Status;

struct EchoReply {
  uint16_t id = 0;  // the id the request was sent with (as given to Send)
  uint16_t seq = 0;
  std::vector<uint8_t> data;
};

class PingConn {
 public:
  virtual ~PingConn() = default;
  virtual const lib::netip::Addr& Destination() const = 0;
  // Sends one echo request; never waits.
  virtual Status Send(uint16_t id, uint16_t seq, std::span<const uint8_t> data) = 0;
  // The next echo reply from the destination. Fails once closed.
  virtual boost::asio::awaitable<Result<EchoReply>> Receive() = 0;
  // Idempotent; fails a pending Receive.
  virtual void Close() = 0;
};

// Runs on the socket before its first use (interface binding, routing mark).
using SocketControl = std::function<Status(int fd)>;

// A ping connection to destination, living on ex.
Result<std::shared_ptr<PingConn>> NewPingConn(boost::asio::any_io_executor ex,
                                              const lib::netip::Addr& destination,
                                              const SocketControl& control);

}  // namespace tarvok::component::tun
