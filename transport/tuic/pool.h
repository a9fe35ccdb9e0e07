// The TUIC client pool of one outbound: clients of one protocol version in
// a TCP and a UDP list, newest first. A request goes to the least-loaded
// client made for its dialer (the newest among equals); one that answers
// "tuic: too many open streams" makes the pool try once more on a new
// client. Clients idle for more than 30 minutes with nothing counted are
// closed and dropped at the next request on their list.
//
// Per dialer the pool caches one reusable QUIC transport over a system UDP
// socket, so the clients of a dialer share one local socket; a socket that
// is not a system one (through a dialer proxy) serves a single connection
// and closes with it. Every connection handed out keeps the pool alive; the
// pool's release closes the cached transports.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "transport/tuic/client.h"

namespace tarvok::transport::tuic {

struct DialResult {
  std::shared_ptr<net::PacketConn> pc;  // a socket towards the server
  net::Address server;
  bool system_socket = false;  // a plain UDP socket of the system: cacheable
};
using DialFunc = std::function<boost::asio::awaitable<Result<DialResult>>()>;
// Adjusts a copy of the QUIC settings for one new connection (the ECH
// configuration of that dial); none: the settings as they are.
using PrepareFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<const lib::quic::Config>>>(
    std::shared_ptr<const lib::quic::Config>)>;

class PoolClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kIdle{30};

  virtual ~PoolClient() = default;
  // dialer_key: equal for equal dialer settings.
  virtual boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialContext(Address dst, std::string dialer_key,
                                                                                 DialFunc dial,
                                                                                 PrepareFunc prepare) = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> ListenPacket(std::string dialer_key,
                                                                                        DialFunc dial,
                                                                                        PrepareFunc prepare) = 0;
  // Tests: the time source, and what the pool holds.
  virtual void SetClock(Clock now) = 0;
  virtual size_t Clients(bool udp) const = 0;
  virtual size_t CachedTransports() const = 0;
};

std::shared_ptr<PoolClient> NewPoolClient(ClientOption option);

}  // namespace tarvok::transport::tuic
