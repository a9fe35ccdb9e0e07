// The AnyTLS client: each proxied connection is one stream of a pooled
// session over a TLS connection that starts with the password's preamble.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "constant/outbound.h"
#include "transport/anytls/session/pool.h"
#include "transport/anytls/session/preamble.h"
#include "transport/vmess/tls.h"

namespace tarvok::transport::anytls {

namespace net = common::net;
using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;

struct ClientConfig {
  std::string Password;
  std::chrono::nanoseconds IdleSessionCheckInterval{};
  std::chrono::nanoseconds IdleSessionTimeout{};
  int MinIdleSession = 0;
  std::string Server;  // host:port
  std::shared_ptr<constant::Dialer> Dialer;
  vmess::TLSConfig TLS;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Cannot fail; the pool's clean-up runs on ex.
  static std::shared_ptr<Client> NewClient(boost::asio::any_io_executor ex, ClientConfig cfg);
  ~Client();

  // A stream to destination ("host:port") through the server; the
  // destination leaves with the stream's open frame.
  boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> CreateProxy(Context ctx,
                                                                         std::string destination);
  Status Close();

  // This client's current scheme, replaced by the server's updates.
  const std::shared_ptr<padding::Slot>& Padding() const { return slot_; }
  const ClientConfig& Config() const { return cfg_; }
  const std::shared_ptr<session::Client>& Pool() const { return pool_; }

 private:
  explicit Client(ClientConfig cfg);
  static boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialOut(
      std::weak_ptr<Client> self, Context ctx);

  ClientConfig cfg_;
  session::PasswordDigest digest_;
  std::shared_ptr<padding::Slot> slot_;
  std::shared_ptr<session::Client> pool_;
};

}  // namespace tarvok::transport::anytls
