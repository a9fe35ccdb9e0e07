// The TLS 1.3 client. A hello shape (a HelloID, or the plain shape when the
// identity is empty) decides the ClientHello; the built hello can be read
// and changed before it is sent.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "lib/tls/ech.h"
#include "lib/tls/engine.h"
#include "lib/tls/hello.h"

namespace tarvok::lib::tls {

namespace testing {
struct EngineAccess;
}

// "tls: server rejected ECH": the server answered the outer hello. The
// handshake was checked against the public name and then ended with
// ech_required; ECHRetryConfigs holds what the server offered instead.
const Error& ErrECHRejected();

// The default key-share maker: a fresh key from the system CSPRNG.
Result<KeyShareEntry> MakeKeyShare(uint16_t group, KeyShareKey* key);

class ClientEngine : public Engine {
 public:
  // Fails for an identity the library does not know, or a configuration
  // without server name and without insecure_skip_verify.
  static Result<std::unique_ptr<ClientEngine>> New(std::shared_ptr<const Config> cfg, HelloID id);

  // Builds the ClientHello (not sent yet); idempotent until Start. A
  // resumable session for the server name is taken from the cache here.
  Status BuildHandshakeState(TimePoint now);
  // The built hello: change msg and call Rebuild, or change raw directly
  // (for example its session ID). Null before BuildHandshakeState. With
  // ECH this is the inner hello; the outer one is made from it at Start.
  BuiltHello* Hello() { return hello_ ? &*hello_ : nullptr; }
  // The key-share private keys of the built hello.
  const std::vector<KeyShareKey>& KeyShareKeys() const;

  // Queues the hello as it stands (building it first if needed). PSK
  // binders are computed here, over the final bytes.
  Status Start(TimePoint now);
  bool Started() const { return started_; }

  const HelloShape& Shape() const { return shape_; }
  // QUIC: whether the hello offers early data (Config::early_data, a
  // resumed session that allows it); a retry takes the offer back. The
  // early write secret goes to the hooks at Start, and State() says after
  // EncryptedExtensions whether the server took the data; when it did not,
  // the QUIC stack sends it again after the handshake.
  bool EarlyDataOffered() const { return early_offered_; }
  // The resumed session's server transport parameters, which the early
  // data must obey; empty when no early data is offered.
  const Bytes& EarlyTransportParameters() const;
  // The ECHConfigList a server sent when it rejected our ECH offer.
  const Bytes& ECHRetryConfigs() const { return ech_retry_configs_; }
  // The outer hello that went on the wire (empty without ECH).
  const Bytes& ECHOuterRaw() const { return ech_outer_raw_; }

 protected:
  Status OnHandshake(const HandshakeMessage& m) override;

 private:
  ClientEngine(std::shared_ptr<const Config> cfg, HelloShape shape, bool plain);

  // The configuration's version bounds, with QUIC's floor of TLS 1.3.
  uint16_t MinVersion() const;
  bool Accepts(uint16_t version) const;

  enum class Step {
    kServerHello,
    kEncryptedExtensions,
    kCertificateRequestOrCertificate,
    kCertificate,
    kCertificateVerify,
    kFinished,
    kCertificate12,
    kServerKeyExchange12,
    kServerHelloDone12,
    kChangeCipherSpec12,
    kFinished12,
    kDone,
  };

  Status HandleServerHello(const HandshakeMessage& m);
  Status HandleHelloRetryRequest(const ServerHello& sh, const HandshakeMessage& m);
  Status HandleEncryptedExtensions(const HandshakeMessage& m);
  Status HandleCertificateRequest(const HandshakeMessage& m);
  Status HandleCertificate(const HandshakeMessage& m, ByteView body);
  Status HandleCertificateVerify(const HandshakeMessage& m);
  Status HandleFinished(const HandshakeMessage& m);
  Status HandleNewSessionTicket(const HandshakeMessage& m);
  Status SendClientAuth();
  Status FillBinders(bool after_retry);
  Status CheckServerHelloCommon(const ServerHello& sh, bool hrr);
  // Which hello the server answered: the inner one (confirmed in its
  // random) or the outer one, which then becomes the hello of record.
  void DecideECH(const ServerHello& sh, const HandshakeMessage& m);
  // TLS 1.2 (client12.cpp).
  bool Offers12() const;
  void Add12(ByteView msg);
  Bytes Hash12() const;
  Status HandleServerHello12(const ServerHello& sh, const HandshakeMessage& m);
  Status OnHandshake12(const HandshakeMessage& m);
  Status HandleCertificate12(const HandshakeMessage& m);
  Status HandleServerKeyExchange12(const HandshakeMessage& m);
  Status SendClientFlight12();
  Status HandleFinished12(const HandshakeMessage& m);
  Status OnChangeCipherSpec(ByteView body) override;

  HelloShape shape_;
  bool plain_ = false;  // shape_ is the configuration's own, not a browser's
  std::optional<BuiltHello> hello_;
  std::optional<ClientSession> session_;  // the resumption offer
  std::string cache_key_;
  bool started_ = false;
  bool early_offered_ = false;
  bool sent_ccs_ = false;
  bool hrr_seen_ = false;
  Bytes first_hello_raw_;  // the hello before a retry
  Bytes hrr_raw_;
  uint16_t hrr_group_ = 0;
  Step step_ = Step::kServerHello;
  const SuiteInfo* suite_ = nullptr;
  std::optional<Transcript> transcript_;
  std::optional<KeySchedule> schedule_;
  SecretBytes client_hs_secret_;
  SecretBytes server_hs_secret_;
  SecretBytes resumption_secret_;
  bool psk_mode_ = false;
  std::optional<CertificateRequestMsg> cert_request_;
  bool server_alps_ = false;
  std::vector<Bytes> peer_chain_;
  std::optional<ECHOffer> ech_;
  std::optional<BuiltHello> ech_outer_;
  Bytes ech_outer_raw_;
  bool ech_rejected_ = false;
  Bytes ech_retry_configs_;

  // Test-only (testing::EngineAccess): sees the retried hello before it is
  // sent and may replace it, so a recorded handshake can be replayed.
  std::function<void(BuiltHello*)> retry_hello_hook_;

  bool tls12_mode_ = false;
  bool extended_master_ = false;
  bool expect_status_ = false;
  bool expect_ticket12_ = false;
  bool cert_request12_ = false;
  std::vector<uint16_t> requested_schemes12_;
  Random server_random_{};
  Bytes transcript12_;  // whole messages: 1.2 signs and hashes them by suite
  Bytes client_kx_;
  SecretBytes pre_master_;
  SecretBytes master12_;
  std::unique_ptr<RecordProtection> pending_read12_;

  friend struct testing::EngineAccess;
};

}  // namespace tarvok::lib::tls
