// The "ss" outbound: streams and UDP flows to a Shadowsocks server with the
// client's method library, UDP optionally inside a stream (UDP over TCP).
//
// "none" and the stream methods carry no integrity: anyone on the path can
// alter the traffic undetected; the adapter warns once when it is built with
// one of them.
#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "transport/shadowsocks/method.h"

namespace tarvok::adapter::outbound {

struct ShadowSocksOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  boost::json::object PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
};
TARVOK_RECORD(ShadowSocksOption, (embed, BasicOption), (Name, "name"), (Server, "server"),
              (Port, "port"), (Password, "password"), (Cipher, "cipher"), (UDP, "udp,omitempty"),
              (Plugin, "plugin,omitempty"), (PluginOpts, "plugin-opts,omitempty"),
              (UDPOverTCP, "udp-over-tcp,omitempty"),
              (UDPOverTCPVersion, "udp-over-tcp-version,omitempty"),
              (ClientFingerprint, "client-fingerprint,omitempty"))

class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option,
              std::shared_ptr<const transport::shadowsocks::Method> method, std::string carrier);

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // "<addr> connect error: <cause>" for the TCP dial; a failed set-up closes
  // the connection dialled.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  // The carrier (simple-obfs; the other plug-ins are not in this build and
  // fail with "<plugin> plug-in not built") and the Shadowsocks stream to m's
  // destination, or to the UDP-over-TCP marker for a UDP record with UDP
  // over TCP on.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  // "no support" without UDP over TCP.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketOnStreamConn(
      Context ctx, std::shared_ptr<common::net::Conn> conn, std::shared_ptr<constant::Metadata> m);
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAllNet; }
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  constant::ProxyInfo ProxyInfo() const override;

 private:
  ShadowSocksOption option_;
  std::shared_ptr<const transport::shadowsocks::Method> method_;
  std::string carrier_;  // "tls", "http", "websocket", "shadow-tls", "restls", "kcptun" or ""
  std::string obfs_host_;
};

// Errors: "ss <addr> cipher: <cipher> initialize error: <cause>", "ss <addr>
// obfs mode error: <mode>", "ss <addr> unknown udp over tcp protocol version:
// <n>".
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace tarvok::adapter::outbound
