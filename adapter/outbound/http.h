// The "http" outbound: streams through an HTTP proxy's CONNECT method,
// optionally inside TLS to the proxy. Streams only, no UDP.
//
// Basic proxy authentication sends the user name and password in clear
// unless "tls" is set; the protocol offers nothing better.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/option.h"
#include "adapter/outbound/stream_adapter.h"
#include "common/structure/record.h"
#include "component/tls/conn.h"

namespace tarvok::adapter::outbound {

struct HttpOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
};
TARVOK_RECORD(HttpOption, (embed, BasicOption), (Name, "name"), (Server, "server"), (Port, "port"),
              (UserName, "username,omitempty"), (Password, "password,omitempty"),
              (TLS, "tls,omitempty"), (SNI, "sni,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Fingerprint, "fingerprint,omitempty"), (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"), (Headers, "headers,omitempty"))

// Dials as StreamAdapter does; TLS failures are "<addr> connect error:
// <cause>" too.
class Http final : public StreamAdapter {
 public:
  Http(BaseOption base, HttpOption option,
       std::shared_ptr<const component::tls::TLSContext> tls_config);

  // TLS (when set), then the CONNECT request for m's RemoteAddress in one
  // write and the proxy's response head. The result reads any bytes that came
  // behind the head first. While ctx can end, ending it closes conn and the
  // call fails with ctx's error. conn is not closed on other failures.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kTCP; }
  constant::ProxyInfo ProxyInfo() const override;

 private:
  HttpOption option_;
  std::shared_ptr<const component::tls::TLSContext> tls_config_;
};

// No network work. Errors: a "headers" entry holding CR, LF or NUL; the TLS
// configuration's when "tls" is set.
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

}  // namespace tarvok::adapter::outbound
