// The mieru kind of named inbound. Unlike the other server kinds it drives
// the mieru server itself: the constructor builds and stores the server's
// configuration (port bindings from the base's ranges, the users, socket
// factories bound to the inbound's listen address), Listen starts the
// server and one accept task, Close stops the server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
#include "listener/inbound/base.h"

namespace tarvok::listener::inbound {

struct MieruOption : BaseOption {
  std::string Transport;                     // exactly "TCP" or "UDP"
  std::map<std::string, std::string> Users;  // name -> password
};
TARVOK_RECORD(MieruOption,
              (embed, BaseOption),
              (Transport, "transport"),
              (Users, "users json:users,secret"))

enum class MieruProtocol { kTCP, kUDP };

// One port or one range of ports the mieru server serves.
struct MieruPortBinding {
  uint16_t Port = 0;      // a single port; 0 when PortRange is set
  std::string PortRange;  // "low-high" for a wider range
  MieruProtocol Protocol = MieruProtocol::kTCP;
  friend bool operator==(const MieruPortBinding&, const MieruPortBinding&) = default;
};

struct MieruUser {
  std::string Name;
  std::string Password;
  friend bool operator==(const MieruUser&, const MieruUser&) = default;
};

// Opens the mieru server's sockets with the process-wide inbound listen
// settings, on the inbound's listen address: whatever host the server asks
// for, the socket binds the inbound's, so "listen: 127.0.0.1" never opens
// the port on every interface.
class MieruListenerFactory {
 public:
  explicit MieruListenerFactory(lib::netip::Addr host) : host_(host) {}
  // address: "host:port" or ":port"; only the port is used.
  Result<std::shared_ptr<common::net::Listener>> Listen(boost::asio::any_io_executor ex,
                                                        std::string_view network,
                                                        std::string_view address) const;
  Result<std::shared_ptr<common::net::PacketConn>> ListenPacket(boost::asio::any_io_executor ex,
                                                                std::string_view network,
                                                                std::string_view address) const;
  // The address a socket for the asked address binds: the inbound's host
  // with the asked port.
  Result<std::string> BindAddress(std::string_view address) const;

 private:
  lib::netip::Addr host_;
};

struct MieruServerConfig {
  std::vector<MieruPortBinding> PortBindings;
  std::vector<MieruUser> Users;
  std::shared_ptr<const MieruListenerFactory> StreamListenerFactory;
  std::shared_ptr<const MieruListenerFactory> PacketListenerFactory;
};

// Validates the option (transport, users) and turns the base's ranges into
// bindings. Errors: "failed to validate mieru option: %w" around
// "transport must be TCP or UDP", "users is empty", "username is empty" or
// "password is empty"; "port is not set".
Result<MieruServerConfig> BuildMieruServerConfig(const MieruOption& option, const Base& base);

// One request the mieru server accepted.
struct MieruRequest {
  uint8_t Command = 0;  // 1 connect, 3 UDP associate
  std::string FQDN;
  std::vector<uint8_t> IP;  // 4 or 16 bytes, or empty
  uint16_t Port = 0;
};

// The mieru server as the kind drives it.
class MieruServer {
 public:
  virtual ~MieruServer() = default;
  virtual Status Store(MieruServerConfig config) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  virtual bool IsRunning() const = 0;
  // The next authenticated request with its stream.
  virtual boost::asio::awaitable<Result<std::pair<std::shared_ptr<common::net::Conn>, MieruRequest>>>
  Accept() = 0;
};

// Built stopped, the server configured. Errors: Base::New's, "failed to
// build mieru server config: %w", "failed to store mieru server config: %w".
// Listen fails with "failed to start mieru server: %w".
Result<std::shared_ptr<constant::InboundListener>> NewMieru(MieruOption option);

// For tests: the kind over the given server (null: a build without one).
Result<std::shared_ptr<constant::InboundListener>> NewMieruWith(
    MieruOption option, std::shared_ptr<MieruServer> server,
    boost::asio::awaitable<void> (*handle)(std::shared_ptr<common::net::Conn>,
                                           std::shared_ptr<constant::Tunnel>, MieruRequest,
                                           adapter::inbound::Additions));

}  // namespace tarvok::listener::inbound
