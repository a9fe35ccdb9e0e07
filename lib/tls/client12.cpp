// The TLS 1.2 side of the client: what a server that answers the same
// hello with TLS 1.2 gets. ECDHE (X25519, P-256, P-384) and RSA key
// exchange; AES-GCM, ChaCha20-Poly1305 and CBC-SHA records; the extended
// master secret. Renegotiation is never done, whatever the configuration's
// renegotiation setting says: a HelloRequest gets the no_renegotiation
// warning and the connection goes on (Engine::HandlePostHandshake).
#include <algorithm>

#include <fmt/format.h>

#include "lib/crypto/kex.h"
#include "lib/crypto/sign.h"
#include "lib/tls/client.h"
#include "lib/tls/prf12.h"
#include "lib/tls/record_cipher12.h"
#include "lib/tls/signature.h"
#include "lib/tls/x509.h"

namespace tarvok::lib::tls {
namespace {

// Runs a TLS 1.2 handshake as a chain of steps. HandleServerHello12 checks the answer against the
// hello that was sent, OnHandshake12 then admits a message only at its step_, and the server hello
// done sets off the whole client flight. OnChangeCipherSpec turns on the read keys that flight
// prepared, and HandleFinished12 closes the handshake. The handlers share transcript12_, the raw
// handshake messages in wire order: the extended master secret, the client's signature and both
// Finished values are computed from it, so a message left out or added late breaks the handshake.
bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A missing extension and a malformed one both give an empty list, so Contains then refuses
// whatever the server chose. The supported versions need their own parser because that list has a
// one-byte length, the other lists a two-byte one.
std::vector<uint16_t> ListOf(const ClientHello& h, uint16_t ext) {
  const Extension* e = FindExtension(h.extensions, ext);
  if (!e) return {};
  auto l = ext == kExtSupportedVersions ? ParseClientVersions(e->data) : ParseU16List(e->data);
  return l ? *l : std::vector<uint16_t>{};
}

}  // namespace

// Judges by the hello itself, not by the configuration. A list of GREASE, 0x0304, 0x0303 gives
// true; one cut down to GREASE, 0x0304 gives false.
bool ClientEngine::Offers12() const {
  const Extension* sv = FindExtension(hello_->msg.extensions, kExtSupportedVersions);
  if (!sv) return true;  // a hello without the list offers its legacy version
  return Contains(ListOf(hello_->msg, kExtSupportedVersions), kVersionTLS12);
}

// Takes the message with its handshake header, exactly as it is on the wire. The bytes are kept
// rather than a running hash because the hash is unknown until the server picks a suite, and
// because the client's certificate verify signs the messages themselves.
void ClientEngine::Add12(ByteView msg) { transcript12_.insert(transcript12_.end(), msg.begin(), msg.end()); }

// Hashes everything added so far, so the result depends on where the call stands among the Add12
// calls. It needs suite_, which HandleServerHello12 sets.
Bytes ClientEngine::Hash12() const { return crypto::Digest(suite_->hash, transcript12_); }

// Does every check before it changes the handshake fields, apart from the negotiated protocol,
// which is stored as soon as it passes. Success leaves the engine waiting for the server's
// certificate.
Status ClientEngine::HandleServerHello12(const ServerHello& sh, const HandshakeMessage& m) {
  // A server that already sent a hello retry request has committed to TLS 1.3, so hrr_seen_ rules
  // out a 1.2 answer even when the hello offered that version.
  if (sh.legacy_version != kVersionTLS12 || !Offers12() || !Accepts(kVersionTLS12) || hrr_seen_) {
    return Abort(Alert::kProtocolVersion,
                 fmt::format("tls: server chose version 0x{:04x}, which the hello did not offer",
                             sh.legacy_version));
  }
  const SuiteInfo* suite = LookupSuite(sh.cipher_suite);
  // Being listed in the hello is not enough: the suite must also be known to LookupSuite and must
  // not be a TLS 1.3 one, since a hello offering both versions lists both kinds.
  if (!Contains(hello_->msg.cipher_suites, sh.cipher_suite) || !suite ||
      IsTLS13Suite(sh.cipher_suite)) {
    return Abort(Alert::kIllegalParameter,
                 fmt::format("tls: server chose cipher suite 0x{:04x}, which the hello did not offer",
                             sh.cipher_suite));
  }
  if (sh.compression_method != 0) {
    return Abort(Alert::kIllegalParameter, "tls: server chose a compression method");
  }
  for (const auto& e : sh.extensions) {
    // A server may only answer extensions the client sent. The ALPN code below relies on this loop
    // when it dereferences the hello's own ALPN extension without a null check.
    if (!FindExtension(hello_->msg.extensions, e.type)) {
      return Abort(Alert::kUnsupportedExtension,
                   fmt::format("tls: server sent extension {}, which the hello did not offer", e.type));
    }
    if (e.type == kExtKeyShare || e.type == kExtPreSharedKey || e.type == kExtSupportedVersions) {
      return Abort(Alert::kIllegalParameter,
                   fmt::format("tls: extension {} does not belong in a TLS 1.2 server hello", e.type));
    }
  }
  // On a first handshake the extension holds an empty value behind a one-byte length, so its data
  // is the single byte 0.
  if (const Extension* ri = FindExtension(sh.extensions, kExtRenegotiationInfo);
      ri && ri->data != Bytes{0}) {
    return Abort(Alert::kHandshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
  }
  // The server must name exactly one protocol, and it must be one of those in the hello. An answer
  // without ALPN is accepted and leaves negotiated_protocol untouched.
  if (const Extension* alpn = FindExtension(sh.extensions, kExtALPN)) {
    auto protos = ParseALPN(alpn->data);
    auto offered = ParseALPN(FindExtension(hello_->msg.extensions, kExtALPN)->data);
    if (!protos || protos->size() != 1 || !offered ||
        std::find(offered->begin(), offered->end(), protos->front()) == offered->end()) {
      return Abort(Alert::kIllegalParameter, "tls: server chose an application protocol not offered");
    }
    state_.negotiated_protocol = protos->front();
  }
  suite_ = suite;
  extended_master_ = FindExtension(sh.extensions, kExtExtendedMasterSecret) != nullptr;
  // Kept for three later uses: the signed key exchange parameters, the master secret and the key
  // block.
  server_random_ = sh.random;
  expect_status_ = FindExtension(sh.extensions, kExtStatusRequest) != nullptr;
  expect_ticket12_ = FindExtension(sh.extensions, kExtSessionTicket) != nullptr;
  tls12_mode_ = true;
  SetTLS12Records();
  // The hello could not be added when it was sent, as the version was still open. It must go in
  // before the server hello to keep the wire order.
  Add12(hello_->raw);
  Add12(m.raw);
  state_.version = kVersionTLS12;
  state_.cipher_suite = suite->id;
  step_ = Step::kCertificate12;
  return {};
}

// A message whose type and step_ do not match breaks out of the switch and ends in the
// unexpected_message alert. With ECDHE the order is certificate, optional status, server key
// exchange, optional certificate request, server hello done, then after the client's flight an
// optional ticket and, behind ChangeCipherSpec, the Finished. RSA suites have no server key
// exchange.
Status ClientEngine::OnHandshake12(const HandshakeMessage& m) {
  switch (m.type) {
    case HandshakeType::kCertificate:
      if (step_ == Step::kCertificate12) return HandleCertificate12(m);
      break;
    case HandshakeType::kCertificateStatus:
      // The status is optional even when announced, so step_ stays where it is and the next
      // message may follow directly. Clearing the flag refuses a second one.
      if (step_ == Step::kServerKeyExchange12 && expect_status_) {
        expect_status_ = false;
        Add12(m.raw);
        return {};
      }
      break;
    case HandshakeType::kServerKeyExchange:
      if (step_ == Step::kServerKeyExchange12 && suite_->kex != KeyExchange::kRSA) {
        return HandleServerKeyExchange12(m);
      }
      break;
    case HandshakeType::kCertificateRequest:
      // With ECDHE the request comes after the server key exchange; with RSA it follows the
      // certificate directly, while step_ still says kServerKeyExchange12.
      if (step_ == Step::kServerHelloDone12 ||
          (step_ == Step::kServerKeyExchange12 && suite_->kex == KeyExchange::kRSA)) {
        Reader r(m.Body());
        ByteView types, schemes, authorities;
        if (!r.Prefixed8(&types) || types.empty() || !r.Prefixed16(&schemes) ||
            schemes.size() % 2 != 0 || !r.Prefixed16(&authorities) || !r.Empty()) {
          return Abort(Alert::kDecodeError, "tls: malformed certificate request");
        }
        requested_schemes12_.clear();
        for (size_t i = 0; i + 1 < schemes.size(); i += 2) {
          requested_schemes12_.push_back(GetU16(&schemes[i]));
        }
        cert_request12_ = true;
        Add12(m.raw);
        step_ = Step::kServerHelloDone12;
        return {};
      }
      break;
    case HandshakeType::kServerHelloDone:
      // The same two positions as for the certificate request. An ECDHE server that left out its
      // key exchange is still at kServerKeyExchange12 and is refused here.
      if (step_ == Step::kServerHelloDone12 ||
          (step_ == Step::kServerKeyExchange12 && suite_->kex == KeyExchange::kRSA)) {
        if (!m.Body().empty()) return Abort(Alert::kDecodeError, "tls: malformed server hello done");
        Add12(m.raw);
        return SendClientFlight12();
      }
      break;
    case HandshakeType::kNewSessionTicket:
      // The ticket arrives before the server's ChangeCipherSpec. It must still enter the
      // transcript, because the server's Finished covers it.
      if (step_ == Step::kChangeCipherSpec12 && expect_ticket12_) {
        // Resumption is not offered in TLS 1.2; the ticket is only read.
        expect_ticket12_ = false;
        Add12(m.raw);
        return {};
      }
      break;
    case HandshakeType::kFinished:
      // Only OnChangeCipherSpec sets this step, so a Finished is accepted only once read
      // protection is on.
      if (step_ == Step::kFinished12) return HandleFinished12(m);
      break;
    default: break;
  }
  return Abort(Alert::kUnexpectedMessage,
               fmt::format("tls: unexpected handshake message of type {}", static_cast<int>(m.type)));
}

// Stores the chain leaf first; the key exchange code later calls peer_chain_.front(), which the
// check for an empty list makes valid.
Status ClientEngine::HandleCertificate12(const HandshakeMessage& m) {
  auto cert = ParseCertificate(m.Body(), false);
  if (!cert) return Abort(Alert::kDecodeError, cert.error().Message());
  if (cert->entries.empty()) return Abort(Alert::kDecodeError, "tls: server sent no certificate");
  peer_chain_.clear();
  for (auto& e : cert->entries) peer_chain_.push_back(std::move(e.data));
  if (!cfg_->insecure_skip_verify) {
    if (!cfg_->root_verifier) return Abort(Alert::kInternalError, "tls: no certificate verifier configured");
    auto ok = cfg_->root_verifier->Verify(peer_chain_, cfg_->server_name, Now());
    if (!ok) {
      return Abort(Alert::kBadCertificate,
                   fmt::format("tls: failed to verify certificate: {}", ok.error().Message()));
    }
  }
  // This callback also runs when insecure_skip_verify is set, so a caller can replace the usual
  // verification with its own.
  if (cfg_->verify_peer_certificate) {
    auto ok = cfg_->verify_peer_certificate(peer_chain_);
    if (!ok) return Abort(Alert::kBadCertificate, ok.error().Message());
  }
  state_.peer_certificates = peer_chain_;
  Add12(m.raw);
  step_ = Step::kServerKeyExchange12;
  return {};
}

// Checks the server's signed ECDHE parameters, then agrees on the premaster secret. The client's
// public key is only prepared here, because its certificate message must go out first.
Status ClientEngine::HandleServerKeyExchange12(const HandshakeMessage& m) {
  Reader r(m.Body());
  uint8_t curve_type;
  uint16_t group, scheme;
  ByteView point, sig;
  size_t params_len = 0;
  if (!r.U8(&curve_type) || !r.U16(&group) || !r.Prefixed8(&point) || point.empty()) {
    return Abort(Alert::kDecodeError, "tls: malformed server key exchange");
  }
  // Measured before the scheme is read, as the signature covers just the curve type, group and
  // point. For X25519 that is 1 + 2 + 1 + 32 = 36 bytes.
  params_len = m.Body().size() - r.Remaining();
  if (!r.U16(&scheme) || !r.Prefixed16(&sig) || !r.Empty()) {
    return Abort(Alert::kDecodeError, "tls: malformed server key exchange");
  }
  std::vector<uint16_t> groups = ListOf(hello_->msg, kExtSupportedGroups);
  // Curve type 3 means a named curve. The hello may list further groups, so the three this
  // exchange supports are checked separately.
  if (curve_type != 3 || !Contains(groups, group) ||
      (group != kGroupX25519 && group != kGroupSecp256r1 && group != kGroupSecp384r1)) {
    return Abort(Alert::kIllegalParameter,
                 fmt::format("tls: server chose curve 0x{:04x}, which the hello did not offer", group));
  }
  if (!Contains(ListOf(hello_->msg, kExtSignatureAlgorithms), scheme)) {
    return Abort(Alert::kIllegalParameter,
                 fmt::format("tls: server signed with scheme 0x{:04x}, which the hello did not offer",
                             scheme));
  }
  auto spki = CertificateSPKI(peer_chain_.front());
  if (!spki) return Abort(Alert::kBadCertificate, spki.error().Message());
  auto key = crypto::PublicKey::FromSpki(*spki);
  if (!key) return Abort(Alert::kUnsupportedCertificate, key.error().Message());
  bool rsa_key = key->Type() == crypto::KeyType::kRsa || key->Type() == crypto::KeyType::kRsaPss;
  if (rsa_key != (suite_->kex == KeyExchange::kECDHE_RSA)) {
    return Abort(Alert::kIllegalParameter, "tls: the certificate's key does not fit the cipher suite");
  }
  // The signature covers client random, server random and parameters, in that order. For X25519
  // that makes 32 + 32 + 36 = 100 bytes, and the randoms tie it to this handshake.
  Bytes signed_data(hello_->msg.random.begin(), hello_->msg.random.end());
  signed_data.insert(signed_data.end(), server_random_.begin(), server_random_.end());
  ByteView params = m.Body().first(params_len);
  signed_data.insert(signed_data.end(), params.begin(), params.end());
  auto s = static_cast<crypto::SignatureScheme>(scheme);
  if (!crypto::SchemeFitsKey(s, key->Type())) {
    return Abort(Alert::kIllegalParameter, "tls: signature scheme does not fit the certificate key");
  }
  if (!key->Verify(s, signed_data, sig)) {
    return Abort(Alert::kDecryptError, "tls: invalid signature by the server certificate");
  }
  const auto g = static_cast<crypto::KexGroup>(group);
  // A private key configured for this group is used first; without one a fresh key is generated.
  auto made = std::ranges::find(cfg_->tls12_ecdhe_keys, group, &KeyShareKey::group);
  auto mine = made != cfg_->tls12_ecdhe_keys.end() ? crypto::KeyShare::FromPrivateKey(g, made->private_key)
                                                   : crypto::KeyShare::Generate(g);
  if (!mine) return Abort(Alert::kInternalError, mine.error().Message());
  auto secret = mine->Agree(point);
  if (!secret) return Abort(Alert::kIllegalParameter, "tls: invalid server key share");
  pre_master_ = std::move(*secret);
  ByteView pub = mine->PublicKey();
  Writer ckx;
  ckx.Prefixed8(pub);
  client_kx_ = ckx.Take();
  state_.group = group;
  Add12(m.raw);
  step_ = Step::kServerHelloDone12;
  return {};
}

// Sends the certificate if asked for, the key exchange, the certificate verify if a certificate
// went out, ChangeCipherSpec and Finished. Each message joins the transcript as it is sent, and
// the secrets are derived between them.
Status ClientEngine::SendClientFlight12() {
  if (suite_->kex == KeyExchange::kRSA) {
    // The premaster secret goes to the server under its RSA key.
    pre_master_ = crypto::SecretBytes(48);
    Rand(pre_master_.span());
    // The premaster secret begins with the hello's legacy version, 0x0303, and the other 46 bytes
    // stay random.
    pre_master_[0] = 3;
    pre_master_[1] = 3;
    auto spki = CertificateSPKI(peer_chain_.front());
    if (!spki) return Abort(Alert::kBadCertificate, spki.error().Message());
    auto key = crypto::PublicKey::FromSpki(*spki);
    if (!key || key->Type() != crypto::KeyType::kRsa) {
      return Abort(Alert::kUnsupportedCertificate, "tls: RSA key exchange needs an RSA certificate");
    }
    auto enc = key->RsaEncryptPkcs1(pre_master_);
    if (!enc) return Abort(Alert::kInternalError, enc.error().Message());
    Writer w;
    w.Prefixed16(*enc);
    client_kx_ = w.Take();
  }
  if (client_kx_.empty()) return Abort(Alert::kUnexpectedMessage, "tls: server key exchange missing");
  // The client certificate, when the server asks and one fits a scheme it
  // takes; otherwise an empty list, and the server decides.
  const Certificate* cert = nullptr;
  std::optional<uint16_t> scheme;
  if (cert_request12_ && !cfg_->certificates.empty() && cfg_->certificates.front().key &&
      !cfg_->certificates.front().chain.empty()) {
    const Certificate& c = cfg_->certificates.front();
    // The server's order decides: the first fitting scheme wins. An RSA key asked for 0x0403
    // (ECDSA) and then 0x0804 (RSA-PSS) passes over the first and signs with the second. An empty
    // allowed list sets no limit.
    for (uint16_t s : requested_schemes12_) {
      const auto& allowed = c.supported_signature_algorithms;
      if (!allowed.empty() && !Contains(allowed, s)) continue;
      if (crypto::SchemeFitsKey(static_cast<crypto::SignatureScheme>(s), c.key->Type())) {
        cert = &c;
        scheme = s;
        break;
      }
    }
  }
  if (cert_request12_) {
    CertificateMsg msg;
    if (cert) {
      for (const auto& der : cert->chain) msg.entries.push_back({der, {}});
    }
    Bytes raw = Marshal(msg, false);
    Add12(raw);
    if (auto st = SendHandshake(raw); !st) return st;
  }
  Bytes ckx = WrapHandshake(HandshakeType::kClientKeyExchange, client_kx_);
  Add12(ckx);
  if (auto st = SendHandshake(ckx); !st) return st;

  // The extended master secret's session hash ends with the key exchange,
  // before the certificate verify.
  master12_ = MasterSecret12(suite_->hash, pre_master_, extended_master_, Hash12(),
                             hello_->msg.random, server_random_);
  pre_master_ = {};
  if (cert) {
    // TLS 1.2 signs the handshake messages themselves.
    auto sig = cert->key->Sign(static_cast<crypto::SignatureScheme>(*scheme), transcript12_);
    if (!sig) return Abort(Alert::kInternalError, sig.error().Message());
    Bytes cv = Marshal(CertificateVerifyMsg{*scheme, std::move(*sig)});
    Add12(cv);
    if (auto st = SendHandshake(cv); !st) return st;
  }
  KeyBlock12 kb = DeriveKeyBlock12(*suite_, master12_, hello_->msg.random, server_random_);
  auto write = RecordCipher12::New(*suite_, kb.client);
  auto read = RecordCipher12::New(*suite_, kb.server);
  if (!write || !read) return Abort(Alert::kInternalError, "tls: cannot set up the record keys");
  // Held back because the server's records stay in plaintext until its own ChangeCipherSpec.
  pending_read12_ = std::move(*read);
  // Must come before the write keys are set: this record itself goes out unprotected, and the
  // Finished is the first one under the new keys.
  SendChangeCipherSpec();
  SetWriteProtection(std::move(*write));
  // The hash is taken before the Finished is added, since a Finished does not cover itself. Adding
  // it afterwards matters too, as the server's Finished covers the client's.
  Bytes fin = MarshalFinished(FinishedVerifyData12(suite_->hash, master12_, true, Hash12()));
  Add12(fin);
  if (auto st = SendHandshake(fin); !st) return st;
  step_ = Step::kChangeCipherSpec12;
  return {};
}

Status ClientEngine::OnChangeCipherSpec(ByteView body) {
  if (!tls12_mode_) return Engine::OnChangeCipherSpec(body);
  // pending_read12_ is filled by the client's flight, so an earlier ChangeCipherSpec has no keys
  // to switch to and is refused.
  if (step_ != Step::kChangeCipherSpec12 || body.size() != 1 || body[0] != 1) {
    return Abort(Alert::kUnexpectedMessage, "tls: unexpected ChangeCipherSpec record");
  }
  if (expect_ticket12_) {
    // The server promised a ticket and sent none; nothing depends on it.
    expect_ticket12_ = false;
  }
  if (auto st = SetReadProtection(std::move(pending_read12_)); !st) return st;
  step_ = Step::kFinished12;
  return {};
}

Status ClientEngine::HandleFinished12(const HandshakeMessage& m) {
  // The transcript now ends with the client's Finished, or with the ticket if one came. The
  // server's Finished is not part of its own hash.
  Bytes want = FinishedVerifyData12(suite_->hash, master12_, false, Hash12());
  if (m.Body().size() != want.size()) return Abort(Alert::kDecodeError, "tls: malformed finished");
  if (!crypto::ConstantTimeEqual(m.Body(), want)) {
    return Abort(Alert::kDecryptError, "tls: invalid server finished hash");
  }
  // Nothing more is derived from the transcript or the master secret, so both are dropped before
  // the handshake is reported complete.
  transcript12_.clear();
  master12_ = {};
  state_.server_name = cfg_->server_name;
  step_ = Step::kDone;
  CompleteHandshake();
  return {};
}

}  // namespace tarvok::lib::tls
