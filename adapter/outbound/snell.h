// The "snell" outbound: streams to a Snell server, optionally behind the
// simple-obfs carrier; version 2 keeps finished connections for reuse and
// version 3 also carries UDP inside a stream.
#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/shadowsocks.h"
#include "common/structure/record.h"
#include "transport/snell/snell.h"

namespace tarvok::adapter::outbound {

struct SnellOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  boost::json::object ObfsOpts;
};
TARVOK_RECORD(SnellOption, (embed, BasicOption), (Name, "name"), (Server, "server"),
              (Port, "port"), (Psk, "psk"), (UDP, "udp,omitempty"),
              (Version, "version,omitempty"), (ObfsOpts, "obfs-opts,omitempty"))

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option, SimpleObfsOption obfs, int version);

  // Version 2: a pooled connection (taking and dialling do not follow ctx);
  // the others dial anew.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  // The layers and the request (the UDP one for a UDP record).
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAllNet; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Version 2: how many connections went back to the pool so far.
  size_t ReturnedForTest() const { return pool_ ? pool_->Returned() : 0; }

 private:
  boost::asio::awaitable<Result<std::shared_ptr<transport::snell::Snell>>> DialPooled(Context ctx);
  std::shared_ptr<transport::snell::Snell> Layers(std::shared_ptr<common::net::Conn> conn) const;
  boost::asio::awaitable<Status> WriteRequest(Context ctx, std::shared_ptr<common::net::Conn> conn,
                                              std::shared_ptr<constant::Metadata> m) const;

  SnellOption option_;
  SimpleObfsOption obfs_;
  int version_;
  std::shared_ptr<transport::snell::Pool> pool_;
};

// Errors: "snell <addr> initialize obfs error: <cause>", "snell <addr> obfs
// mode error: <mode>", "snell version error: <n>", "snell version <n> not
// support UDP".
Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace tarvok::adapter::outbound
