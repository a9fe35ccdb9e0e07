/*
 * Drives the answering side of a TLS 1.3 handshake, over records or for QUIC, as a state machine
 * in which step_ decides which message may come next. A ClientHello is unwrapped from ECH where
 * that applies and then negotiated, ending either in a HelloRetryRequest and a second hello or in
 * the server's whole flight. The client's Certificate and CertificateVerify, if asked for, and its
 * Finished follow, and a session ticket closes the exchange. Signatures, MACs and traffic secrets
 * are computed over what transcript_ holds at that moment, so the order of additions, sends and
 * key changes must be kept.
 */
#include "lib/tls/server.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/crypto/kex.h"
#include "lib/tls/ech.h"
#include "lib/tls/signature.h"
#include "lib/tls/ticket.h"

namespace tarvok::lib::tls {
namespace {

// 604800 seconds, the longest lifetime TLS 1.3 lets a ticket have. SendTickets announces it and
// AcceptTicket holds the ticket's age against it.
constexpr uint32_t kTicketLifetime = 7 * 24 * 3600;

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A configured list replaces the default one entirely. The order is the server's preference,
// walked once to pick a share and again to pick a group for a retry.
std::vector<uint16_t> ServerGroups(const Config& cfg) {
  if (!cfg.curve_preferences.empty()) return cfg.curve_preferences;
  return {kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
}

// A configured preference list can hold any 16-bit value, so callers pass over those that are not
// in the default list above.
bool KnownGroup(uint16_t g) {
  return g == kGroupX25519MLKEM768 || g == kGroupX25519 || g == kGroupSecp256r1 ||
         g == kGroupSecp384r1;
}

// The schemes named in a CertificateRequest. The vector is made once and never destroyed, so the
// reference stays valid for the life of the process.
const std::vector<uint16_t>& ServerSchemes() {
  static const std::vector<uint16_t>& s = *new std::vector<uint16_t>{
      kSigECDSAP256SHA256, kSigRSAPSSRSAESHA256, kSigEd25519, kSigECDSAP384SHA384,
      kSigRSAPSSRSAESHA384, kSigRSAPSSRSAESHA512, kSigECDSAP521SHA512};
  return s;
}

// The fraction of a second is dropped, so a ticket used within the second it was made in has age
// 0.
uint64_t UnixSeconds(TimePoint t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// A server's supported_versions extension is the one selected version, without the length-prefixed
// list a client sends. ServerHello and HelloRetryRequest share this form.
Bytes Version13() {
  Writer w;
  w.U16(kVersionTLS13);
  return w.Take();
}

}  // namespace

// Settles what the handlers rely on: cfg_ is not null and there is a certificate or a hook. A hook
// may still return null with no certificate to fall back on, which ProcessClientHello has to catch
// for each hello.
Result<std::unique_ptr<ServerEngine>> ServerEngine::New(std::shared_ptr<const Config> cfg) {
  if (!cfg) return Fail(Error::New("tls: no configuration"));
  if (cfg->certificates.empty() && !cfg->get_certificate) {
    return Fail(Error::New("tls: neither Certificates nor GetCertificate set in Config"));
  }
  // The constructor is private and out of reach of std::make_unique, hence the plain new.
  return std::unique_ptr<ServerEngine>(new ServerEngine(std::move(cfg)));
}

ServerEngine::ServerEngine(std::shared_ptr<const Config> cfg) : Engine(std::move(cfg)) {}

// A message passes only if its type fits step_; a mismatch breaks out of the switch and reaches
// the Abort at the end. A Finished that comes while step_ is kCertificate is refused, so a client
// can't skip the certificate message, and in kDone all four types are refused.
Status ServerEngine::OnHandshake(const HandshakeMessage& m) {
  switch (m.type) {
    case HandshakeType::kClientHello:
      if (step_ == Step::kClientHello || step_ == Step::kRetriedHello) return HandleClientHello(m);
      break;
    case HandshakeType::kCertificate:
      if (step_ == Step::kCertificate) return HandleClientCertificate(m);
      break;
    case HandshakeType::kCertificateVerify:
      if (step_ == Step::kCertificateVerify) return HandleClientCertificateVerify(m);
      break;
    case HandshakeType::kFinished:
      if (step_ == Step::kFinished) return HandleClientFinished(m);
      break;
    default: break;
  }
  return Abort(Alert::kUnexpectedMessage,
               fmt::format("tls: unexpected handshake message of type {}", static_cast<int>(m.type)));
}

// Asks the client for a second hello with a share for this group. It keeps the retry and the first
// hello as raw bytes, because the transcript and a PSK binder must later be rebuilt from both, and
// the group to check the answer.
Status ServerEngine::SendRetry(const ClientHello& ch, const HandshakeMessage& m, uint16_t group) {
  ServerHello hrr;
  // A HelloRetryRequest has the form of a ServerHello; this fixed random value is how the client
  // tells them apart.
  hrr.random = kHelloRetryRequestRandom;
  hrr.session_id = ch.session_id;
  hrr.cipher_suite = suite_->id;
  // In the order of RFC 8446's examples.
  Writer ks;
  // In a retry the key_share extension is the bare group number, with no public key after it.
  ks.U16(group);
  hrr.extensions.push_back({kExtKeyShare, ks.Take()});
  if (!retry_cookie_.empty()) {
    Writer cookie;
    cookie.Prefixed16(retry_cookie_);
    hrr.extensions.push_back({kExtCookie, cookie.Take()});
  }
  hrr.extensions.push_back({kExtSupportedVersions, Version13()});
  retry_raw_ = Marshal(hrr);
  retry_group_ = group;
  first_hello_raw_ = m.raw;
  auto sent = SendHandshake(retry_raw_);
  if (!sent) return sent;
  // A session ID marks a client in middlebox compatibility mode, which gets a dummy
  // ChangeCipherSpec after the server's first message. After a retry ProcessClientHello doesn't
  // send another.
  if (!ch.session_id.empty()) SendChangeCipherSpec();
  step_ = Step::kRetriedHello;
  return {};
}

// The fixed key is used only when it is set and its group matches the client's share. The hybrid
// group takes the ordinary path even then, since the server's part of it includes an ML-KEM
// ciphertext made from the client's key, which a stored private key can't supply.
Result<crypto::KeyShareReply> ServerEngine::RespondKeyShare(
    const KeyShareEntry& client_share) const {
  auto group = static_cast<crypto::KexGroup>(client_share.group);
  if (!fixed_key_share_ || fixed_key_share_->group != client_share.group ||
      group == crypto::KexGroup::kX25519MlKem768) {
    return crypto::RespondKeyShare(group, client_share.key_exchange);
  }
  auto mine = crypto::KeyShare::FromPrivateKey(group, fixed_key_share_->private_key);
  if (!mine) return Fail(mine.error());
  auto secret = mine->Agree(client_share.key_exchange);
  if (!secret) return Fail(secret.error());
  ByteView pub = mine->PublicKey();
  return crypto::KeyShareReply{Bytes(pub.begin(), pub.end()), std::move(*secret)};
}

// Needs suite_ to be chosen, as its hash decides whether the ticket fits, and after a retry also
// the saved raw messages. The ticket_ members are written only on success.
Result<std::optional<crypto::SecretBytes>> ServerEngine::AcceptTicket(const ClientHello& ch,
                                                                     ByteView raw) {
  const Extension* ext = FindExtension(ch.extensions, kExtPreSharedKey);
  if (!ext) return std::nullopt;
  // The binders are cut off the end of the raw hello below, which works only if this extension is
  // the last. The comparison is by address, so ext must point into ch.extensions.
  if (&ch.extensions.back() != ext) {
    return Abort(Alert::kIllegalParameter, "tls: pre_shared_key is not the last extension");
  }
  auto offered = ParseOfferedPSKs(ext->data);
  if (!offered) return Abort(Alert::kDecodeError, offered.error().Message());
  const Extension* modes = FindExtension(ch.extensions, kExtPSKModes);
  if (!modes) return Abort(Alert::kMissingExtension, "tls: PSK offered without key exchange modes");
  Reader mr(modes->data);
  ByteView mode_list;
  // One length byte and then the modes, filling the extension exactly. The bytes 3, 1 promise
  // three modes and hold one, and a lone 0 is an empty list; both are decode errors.
  if (!mr.Prefixed8(&mode_list) || mode_list.empty() || !mr.Empty()) {
    return Abort(Alert::kDecodeError, "tls: malformed psk_key_exchange_modes");
  }
  // A ticket we can't use for want of a common mode is passed over, not refused, because a full
  // handshake is still possible.
  if (std::find(mode_list.begin(), mode_list.end(), kPSKModeDHE) == mode_list.end() ||
      cfg_->session_tickets_disabled) {
    return std::nullopt;
  }
  // Only the first identity is looked at: our clients offer one ticket.
  auto t = OpenTicket(TicketKey(*cfg_), offered->identities.front().identity);
  // A ticket that doesn't open, such as one sealed under another key, also leads to a full
  // handshake and not to an alert.
  if (!t) return std::nullopt;
  const SuiteInfo* info = LookupSuite(t->suite);
  // A PSK is tied to the hash, not to the whole suite: a ticket from AES-128-GCM with SHA-256 may
  // resume under ChaCha20-Poly1305 with SHA-256, but not under AES-256-GCM with SHA-384.
  if (!info || info->hash != suite_->hash) return std::nullopt;
  uint64_t now = UnixSeconds(Now());
  // A creation time in the future is refused before the unsigned subtraction could wrap. An age of
  // exactly 604800 seconds still passes, 604801 does not.
  if (now < t->created_unix || now - t->created_unix > kTicketLifetime) return std::nullopt;

  // The binder needs its own transcript, since transcript_ is built only after this method
  // returns. After a retry it starts with the hash of the first hello and the retry, as the main
  // one does.
  Transcript bt(suite_->hash);
  if (!retry_raw_.empty()) {
    bt.Add(first_hello_raw_);
    bt.ReplaceWithMessageHash();
    bt.Add(retry_raw_);
  }
  size_t binders = BindersSize(offered->binders);
  // A binder can't cover itself, so the hash stops before the binder list. For a single 32-byte
  // binder TLS 1.3 leaves out 35 bytes: two for the list length, one for the binder's length and
  // the binder.
  bt.Add(raw.first(raw.size() - binders));
  KeySchedule ks(suite_->hash, t->psk);
  Bytes want = FinishedMAC(suite_->hash, ks.BinderKey(false), bt.Sum());
  // Here the ticket has opened, so a wrong binder means the client did not prove that it holds the
  // PSK, and the handshake ends instead of falling back.
  if (!crypto::ConstantTimeEqual(want, offered->binders.front())) {
    return Abort(Alert::kDecryptError, "tls: invalid PSK binder");
  }
  ticket_suite_ = t->suite;
  ticket_alpn_ = t->alpn;
  ticket_early_data_ = t->early_data;
  return std::optional<crypto::SecretBytes>(std::move(t->psk));
}

// Trial opening is for the first hello only. A hello after a retry goes straight on, which loses
// nothing because an accepted ECH offer never gets a retry.
Status ServerEngine::HandleClientHello(const HandshakeMessage& m) {
  if (step_ != Step::kClientHello || cfg_->encrypted_client_hello_keys.empty()) return ProcessClientHello(m);
  auto outer = ParseClientHello(m.Body());
  if (!outer) return Abort(Alert::kDecodeError, outer.error().Message());
  if (!FindExtension(outer->extensions, kExtEncryptedClientHello)) return ProcessClientHello(m);
  // Set before opening is tried, so that after a failed try EncryptedExtensions can offer the
  // client the configurations marked send_as_retry.
  ech_offered_ = true;
  std::vector<ECHServerKey> keys;
  for (const auto& k : cfg_->encrypted_client_hello_keys) {
    auto c = ParseECHConfig(k.config);
    if (c) keys.push_back({std::move(*c), k.private_key});
  }
  auto inner = OpenECHInner(*outer, keys);
  if (!inner) return Abort(Alert::kIllegalParameter, inner.error().Message());
  // An offer no key opens (a GREASE one, or one sealed to a configuration
  // we no longer have) is answered through the outer hello.
  if (!*inner) return ProcessClientHello(m);
  state_.ech_accepted = true;
  // From here on m.raw is the inner hello, so the certificate hook, the PSK binder and the
  // transcript all work on it and not on the outer one.
  HandshakeMessage im{HandshakeType::kClientHello, std::move(**inner)};
  return ProcessClientHello(im);
}

// Negotiates from one hello and then either asks for a retry or sends everything up to the
// server's Finished. The negotiation is complete before the ServerHello is built. After a retry it
// runs a second time with the certificate and suite of the first pass, while the rest is parsed
// and checked again.
Status ServerEngine::ProcessClientHello(const HandshakeMessage& m) {
  auto parsed = ParseClientHello(m.Body());
  if (!parsed) return Abort(Alert::kDecodeError, parsed.error().Message());
  const ClientHello& ch = *parsed;
  bool retried = step_ == Step::kRetriedHello;
  if (retried && ch.session_id != session_id_) {
    return Abort(Alert::kIllegalParameter, "tls: the retried hello changed its session ID");
  }
  session_id_ = ch.session_id;
  if (retried && !retry_cookie_.empty()) {
    const Extension* cookie = FindExtension(ch.extensions, kExtCookie);
    Writer want;
    want.Prefixed16(retry_cookie_);
    if (!cookie || cookie->data != want.Take()) {
      return Abort(Alert::kIllegalParameter, "tls: the retried hello did not return the cookie");
    }
  }

  const Extension* sv = FindExtension(ch.extensions, kExtSupportedVersions);
  // Without the extension the list is empty, so such a client gets the same protocol_version alert
  // as one that lists only older versions.
  auto versions = sv ? ParseClientVersions(sv->data) : Result<std::vector<uint16_t>>(std::vector<uint16_t>{});
  if (!versions) return Abort(Alert::kDecodeError, versions.error().Message());
  if (!Contains(*versions, kVersionTLS13)) {
    return Abort(Alert::kProtocolVersion, "tls: client offered only versions before TLS 1.3");
  }
  if (std::find(ch.compression_methods.begin(), ch.compression_methods.end(), 0) ==
      ch.compression_methods.end()) {
    return Abort(Alert::kIllegalParameter, "tls: client does not offer null compression");
  }

  std::string sni;
  if (const Extension* e = FindExtension(ch.extensions, kExtServerName)) {
    auto name = ParseServerName(e->data);
    if (!name) return Abort(Alert::kDecodeError, name.error().Message());
    sni = *name;
  }
  std::vector<std::string> client_alpn;
  if (const Extension* e = FindExtension(ch.extensions, kExtALPN)) {
    auto protos = ParseALPN(e->data);
    if (!protos) return Abort(Alert::kDecodeError, protos.error().Message());
    client_alpn = std::move(*protos);
  }
  std::vector<uint16_t> client_schemes;
  if (const Extension* e = FindExtension(ch.extensions, kExtSignatureAlgorithms)) {
    auto list = ParseU16List(e->data);
    if (!list) return Abort(Alert::kDecodeError, list.error().Message());
    client_schemes = std::move(*list);
  }
  // These schemes count as if the client had sent them. They go at the end and without duplicates,
  // leaving the client's own order as it was.
  for (uint16_t extra : cfg_->extra_signature_schemes) {
    if (!Contains(client_schemes, extra)) client_schemes.push_back(extra);
  }

  // The retry has already told the client the suite, so certificate and suite are settled on the
  // first hello. The second must only still offer that suite.
  if (!retried) {
    // The hook sees the hello before anything is decided.
    const Certificate* picked = nullptr;
    if (cfg_->get_certificate) {
      ClientHelloInfo info{m.raw, &ch, sni, client_alpn, client_schemes};
      auto got = cfg_->get_certificate(info);
      if (!got) return Abort(Alert::kHandshakeFailure, got.error().Message());
      picked = *got;
    }
    // The first configured certificate serves when there is no hook or the hook returns null
    // without an error.
    if (!picked && !cfg_->certificates.empty()) picked = &cfg_->certificates.front();
    if (!picked || !picked->key || picked->chain.empty()) {
      return Abort(Alert::kInternalError, "tls: no certificate for this hello");
    }
    // Only a pointer is kept, and it is used again after a retry, so a certificate from the hook
    // must outlive the handshake.
    cert_ = picked;
    // Our own preference among the client's suites.
    for (uint16_t s : {kTLS_AES_128_GCM_SHA256, kTLS_CHACHA20_POLY1305_SHA256,
                       kTLS_AES_256_GCM_SHA384}) {
      // The order of the list above decides, not the client's: a hello with AES-256 before AES-128
      // still gets AES-128.
      if (Contains(ch.cipher_suites, s)) {
        suite_ = LookupSuite(s);
        break;
      }
    }
    if (!suite_) return Abort(Alert::kHandshakeFailure, "tls: no cipher suite in common");
  } else if (!Contains(ch.cipher_suites, suite_->id)) {
    return Abort(Alert::kIllegalParameter, "tls: the retried hello dropped the chosen suite");
  }

  // The key exchange: the first group we prefer that has a share, else a
  // retry for the first one the client supports.
  std::vector<KeyShareEntry> shares;
  if (const Extension* e = FindExtension(ch.extensions, kExtKeyShare)) {
    auto list = ParseClientKeyShares(e->data);
    if (!list) return Abort(Alert::kDecodeError, list.error().Message());
    shares = std::move(*list);
  }
  std::vector<uint16_t> client_groups;
  if (const Extension* e = FindExtension(ch.extensions, kExtSupportedGroups)) {
    auto list = ParseU16List(e->data);
    if (!list) return Abort(Alert::kDecodeError, list.error().Message());
    client_groups = std::move(*list);
  }
  for (const auto& s : shares) {
    if (!Contains(client_groups, s.group)) {
      return Abort(Alert::kIllegalParameter, "tls: key share for a group the client does not list");
    }
  }
  const KeyShareEntry* chosen = nullptr;
  // A share at hand beats a better group without one, which saves a round trip: a client that
  // lists the hybrid and X25519 but shares only X25519 gets X25519. Among several shares the
  // server's order decides.
  for (uint16_t g : ServerGroups(*cfg_)) {
    if (!KnownGroup(g)) continue;
    for (const auto& s : shares) {
      if (s.group == g) {
        chosen = &s;
        break;
      }
    }
    if (chosen) break;
  }
  // After a retry there must be exactly one share, for the group asked for. This also rules out a
  // second retry, as chosen is then always set.
  if (retried && (!chosen || chosen->group != retry_group_ || shares.size() != 1)) {
    return Abort(Alert::kIllegalParameter, "tls: the retried hello has not the asked key share");
  }
  if (!chosen && state_.ech_accepted) {
    return Abort(Alert::kHandshakeFailure, "tls: HelloRetryRequest after an accepted ECH offer is not supported");
  }
  if (!chosen) {
    for (uint16_t g : ServerGroups(*cfg_)) {
      if (KnownGroup(g) && Contains(client_groups, g)) return SendRetry(ch, m, g);
    }
    return Abort(Alert::kHandshakeFailure, "tls: no key exchange group in common");
  }
  auto reply = RespondKeyShare(*chosen);
  if (!reply) return Abort(Alert::kIllegalParameter, "tls: invalid client key share");

  std::string alpn;
  // If either side names no protocols, alpn stays empty and the handshake goes on, except under
  // QUIC. With the server's h2, http/1.1 and the client's http/1.1, h2 the result is h2.
  if (!client_alpn.empty() && !cfg_->next_protos.empty()) {
    for (const auto& p : cfg_->next_protos) {
      if (std::find(client_alpn.begin(), client_alpn.end(), p) != client_alpn.end()) {
        alpn = p;
        break;
      }
    }
    if (alpn.empty()) {
      return Abort(Alert::kNoApplicationProtocol, "tls: client requested unsupported application protocols");
    }
  }

  if (auto st = TakePeerTransportParameters(ch.extensions); !st) return st;
  if (QUIC() && alpn.empty()) {
    return Abort(Alert::kNoApplicationProtocol, "tls: QUIC needs an application protocol");
  }
  if (QUIC() && !ch.session_id.empty()) {
    return Abort(Alert::kIllegalParameter, "tls: a QUIC hello with a session ID");
  }
  auto psk = AcceptTicket(ch, m.raw);
  if (!psk) return Fail(psk.error());
  psk_mode_ = psk->has_value();
  if (!psk_mode_) {
    // Checked before the ServerHello goes out, and only without a PSK, since a resumed handshake
    // has nothing to sign. The later dereference of PickScheme's result depends on it.
    std::vector<uint16_t> usable;
    for (uint16_t s : client_schemes) {
      if (PickScheme(*cert_, {s})) usable.push_back(s);
    }
    if (usable.empty()) return Abort(Alert::kHandshakeFailure, "tls: no signature scheme in common");
  }

  ServerHello sh;
  Rand(sh.random);
  sh.session_id = ch.session_id;
  sh.cipher_suite = suite_->id;
  // In the order of RFC 8446's examples.
  if (psk_mode_) sh.extensions.push_back({kExtPreSharedKey, {0, 0}});
  Writer ks;
  ks.U16(chosen->group);
  ks.Prefixed16(reply->public_key);
  sh.extensions.push_back({kExtKeyShare, ks.Take()});
  sh.extensions.push_back({kExtSupportedVersions, Version13()});
  Bytes sh_raw = Marshal(sh);
  if (state_.ech_accepted) {
    // The confirmation is written into the marshalled bytes before they are hashed or sent, so
    // both sides have the same ServerHello in their transcripts.
    Bytes conf = ECHAcceptConfirmation(suite_->hash, ch.random, m.raw, sh_raw);
    std::copy(conf.begin(), conf.end(), sh_raw.begin() + kServerHelloConfirmationOffset);
  }

  // The transcript can start only now that the suite's hash is fixed. After a retry the first
  // hello is reduced to its hash before the retry is added, as TLS 1.3 prescribes.
  transcript_.emplace(suite_->hash);
  if (retried) {
    transcript_->Add(first_hello_raw_);
    transcript_->ReplaceWithMessageHash();
    transcript_->Add(retry_raw_);
  } else {
    first_hello_raw_ = m.raw;
  }
  transcript_->Add(m.raw);
  transcript_->Add(sh_raw);
  auto sent = SendHandshake(sh_raw);
  if (!sent) return sent;
  if (!retried && !ch.session_id.empty()) SendChangeCipherSpec();

  // The schedule moves in one direction: the early secret has to be taken before SetSharedSecret,
  // and the application secrets come after SetMaster.
  schedule_.emplace(suite_->hash, psk_mode_ ? ByteView(**psk) : ByteView());
  // QUIC early data: on the ticket it was allowed on, for the same suite
  // and protocol, and never after a retry (RFC 8446 4.2.10, RFC 9001 4.6).
  if (QUIC() && cfg_->early_data && !retried && psk_mode_ && ticket_early_data_ &&
      ticket_suite_ == suite_->id && ticket_alpn_ == alpn && FindExtension(ch.extensions, kExtEarlyData)) {
    // The early traffic secret covers the ClientHello alone, while transcript_ already includes
    // the ServerHello, so a separate transcript is needed.
    Transcript hello_only(suite_->hash);
    hello_only.Add(m.raw);
    SecretBytes early = schedule_->ClientEarlyTrafficSecret(hello_only.Sum());
    quic_->SetReadSecret(QUICLevel::kEarlyData, suite_->id, early);
    state_.early_data_accepted = true;
  }
  schedule_->SetSharedSecret(reply->shared_secret);
  // Both handshake secrets cover the messages up to the ServerHello. The write key changes after
  // that message is sent in the clear and before EncryptedExtensions, which must be encrypted.
  Bytes th = transcript_->Sum();
  client_hs_secret_ = schedule_->ClientHandshakeTrafficSecret(th);
  SecretBytes server_hs = schedule_->ServerHandshakeTrafficSecret(th);
  if (auto st = SetWriteSecret(*suite_, server_hs); !st) return st;
  if (auto st = SetReadSecret(*suite_, client_hs_secret_); !st) return st;

  std::vector<Extension> ee;
  if (!alpn.empty()) ee.push_back({kExtALPN, MarshalALPN({alpn})});
  if (!sni.empty() && !psk_mode_) ee.push_back({kExtServerName, {}});
  if (QUIC()) ee.push_back({kExtQUICTransportParametersCodepoint, OwnTransportParameters()});
  if (state_.early_data_accepted) ee.push_back({kExtEarlyData, {}});
  if (ech_offered_ && !state_.ech_accepted) {
    std::vector<Bytes> retry;
    for (const auto& k : cfg_->encrypted_client_hello_keys) {
      if (k.send_as_retry) retry.push_back(k.config);
    }
    if (!retry.empty()) ee.push_back({kExtEncryptedClientHello, MarshalECHConfigList(retry)});
  }
  Bytes ee_raw = MarshalEncryptedExtensions(ee);
  transcript_->Add(ee_raw);
  if (auto st = SendHandshake(ee_raw); !st) return st;

  // A resumed handshake goes straight to Finished. As cert_requested_ then stays false, step_
  // skips the client's certificate messages too.
  if (!psk_mode_) {
    if (cfg_->client_auth != ClientAuth::kNoClientCert) {
      CertificateRequestMsg req;
      requested_schemes_ = ServerSchemes();
      req.extensions.push_back({kExtSignatureAlgorithms, MarshalU16List(requested_schemes_)});
      Bytes raw = Marshal(req);
      transcript_->Add(raw);
      if (auto st = SendHandshake(raw); !st) return st;
      cert_requested_ = true;
    }
    CertificateMsg cert;
    for (const auto& der : cert_->chain) cert.entries.push_back({der, {}});
    Bytes cert_raw = Marshal(cert, true);
    transcript_->Add(cert_raw);
    if (auto st = SendHandshake(cert_raw); !st) return st;
    uint16_t scheme = *PickScheme(*cert_, client_schemes);
    // The signature covers everything up to and including the server's Certificate, so cert_raw
    // must already be added and the CertificateVerify not yet.
    auto sig = cert_->key->Sign(static_cast<crypto::SignatureScheme>(scheme),
                                SignedContent13(false, transcript_->Sum()));
    if (!sig) return Abort(Alert::kInternalError, sig.error().Message());
    Bytes cv = Marshal(CertificateVerifyMsg{scheme, std::move(*sig)});
    transcript_->Add(cv);
    if (auto st = SendHandshake(cv); !st) return st;
  }
  Bytes fin = MarshalFinished(FinishedMAC(suite_->hash, server_hs, transcript_->Sum()));
  transcript_->Add(fin);
  if (auto st = SendHandshake(fin); !st) return st;

  schedule_->SetMaster();
  // Application secrets cover the handshake up to the server's Finished. Only the write side
  // changes now, because the client's remaining messages still come under its handshake key; the
  // read side waits for HandleClientFinished.
  th = transcript_->Sum();
  client_ap_secret_ = schedule_->ClientApplicationTrafficSecret(th);
  server_ap_secret_ = schedule_->ServerApplicationTrafficSecret(th);
  SetExporterSecret(*suite_, schedule_->ExporterMasterSecret(th));
  if (auto st = SetWriteSecret(*suite_, server_ap_secret_); !st) return st;

  state_.version = kVersionTLS13;
  state_.cipher_suite = suite_->id;
  state_.group = chosen->group;
  state_.negotiated_protocol = alpn;
  state_.server_name = sni;
  state_.did_resume = psk_mode_;
  step_ = cert_requested_ ? Step::kCertificate : Step::kFinished;
  return {};
}

Status ServerEngine::HandleClientCertificate(const HandshakeMessage& m) {
  auto cert = ParseCertificate(m.Body(), true);
  if (!cert) return Abort(Alert::kDecodeError, cert.error().Message());
  if (!cert->context.empty()) {
    return Abort(Alert::kIllegalParameter, "tls: client certificate with a request context");
  }
  client_chain_.clear();
  for (auto& e : cert->entries) client_chain_.push_back(std::move(e.data));
  ClientAuth mode = cfg_->client_auth;
  // An empty list is how a client declines, and only the two requiring modes refuse it.
  if (client_chain_.empty()) {
    if (mode == ClientAuth::kRequireAnyClientCert || mode == ClientAuth::kRequireAndVerifyClientCert) {
      return Abort(Alert::kCertificateRequired, "tls: client didn't provide a certificate");
    }
  } else {
    if (mode == ClientAuth::kVerifyClientCertIfGiven ||
        mode == ClientAuth::kRequireAndVerifyClientCert) {
      if (!cfg_->client_verifier) {
        return Abort(Alert::kInternalError, "tls: no client certificate verifier configured");
      }
      auto ok = cfg_->client_verifier->Verify(client_chain_, "", Now());
      if (!ok) {
        return Abort(Alert::kBadCertificate,
                     fmt::format("tls: failed to verify certificate: {}", ok.error().Message()));
      }
    }
    // This hook runs for a non-empty chain in each mode that asks for one, after the verifier
    // where that applies.
    if (cfg_->verify_peer_certificate) {
      auto ok = cfg_->verify_peer_certificate(client_chain_);
      if (!ok) return Abort(Alert::kBadCertificate, ok.error().Message());
    }
  }
  transcript_->Add(m.raw);
  // A client without a certificate has nothing to sign with, so its next message is Finished.
  step_ = client_chain_.empty() ? Step::kFinished : Step::kCertificateVerify;
  return {};
}

// Checks that the client holds the key of its first certificate. This step is reached only with a
// non-empty chain, so front() is valid. The signed transcript ends before this message, which is
// therefore added only afterwards.
Status ServerEngine::HandleClientCertificateVerify(const HandshakeMessage& m) {
  auto cv = ParseCertificateVerify(m.Body());
  if (!cv) return Abort(Alert::kDecodeError, cv.error().Message());
  if (!Contains(requested_schemes_, cv->scheme)) {
    return Abort(Alert::kIllegalParameter, "tls: client signed with a scheme that was not asked for");
  }
  auto bad = VerifyHandshakeSignature(client_chain_.front(), cv->scheme,
                                      SignedContent13(true, transcript_->Sum()), cv->signature);
  if (bad) return Abort(*bad);
  transcript_->Add(m.raw);
  step_ = Step::kFinished;
  return {};
}

Status ServerEngine::HandleClientFinished(const HandshakeMessage& m) {
  // The MAC covers all messages before this one, so it is computed before m.raw is added.
  Bytes expected = FinishedMAC(suite_->hash, client_hs_secret_, transcript_->Sum());
  if (m.Body().size() != expected.size()) return Abort(Alert::kDecodeError, "tls: malformed finished");
  if (!crypto::ConstantTimeEqual(m.Body(), expected)) {
    return Abort(Alert::kDecryptError, "tls: invalid client finished hash");
  }
  transcript_->Add(m.raw);
  if (auto st = SetReadSecret(*suite_, client_ap_secret_); !st) return st;
  // The application secrets are moved out here, so the read key has to be set from
  // client_ap_secret_ first.
  SetApplicationSecrets(*suite_, std::move(client_ap_secret_), std::move(server_ap_secret_));
  client_hs_secret_ = {};
  state_.peer_certificates = client_chain_;
  step_ = Step::kDone;
  CompleteHandshake();
  return SendTickets();
}

// The resumption secret also covers the client's Finished, so this may run only after that message
// is in transcript_.
Status ServerEngine::SendTickets() {
  if (cfg_->session_tickets_disabled) return {};
  SecretBytes resumption = schedule_->ResumptionMasterSecret(transcript_->Sum());
  TicketState t;
  t.suite = suite_->id;
  // A constant nonce is enough because one ticket is sent per handshake; a second would need
  // another value to get a different PSK.
  Bytes nonce = {0};
  t.psk = ResumptionPSK(suite_->hash, resumption, nonce);
  t.created_unix = UnixSeconds(Now());
  Rand(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&t.age_add), sizeof t.age_add));
  t.alpn = state_.negotiated_protocol;
  // QUIC allows early data only as "any amount" (RFC 9001 4.6.1); the
  // transport limits it.
  t.early_data = QUIC() && cfg_->early_data;
  auto sealed = SealTicket(TicketKey(*cfg_), t);
  if (!sealed) return Abort(Alert::kInternalError, sealed.error().Message());
  NewSessionTicketMsg msg{kTicketLifetime, t.age_add, nonce, std::move(*sealed), {}};
  if (t.early_data) msg.extensions.push_back({kExtEarlyData, {0xff, 0xff, 0xff, 0xff}});
  return SendHandshake(Marshal(msg));
}

}  // namespace tarvok::lib::tls
