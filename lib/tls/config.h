// The configuration record of the TLS engine, shared (as a const object)
// by every connection made from it, and the interfaces through which the
// code around the engine verifies certificates and keeps sessions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/crypto/secret.h"
#include "lib/crypto/sign.h"
#include "lib/tls/hello.h"
#include "lib/tls/messages.h"

namespace tarvok::lib::tls {

using TimePoint = std::chrono::system_clock::time_point;

// A certificate chain (DER, leaf first) with the leaf's private key.
struct Certificate {
  std::vector<Bytes> chain;
  std::shared_ptr<const crypto::PrivateKey> key;
  // Limits the schemes used with the key; empty: every scheme that fits.
  std::vector<uint16_t> supported_signature_algorithms;
  Bytes ocsp_staple;
  std::vector<Bytes> signed_certificate_timestamps;
};

// Checks a peer's chain (DER, leaf first): trust anchors, validity at now
// and, when server_name is not empty, the host name. Supplied by the code
// that owns the trust store; the engine never decides trust itself.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  virtual Status Verify(const std::vector<Bytes>& chain, std::string_view server_name,
                        TimePoint now) const = 0;
};

enum class ClientAuth : uint8_t {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// Whether a client would follow a server's request to renegotiate.
enum class Renegotiation : uint8_t { kNever, kOnceAsClient, kFreelyAsClient };

// What a client keeps to resume with a ticket.
struct ClientSession {
  uint16_t suite = 0;
  crypto::SecretBytes psk;
  Bytes ticket;
  uint32_t lifetime_s = 0;
  uint32_t age_add = 0;
  TimePoint received;
  uint32_t max_early_data = 0;
  std::string alpn;
  std::vector<Bytes> peer_certificates;
  // QUIC: the server's transport parameters, which 0-RTT data must obey
  // (RFC 9000 7.4.1).
  Bytes quic_transport_parameters;
};

class ClientSessionCache {
 public:
  virtual ~ClientSessionCache() = default;
  // Takes the session out: a ticket is used once.
  virtual std::optional<ClientSession> Get(const std::string& key) = 0;
  virtual void Put(const std::string& key, ClientSession session) = 0;
};

// A bounded cache safe for concurrent use; oldest entries go first.
std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity = 64);

// What the server's hook sees of a hello before anything is answered.
struct ClientHelloInfo {
  ByteView raw;  // the whole ClientHello message with its header
  const ClientHello* hello = nullptr;
  std::string server_name;
  std::vector<std::string> alpn;
  std::vector<uint16_t> signature_algorithms;
};

// A server's ECH key: one ECHConfig (whole, with version and length) and
// the HPKE private key that opens hellos sealed to it.
struct EncryptedClientHelloKey {
  Bytes config;
  crypto::SecretBytes private_key;
  // Offered to clients whose offer we cannot open, so they can try again.
  bool send_as_retry = false;
};

struct Config {
  // Random source (hello and server randoms, session IDs, GREASE, ticket
  // ages, ECH); null: the system CSPRNG. Key shares always come from the
  // system CSPRNG: a test that needs fixed ones replaces the built hello's.
  RandFunc rand;
  // The clock certificates and tickets are judged by; null: system clock.
  std::function<TimePoint()> time;
  // Client: offered when the server asks. Server: the first one is served
  // unless get_certificate picks another.
  std::vector<Certificate> certificates;
  // Runs after the verifier (or instead of it with insecure_skip_verify);
  // an error ends the handshake with bad_certificate.
  std::function<Status(const std::vector<Bytes>& raw)> verify_peer_certificate;
  // Client: the server's chain is checked here (required unless
  // insecure_skip_verify).
  std::shared_ptr<const CertificateVerifier> root_verifier;
  std::vector<std::string> next_protos;
  std::string server_name;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  // Server: checks client chains for the verifying client-auth modes.
  std::shared_ptr<const CertificateVerifier> client_verifier;
  bool insecure_skip_verify = false;
  // The plain hello's TLS 1.2 suites, most preferred first; empty: the
  // defaults. A browser shape brings its own.
  std::vector<uint16_t> cipher_suites;
  // Client: bounds on the versions offered (a shape's supported_versions
  // list is cut to them) and accepted; 0 leaves that end to the shape, or
  // to TLS 1.2 and 1.3 for the plain hello. QUIC never offers below 1.3.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  // The plain hello's groups, most preferred first (the first one gets the
  // key share); a browser shape brings its own. Server: the groups taken.
  std::vector<uint16_t> curve_preferences;
  // Client: drops a shape's session_ticket extension, offers no
  // resumption and keeps no ticket. Server: issues none.
  bool session_tickets_disabled = false;
  // Kept so that copies carry it: the client never renegotiates, whatever
  // it says (a server's HelloRequest gets the no_renegotiation warning).
  Renegotiation renegotiation = Renegotiation::kNever;
  std::shared_ptr<ClientSessionCache> client_session_cache;
  // Client: TLS 1.2 ECDHE keys made ahead, at most one per group. When the
  // server picks one of these groups the ClientKeyExchange carries that
  // key's point instead of a fresh one's, so the point can be known (and
  // committed to) before the hello goes out.
  std::vector<KeyShareKey> tls12_ecdhe_keys;

  // Server: sees the raw hello first; may pick the certificate (return
  // null to use the first of certificates) or refuse the hello.
  std::function<Result<const Certificate*>(const ClientHelloInfo&)> get_certificate;
  // Client: the ECHConfigList the hello is sealed to; empty: no ECH (a
  // GREASE offer when the shape sends one). Only TLS 1.3 follows.
  Bytes encrypted_client_hello_config_list;
  // Server: the keys that open ECH offers; empty: ECH offers are ignored.
  std::vector<EncryptedClientHelloKey> encrypted_client_hello_keys;

  // Signature schemes taken as offered in CertificateVerify beyond the
  // hello's list: the server may sign with them and the client accepts
  // them. REALITY signs with Ed25519, which browser hellos do not list.
  std::vector<uint16_t> extra_signature_schemes;

  // QUIC early data (0-RTT, RFC 9001 4.6). Client: offered on a resumed
  // session whose ticket allows it and whose protocol is still among
  // next_protos. Server: tickets allow it, and an offer on the first
  // identity of one of them, for the protocol it was issued for, is taken
  // unless a retry came first. Early data can be replayed by anyone who
  // saw it; what is sent in it is the QUIC user's choice.
  bool early_data = false;

  // Server: the key that seals tickets (32 bytes); empty: a fresh key per
  // configuration object.
  crypto::SecretBytes ticket_key;
};

}  // namespace tarvok::lib::tls
