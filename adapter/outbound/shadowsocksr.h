// The "ssr" outbound: the obfuscation plug-in outermost, then the
// Shadowsocks stream cipher (or none), then the protocol plug-in; the
// destination goes first as a SOCKS address. UDP takes the cipher and the
// protocol layer over a UDP socket.
//
// "none"/"dummy" leave the traffic readable on the path: the adapter warns
// once when built with it.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace tarvok::adapter::outbound {

struct ShadowSocksROption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
};
TARVOK_RECORD(ShadowSocksROption, (embed, BasicOption), (Name, "name"), (Server, "server"),
              (Port, "port"), (Password, "password"), (Cipher, "cipher"), (Obfs, "obfs"),
              (ObfsParam, "obfs-param,omitempty"), (Protocol, "protocol"),
              (ProtocolParam, "protocol-param,omitempty"), (UDP, "udp,omitempty"))

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option,
               std::shared_ptr<const transport::shadowsocks::core::Cipher> cipher,
               std::shared_ptr<const transport::ssr::obfs::Obfs> obfs,
               std::shared_ptr<const transport::ssr::protocol::Protocol> protocol);

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // Replies whose source is not an IP address fail with "parse addr error".
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAllNet; }
  constant::ProxyInfo ProxyInfo() const override;

 private:
  ShadowSocksROption option_;
  std::shared_ptr<const transport::shadowsocks::core::Cipher> cipher_;
  std::shared_ptr<const transport::ssr::obfs::Obfs> obfs_;
  std::shared_ptr<const transport::ssr::protocol::Protocol> protocol_;
};

// Errors: "ssr <addr> cipher: <cipher> initialize error: <cause>", "<cipher>
// is not none or a supported stream cipher in ssr", "ssr <addr> initialize
// obfs error: <cause>", "ssr <addr> initialize protocol error: <cause>".
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

}  // namespace tarvok::adapter::outbound
