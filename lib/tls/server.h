// The TLS 1.3 server: certificates from the configuration (or picked by
// the hook that sees the raw ClientHello first), ALPN by the server's
// preference, the client-authentication modes, HelloRetryRequest for a
// group the client supports without a share, and tickets (unless
// switched off) for PSK resumption with (EC)DHE, and ECH: offers sealed to
// one of its keys are opened and the inner hello is answered.
#pragma once

#include <memory>
#include <optional>

#include "lib/crypto/kex.h"
#include "lib/tls/engine.h"

namespace tarvok::lib::tls {

namespace testing {
struct EngineAccess;
}

class ServerEngine : public Engine {
 public:
  // Fails for a configuration without a certificate and without a hook
  // that picks one.
  static Result<std::unique_ptr<ServerEngine>> New(std::shared_ptr<const Config> cfg);

  // The raw first ClientHello (for logs and tests); empty before it came.
  const Bytes& ClientHelloRaw() const { return first_hello_raw_; }

 protected:
  Status OnHandshake(const HandshakeMessage& m) override;

 private:
  explicit ServerEngine(std::shared_ptr<const Config> cfg);

  enum class Step { kClientHello, kRetriedHello, kCertificate, kCertificateVerify, kFinished, kDone };

  // Opens an ECH offer when we hold keys, then goes on with the hello the
  // client meant.
  Status HandleClientHello(const HandshakeMessage& m);
  Status ProcessClientHello(const HandshakeMessage& m);
  Status HandleClientCertificate(const HandshakeMessage& m);
  Status HandleClientCertificateVerify(const HandshakeMessage& m);
  Status HandleClientFinished(const HandshakeMessage& m);
  Status SendRetry(const ClientHello& ch, const HandshakeMessage& m, uint16_t group);
  // Our share and the shared secret for the client's share.
  Result<crypto::KeyShareReply> RespondKeyShare(const KeyShareEntry& client_share) const;
  // The PSK of an offered ticket, when it is ours, fits and its binder is
  // right; nothing to go on without resumption; an error to abort.
  Result<std::optional<crypto::SecretBytes>> AcceptTicket(const ClientHello& ch, ByteView raw);
  Status SendTickets();

  Step step_ = Step::kClientHello;
  const SuiteInfo* suite_ = nullptr;
  const Certificate* cert_ = nullptr;
  Bytes first_hello_raw_;
  Bytes retry_raw_;
  uint16_t retry_group_ = 0;
  Bytes session_id_;
  std::optional<Transcript> transcript_;
  std::optional<KeySchedule> schedule_;
  SecretBytes client_hs_secret_;
  SecretBytes client_ap_secret_;
  SecretBytes server_ap_secret_;
  bool psk_mode_ = false;
  bool cert_requested_ = false;
  std::vector<uint16_t> requested_schemes_;
  std::vector<Bytes> client_chain_;
  bool ech_offered_ = false;
  // What the accepted ticket was issued for.
  uint16_t ticket_suite_ = 0;
  std::string ticket_alpn_;
  bool ticket_early_data_ = false;

  // Test-only (testing::EngineAccess), so a recorded handshake can be
  // replayed: our key for its group instead of a fresh one, and a cookie
  // the retry carries and the retried hello must echo.
  std::optional<KeyShareKey> fixed_key_share_;
  Bytes retry_cookie_;

  friend struct testing::EngineAccess;
};

}  // namespace tarvok::lib::tls
