// The mieru inbound's serving side: a server that listens on the
// configured TCP ports, authenticates mieru underlays and yields each
// proxied request with its stream; and the handler that answers a request
// and hands its traffic to the dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapter/inbound/inbound.h"
#include "common/net/conn.h"
#include "common/net/tcp.h"
#include "constant/dispatch.h"
#include "constant/metadata.h"
#include "transport/mieru/mieru.h"

namespace tarvok::listener::mieru {

using lib::runtime::Result;
using lib::runtime::Status;

struct Request {
  uint8_t Command = 0;  // 1 connect, 3 UDP associate
  std::string FQDN;
  std::vector<uint8_t> IP;  // 4 or 16 bytes, or empty
  uint16_t Port = 0;
};

struct PortBinding {
  uint16_t Port = 0;      // 0 when Range is set
  std::string Range;      // "low-high"
  bool UDP = false;
};

using ListenFunc = std::function<Result<std::shared_ptr<common::net::Listener>>(
    boost::asio::any_io_executor, std::string_view network, std::string_view address)>;

using ListenPacketFunc = std::function<Result<std::shared_ptr<common::net::PacketConn>>(
    boost::asio::any_io_executor, std::string_view network, std::string_view address)>;

struct ServerConfig {
  std::vector<PortBinding> Bindings;
  std::vector<transport::mieru::ServerUser> Users;
  ListenFunc Listen;              // TCP bindings
  ListenPacketFunc ListenPacket;  // UDP bindings
};

class Server {
 public:
  Status Store(ServerConfig config);
  // Opens every port of every binding, a TCP listener or a UDP socket as
  // the binding asks; a failure closes what opened. Errors: "invalid port
  // range: <text>", "mieru: no listener factory", the listen error.
  Status Start();
  Status Stop();
  bool IsRunning() const;
  // The next request; fails once the server stopped.
  boost::asio::awaitable<Result<std::pair<std::shared_ptr<common::net::Conn>, Request>>> Accept();

 private:
  mutable std::mutex mu_;
  ServerConfig config_;
  bool running_ = false;
  std::shared_ptr<transport::mieru::Server> proto_;
  std::vector<std::shared_ptr<common::net::Listener>> listeners_;
  std::vector<std::shared_ptr<common::net::PacketConn>> sockets_;
};

// Network UDP for command 3, TCP for every other; the FQDN as host, else
// the IP; inbound type Mieru.
std::shared_ptr<constant::Metadata> RequestToMetadata(const Request& request);

// Answers the request with the success reply, then hands a TCP request's
// stream to the dispatcher, or reads the datagrams of a UDP request until
// the stream ends, breaks or carries a malformed one.
boost::asio::awaitable<void> Handle(std::shared_ptr<common::net::Conn> conn,
                                    std::shared_ptr<constant::Tunnel> tunnel, Request request,
                                    adapter::inbound::Additions additions);

}  // namespace tarvok::listener::mieru
