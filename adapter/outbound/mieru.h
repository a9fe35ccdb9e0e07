// The "mieru" outbound: TCP destinations become mieru sessions, UDP flows
// UDP associations carried over one session. The mieru client is made and
// configured with the adapter and started with its first dial, with the
// engine's dialer (or the "dialer-proxy").
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "transport/mieru/mieru.h"

namespace tarvok::adapter::outbound {

struct MieruOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;  // "begin-end"
  std::string Transport;  // "TCP"
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
};
TARVOK_RECORD(MieruOption,
              (embed, BasicOption),
              (Name, "name,omitempty"),
              (Server, "server,omitempty"),
              (Port, "port,omitempty"),
              (PortRange, "port-range,omitempty"),
              (Transport, "transport,omitempty"),
              (UDP, "udp,omitempty"),
              (UserName, "username,omitempty"),
              (Password, "password,omitempty"),
              (Multiplexing, "multiplexing,omitempty"),
              (HandshakeMode, "handshake-mode,omitempty"))

// The first failing check in order: "name is empty", "server is empty",
// port and range checks, "transport must be TCP", "username is empty",
// "password is empty", "invalid multiplexing level: <text>", "invalid
// handshake mode: <text>".
Status ValidateMieruClientOption(const MieruOption& option);
// "%d-%d": two decimal integers with optional signs; text after the second
// is ignored. "invalid port-range format" otherwise.
Result<std::pair<int, int>> BeginAndEndPortFromPortRange(std::string_view range);
// "failed to validate mieru option: <cause>" on a bad record.
Result<transport::mieru::ClientConfig> BuildMieruClientConfig(const MieruOption& option);

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option, std::shared_ptr<transport::mieru::Client> client);

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Status Close() override;

  const MieruOption& Option() const { return option_; }
  std::shared_ptr<transport::mieru::Client> Client() const { return client_; }

 private:
  Status EnsureClientIsRunning();
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Open(
      uint8_t command, transport::socks5::Addr target, std::string printed);

  MieruOption option_;
  std::shared_ptr<transport::mieru::Client> client_;
  std::mutex mu_;
};

// "failed to build mieru client config: <cause>", "failed to store mieru
// client config: <cause>".
Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

}  // namespace tarvok::adapter::outbound
