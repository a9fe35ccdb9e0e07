// The "socks5" outbound: streams through a SOCKS5 server's CONNECT, UDP
// through its UDP ASSOCIATE, optionally inside TLS to the server.
//
// The RFC 1929 user name and password travel in clear unless "tls" is set;
// the protocol offers nothing better.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/option.h"
#include "adapter/outbound/stream_adapter.h"
#include "common/structure/record.h"
#include "component/tls/conn.h"
#include "transport/socks5/socks5.h"

namespace tarvok::adapter::outbound {

struct Socks5Option : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};
TARVOK_RECORD(Socks5Option, (embed, BasicOption), (Name, "name"), (Server, "server"),
              (Port, "port"), (UserName, "username,omitempty"), (Password, "password,omitempty"),
              (TLS, "tls,omitempty"), (UDP, "udp,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Fingerprint, "fingerprint,omitempty"), (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"))

// Dials as StreamAdapter does; TLS failures are "<addr> connect error:
// <cause>" too.
class Socks5 final : public StreamAdapter {
 public:
  Socks5(BaseOption base, Socks5Option option,
         std::shared_ptr<const component::tls::TLSContext> tls_config);

  // TLS (when set) and a CONNECT for m's destination (its host name when it
  // has one). While ctx can end, ending it closes conn and the call fails
  // with ctx's error.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;
  // A UDP association: a guarding TCP (or TLS) connection that carried the
  // UDP ASSOCIATE, and a UDP socket towards the relay the server named (the
  // server's own address when it named an unspecified one). Datagrams from
  // any other sender are dropped. The association ends when the packet
  // connection is closed or the guarding connection ends. Errors: "can't
  // resolve ip: <cause>", "<addr> connect error: <cause>", "client hanshake
  // error: <cause>", "invalid UDP bind address", and those of resolving the
  // server and opening the socket.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kTCP; }
  constant::ProxyInfo ProxyInfo() const override;

 private:
  std::optional<transport::socks5::Credentials> User() const;

  Socks5Option option_;
  std::shared_ptr<const component::tls::TLSContext> tls_config_;
};

// No network work; only the TLS configuration can fail.
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace tarvok::adapter::outbound
