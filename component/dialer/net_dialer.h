// The socket layer under the outbound dialer: the system stream dialer and
// the packet listen configuration, with the settings the dialer gives them
// and the control steps it adds to every socket they make.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/rawconn.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::component::dialer {

using common::net::Conn;
using common::net::PacketConn;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;
using ConnPtr = std::shared_ptr<Conn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;
using Nanos = std::chrono::nanoseconds;

// A socket control step: runs on a new socket before it binds or connects,
// with the concrete network ("tcp4", "udp6", ...), the remote address text
// for a connecting socket or the local one for a listening socket, and the
// socket. Its error aborts the socket.
using ControlFn = std::function<Status(const Context& ctx, std::string_view network,
                                       std::string_view address, common::net::RawConn& raw)>;

// Chains step after existing (which may be empty): existing runs first and
// its error stops the chain.
ControlFn ChainControl(ControlFn existing, ControlFn step);

// Dials a stream to an address text ("1.2.3.4:80", "[::1]:80").
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual boost::asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                                              std::string address) = 0;
};

// The system stream dialer: "tcp", "tcp4", "tcp6" give TCP connections,
// "udp", "udp4", "udp6" connected UDP sockets seen as streams (one datagram
// per write and per read). The host must be an IP literal. The connection
// lives on the executor of the coroutine that dials.
class SystemDialer final : public NetDialer {
 public:
  // Bounds the connect; 0 leaves only the context's deadline.
  Nanos timeout{0};
  // The local address to bind (IP and port); the empty address for any.
  common::net::Address local_addr;
  // Keep-alive of TCP sockets: negative off, 0 the default period, else
  // the period (component/keepalive).
  Nanos keep_alive{0};
  ControlFn control;
  // Ask for multipath TCP; plain TCP when the kernel refuses it.
  bool multipath = false;

  boost::asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                                      std::string address) override;

  // Connects with TCP Fast Open on ex, carrying first (which must stay valid
  // until this completes) in the opening handshake where the kernel can,
  // else right after the connect. Succeeds once all of first is sent.
  boost::asio::awaitable<Result<ConnPtr>> DialFastOpen(boost::asio::any_io_executor ex,
                                                       Context ctx, std::string network,
                                                       std::string address,
                                                       std::span<const std::byte> first) const;
};

// Makes packet sockets with control steps.
class ListenConfig {
 public:
  ControlFn control;
  // For stream listeners made from this configuration (component/keepalive).
  Nanos keep_alive{0};

  // Binds a UDP socket ("udp", "udp4", "udp6") to address: "host:port"
  // with an IP literal or empty host (the wildcard; "udp" listens on both
  // families), or "" for any address and port. The connection lives on the
  // executor of the calling coroutine.
  boost::asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                             std::string address) const;
};

}  // namespace tarvok::component::dialer
