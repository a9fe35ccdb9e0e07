// The "anytls" outbound: TCP destinations become streams of pooled AnyTLS
// sessions (transport/anytls), each session one TLS connection to the
// server; a UDP flow is one more stream to the UDP-over-TCP version 2
// marker, its packets each naming their own address.
//
// The password's digest is unsalted and the same on every connection:
// whoever can read the TLS stream can replay it, which with
// "skip-cert-verify" is anyone on the path (the client warns then).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "transport/anytls/client.h"

namespace tarvok::adapter::outbound {

struct AnyTLSOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;  // empty: Server
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  // Seconds; 5 or less (unset included) means 30.
  int IdleSessionCheckInterval = 0;
  int IdleSessionTimeout = 0;
  int MinIdleSession = 0;
};
TARVOK_RECORD(AnyTLSOption,
              (embed, BasicOption),
              (Name, "name"),
              (Server, "server"),
              (Port, "port"),
              (Password, "password"),
              (ALPN, "alpn,omitempty"),
              (SNI, "sni,omitempty"),
              (ECHOpts, "ech-opts,omitempty"),
              (ClientFingerprint, "client-fingerprint,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Fingerprint, "fingerprint,omitempty"),
              (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"),
              (UDP, "udp,omitempty"),
              (IdleSessionCheckInterval, "idle-session-check-interval,omitempty"),
              (IdleSessionTimeout, "idle-session-timeout,omitempty"),
              (MinIdleSession, "min-idle-session,omitempty"))

class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option, std::shared_ptr<transport::anytls::Client> client);

  // Errors as the client gives them: "failed to create session: <cause>"
  // (TCP, TLS, preamble), "failed to create stream: <cause>".
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // "can't resolve ip: <cause>" first; then as a stream dial.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes every session of the pool.
  Status Close() override;

  const AnyTLSOption& Option() const { return option_; }
  const std::shared_ptr<transport::anytls::Client>& Client() const { return client_; }

 private:
  AnyTLSOption option_;
  std::shared_ptr<transport::anytls::Client> client_;
};

// No network work. Fails only with the error of "ech-opts".
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace tarvok::adapter::outbound
