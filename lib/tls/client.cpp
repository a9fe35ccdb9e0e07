#include "lib/tls/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/crypto/kex.h"
#include "lib/crypto/sign.h"
#include "lib/tls/cert_compression.h"
#include "lib/tls/signature.h"
#include "lib/tls/x509.h"

namespace tarvok::lib::tls {
namespace {

constexpr uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
constexpr uint8_t kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::vector<uint16_t> ListOf(const ClientHello& h, uint16_t ext) {
  const Extension* e = FindExtension(h.extensions, ext);
  if (!e) return {};
  auto l = ext == kExtSupportedVersions ? ParseClientVersions(e->data) : ParseU16List(e->data);
  return l ? *l : std::vector<uint16_t>{};
}

}  // namespace

const Error& ErrECHRejected() {
  static const Error& e = *new Error(Error::Sentinel("tls: server rejected ECH"));
  return e;
}

Result<KeyShareEntry> MakeKeyShare(uint16_t group, KeyShareKey* key) {
  bool kyber_draft = group == kGroupX25519Kyber768Draft00;
  crypto::KexGroup g;
  switch (group) {
    case kGroupSecp256r1: g = crypto::KexGroup::kP256; break;
    case kGroupSecp384r1: g = crypto::KexGroup::kP384; break;
    case kGroupX25519: g = crypto::KexGroup::kX25519; break;
    case kGroupX25519MLKEM768:
    case kGroupX25519Kyber768Draft00: g = crypto::KexGroup::kX25519MlKem768; break;
    default: return Fail(Error::New(fmt::format("tls: no key share for group 0x{:04x}", group)));
  }
  auto share = crypto::KeyShare::Generate(g);
  if (!share) return Fail(share.error());
  key->group = group;
  key->private_key = crypto::SecretBytes(share->PrivateKey());
  ByteView pub = share->PublicKey();
  KeyShareEntry e{group, Bytes(pub.begin(), pub.end())};
  if (kyber_draft) {
    // The draft puts the X25519 half first. Its encapsulation key has the
    // same form as ML-KEM's, so the offer looks right on the wire; a
    // server that picks the draft group is refused at its answer.
    ByteView x = pub.last(32);
    ByteView kem = pub.first(pub.size() - 32);
    e.key_exchange.assign(x.begin(), x.end());
    e.key_exchange.insert(e.key_exchange.end(), kem.begin(), kem.end());
  }
  key->share = std::make_shared<const crypto::KeyShare>(std::move(*share));
  return e;
}

Result<std::unique_ptr<ClientEngine>> ClientEngine::New(std::shared_ptr<const Config> cfg,
                                                        HelloID id) {
  if (!cfg) return Fail(Error::New("tls: no configuration"));
  if (cfg->server_name.empty() && !cfg->insecure_skip_verify) {
    return Fail(Error::New("tls: either server_name or insecure_skip_verify must be set"));
  }
  HelloShape shape;
  if (id.Empty()) {
    shape = DefaultShape(cfg->cipher_suites, cfg->curve_preferences, cfg->min_version,
                         cfg->max_version);
  } else {
    auto s = ShapeFor(id);
    if (!s) return Fail(s.error());
    shape = std::move(*s);
  }
  // A browser shape keeps its own suites, groups and extensions; only the
  // versions it offers are bounded, and its ticket extension goes when
  // tickets are off.
  if (auto limited = LimitVersions(&shape, cfg->min_version, cfg->max_version); !limited) {
    return Fail(limited.error());
  }
  if (cfg->session_tickets_disabled) std::erase(shape.extensions, kExtSessionTicket);

  return std::unique_ptr<ClientEngine>(new ClientEngine(std::move(cfg), std::move(shape), id.Empty()));
}

ClientEngine::ClientEngine(std::shared_ptr<const Config> cfg, HelloShape shape, bool plain)
    : Engine(std::move(cfg)), shape_(std::move(shape)), plain_(plain) {}

uint16_t ClientEngine::MinVersion() const {
  // QUIC clients must not offer anything older than TLS 1.3 (RFC 9001 4.2).
  if (QUIC() && cfg_->min_version < kVersionTLS13) return kVersionTLS13;
  return cfg_->min_version;
}

bool ClientEngine::Accepts(uint16_t version) const {
  uint16_t min_version = MinVersion();
  return (min_version == 0 || version >= min_version) &&
         (cfg_->max_version == 0 || version <= cfg_->max_version);
}

const std::vector<KeyShareKey>& ClientEngine::KeyShareKeys() const {
  static const std::vector<KeyShareKey>& none = *new std::vector<KeyShareKey>();
  return hello_ ? hello_->keys : none;
}

Status ClientEngine::BuildHandshakeState(TimePoint now) {
  if (started_) return Fail(Error::New("tls: hello already sent"));
  if (QUIC()) {
    // The QUIC hooks come after construction, so the 1.3 floor is put on
    // the shape here; the plain shape is made again without its 1.2 suites.
    if (plain_) {
      shape_ = DefaultShape(cfg_->cipher_suites, cfg_->curve_preferences, MinVersion(),
                            cfg_->max_version);
    }
    if (auto limited = LimitVersions(&shape_, MinVersion(), cfg_->max_version); !limited) {
      return limited;
    }
  }
  HelloParams p;
  p.server_name = cfg_->server_name;
  p.alpn = cfg_->next_protos;
  p.rand = [this](std::span<uint8_t> b) { Rand(b); };
  p.make_key_share = MakeKeyShare;
  if (QUIC()) {
    // QUIC hellos carry the transport parameters and no session ID.
    p.extra.push_back({kExtQUICTransportParametersCodepoint, OwnTransportParameters()});
    p.empty_session_id = true;
  }
  ech_.reset();
  if (!cfg_->encrypted_client_hello_config_list.empty()) {
    if (QUIC()) return Fail(Error::New("tls: ECH over QUIC is not supported"));
    auto list = ParseECHConfigList(cfg_->encrypted_client_hello_config_list);
    if (!list) return Fail(list.error());
    const ECHConfig* pick = PickECHConfig(*list);
    if (!pick) return Fail(Error::New("tls: no valid ECH configs"));
    ech_.emplace();
    ech_->config = *pick;
    p.ech_inner = true;
  }
  session_.reset();
  cache_key_ = cfg_->server_name;
  if (cfg_->client_session_cache && !cfg_->session_tickets_disabled) {
    auto s = cfg_->client_session_cache->Get(cache_key_);
    const SuiteInfo* info = s ? LookupSuite(s->suite) : nullptr;
    if (s && info && now < s->received + std::chrono::seconds(s->lifetime_s) &&
        Contains(shape_.cipher_suites, s->suite)) {
      session_ = std::move(*s);
      p.psk = OfferedPSKs{{{session_->ticket, 0}}, {Bytes(crypto::HashSize(info->hash), 0)}};
    }
  }
  // QUIC early data rides on a session that allows any amount of it
  // (RFC 9001 4.6.1) and whose protocol we still offer.
  early_offered_ = false;
  if (QUIC() && cfg_->early_data && session_ && session_->max_early_data == 0xffffffff) {
    const auto& offered = p.alpn.empty() ? shape_.alpn : p.alpn;
    early_offered_ = std::find(offered.begin(), offered.end(), session_->alpn) != offered.end();
    p.early_data = early_offered_;
  }
  auto built = BuildHello(shape_, p);
  if (!built) return Fail(built.error());
  hello_ = std::move(*built);
  return {};
}

const Bytes& ClientEngine::EarlyTransportParameters() const {
  static const Bytes& none = *new Bytes();
  return early_offered_ && session_ ? session_->quic_transport_parameters : none;
}

Status ClientEngine::FillBinders(bool after_retry) {
  if (!session_) return {};
  Bytes& raw = hello_->raw;
  const SuiteInfo* info = LookupSuite(session_->suite);
  size_t hash_len = crypto::HashSize(info->hash);
  size_t binders = BindersSize({Bytes(hash_len)});
  if (hello_->msg.extensions.empty() || hello_->msg.extensions.back().type != kExtPreSharedKey ||
      raw.size() < binders + 4) {
    return Fail(Error::New("tls: pre_shared_key must be the last extension"));
  }
  // The ticket's age, obfuscated, sits just before the binders.
  auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - session_->received);
  uint32_t age = static_cast<uint32_t>(age_ms.count()) + session_->age_add;
  uint8_t* at = raw.data() + raw.size() - binders - 4;
  at[0] = static_cast<uint8_t>(age >> 24);
  at[1] = static_cast<uint8_t>(age >> 16);
  at[2] = static_cast<uint8_t>(age >> 8);
  at[3] = static_cast<uint8_t>(age);

  Transcript t(info->hash);
  if (after_retry) {
    t.Add(first_hello_raw_);
    t.ReplaceWithMessageHash();
    t.Add(hrr_raw_);
  }
  t.Add(ByteView(raw).first(raw.size() - binders));
  KeySchedule ks(info->hash, session_->psk);
  Bytes binder = FinishedMAC(info->hash, ks.BinderKey(false), t.Sum());
  std::copy(binder.begin(), binder.end(), raw.end() - static_cast<ptrdiff_t>(hash_len));
  // Keep the structured hello in step with the bytes: the extension is
  // the tail of the message.
  auto& ext = hello_->msg.extensions.back().data;
  std::copy(raw.end() - static_cast<ptrdiff_t>(ext.size()), raw.end(), ext.begin());
  return {};
}

Status ClientEngine::Start(TimePoint now) {
  if (started_) return {};
  if (!hello_) {
    auto built = BuildHandshakeState(now);
    if (!built) return built;
  }
  now_ = now;
  // The outer hello is made from the inner one as it stands now, binders
  // included.
  Padding outer_padding = Padding::kNone;
  if (ech_) {
    auto prepared = PrepareECHInner(&*hello_);
    if (!prepared) return Fail(prepared.error());
    outer_padding = *prepared;
  }
  auto filled = FillBinders(false);
  if (!filled) return filled;
  if (ech_) {
    auto outer = SealECHOuter(*hello_, outer_padding, &*ech_, [this](std::span<uint8_t> b) { Rand(b); });
    if (!outer) return Fail(outer.error());
    ech_outer_ = std::move(*outer);
    ech_outer_raw_ = ech_outer_->raw;
  }
  started_ = true;
  first_hello_raw_ = hello_->raw;
  SendFirstHello(ech_outer_ ? ech_outer_->raw : hello_->raw);
  if (early_offered_) {
    // The early secret is the PSK's over the hello as sent, binders included.
    const SuiteInfo* info = LookupSuite(session_->suite);
    Transcript hello_only(info->hash);
    hello_only.Add(hello_->raw);
    KeySchedule ks(info->hash, session_->psk);
    quic_->SetWriteSecret(QUICLevel::kEarlyData, info->id, ks.ClientEarlyTrafficSecret(hello_only.Sum()));
  }
  return {};
}

Status ClientEngine::OnHandshake(const HandshakeMessage& m) {
  if (tls12_mode_) return OnHandshake12(m);
  switch (m.type) {
    case HandshakeType::kServerHello:
      if (step_ == Step::kServerHello && started_) return HandleServerHello(m);
      break;
    case HandshakeType::kEncryptedExtensions:
      if (step_ == Step::kEncryptedExtensions) return HandleEncryptedExtensions(m);
      break;
    case HandshakeType::kCertificateRequest:
      if (step_ == Step::kCertificateRequestOrCertificate) return HandleCertificateRequest(m);
      break;
    case HandshakeType::kCertificate:
      if (step_ == Step::kCertificateRequestOrCertificate || step_ == Step::kCertificate) {
        return HandleCertificate(m, m.Body());
      }
      break;
    case HandshakeType::kCompressedCertificate:
      if ((step_ == Step::kCertificateRequestOrCertificate || step_ == Step::kCertificate) &&
          FindExtension(hello_->msg.extensions, kExtCompressCertificate)) {
        auto c = ParseCompressedCertificate(m.Body());
        if (!c) return Abort(Alert::kDecodeError, c.error().Message());
        if (!Contains(shape_.cert_compression, c->algorithm)) {
          return Abort(Alert::kIllegalParameter,
                       "tls: server compressed its certificate with an algorithm not offered");
        }
        auto body = DecompressCertificate(c->algorithm, c->compressed, c->uncompressed_length,
                                          kMaxCertificateSize);
        if (!body) return Abort(Alert::kBadCertificate, body.error().Message());
        return HandleCertificate(m, *body);
      }
      break;
    case HandshakeType::kCertificateVerify:
      if (step_ == Step::kCertificateVerify) return HandleCertificateVerify(m);
      break;
    case HandshakeType::kFinished:
      if (step_ == Step::kFinished) return HandleFinished(m);
      break;
    case HandshakeType::kNewSessionTicket:
      if (step_ == Step::kDone) return HandleNewSessionTicket(m);
      break;
    default: break;
  }
  return Abort(Alert::kUnexpectedMessage,
               fmt::format("tls: unexpected handshake message of type {}", static_cast<int>(m.type)));
}

Status ClientEngine::CheckServerHelloCommon(const ServerHello& sh, bool hrr) {
  const Bytes& raw = hello_->raw;
  // The session ID as it went out (a caller may have changed the bytes).
  ByteView sent_sid = ByteView(raw).subspan(kHelloSessionIDOffset, raw[kHelloSessionIDOffset - 1]);
  if (!std::equal(sh.session_id.begin(), sh.session_id.end(), sent_sid.begin(), sent_sid.end())) {
    return Abort(Alert::kIllegalParameter, "tls: server did not echo the session ID");
  }
  if (sh.compression_method != 0) {
    return Abort(Alert::kIllegalParameter, "tls: server chose a compression method");
  }
  if (!Contains(hello_->msg.cipher_suites, sh.cipher_suite) || !IsTLS13Suite(sh.cipher_suite) ||
      !LookupSuite(sh.cipher_suite)) {
    return Abort(Alert::kIllegalParameter,
                 fmt::format("tls: server chose cipher suite 0x{:04x}, which the hello did not offer",
                             sh.cipher_suite));
  }
  if (suite_ && suite_->id != sh.cipher_suite) {
    return Abort(Alert::kIllegalParameter, "tls: server changed its cipher suite after the retry");
  }
  for (const auto& e : sh.extensions) {
    // A retry's cookie is the one extension the hello cannot have offered.
    bool retry_cookie = hrr && e.type == kExtCookie;
    if (!retry_cookie && !FindExtension(hello_->msg.extensions, e.type)) {
      return Abort(Alert::kUnsupportedExtension,
                   fmt::format("tls: server sent extension {}, which the hello did not offer", e.type));
    }
    bool allowed = e.type == kExtSupportedVersions || e.type == kExtKeyShare ||
                   (hrr ? e.type == kExtCookie : e.type == kExtPreSharedKey);
    if (!allowed) {
      return Abort(Alert::kIllegalParameter,
                   fmt::format("tls: extension {} does not belong in a server hello", e.type));
    }
  }
  const Extension* sv = FindExtension(sh.extensions, kExtSupportedVersions);
  auto version = sv ? ParseServerVersion(sv->data) : Result<uint16_t>(Fail(Error::New("")));
  if (!version || *version != kVersionTLS13 || !Accepts(kVersionTLS13) ||
      !Contains(ListOf(hello_->msg, kExtSupportedVersions), kVersionTLS13)) {
    return Abort(Alert::kIllegalParameter, "tls: server chose a version the hello did not offer");
  }
  return {};
}

Status ClientEngine::HandleServerHello(const HandshakeMessage& m) {
  auto sh = ParseServerHello(m.Body());
  if (!sh) return Abort(Alert::kDecodeError, sh.error().Message());
  if (sh->IsHelloRetryRequest()) return HandleHelloRetryRequest(*sh, m);

  if (!FindExtension(sh->extensions, kExtSupportedVersions)) {
    // A TLS 1.2 (or older) answer. A 1.3 server that was made to answer
    // this way marks its random (RFC 8446 4.1.3).
    // Only a hello that offered TLS 1.3 may take it for a downgrade: a
    // 1.3 server marks every 1.2 answer.
    ByteView tail = ByteView(sh->random).last(8);
    bool offered13 = Contains(ListOf(hello_->msg, kExtSupportedVersions), kVersionTLS13);
    if (offered13 && (std::equal(tail.begin(), tail.end(), kDowngrade12) ||
                      std::equal(tail.begin(), tail.end(), kDowngrade11))) {
      return Abort(Alert::kIllegalParameter,
                   "tls: downgrade attempt detected, possibly due to a MitM attack or a broken "
                   "middlebox");
    }
    if (ech_) return Abort(Alert::kProtocolVersion, Error::Wrap("tls: server rejected ECH", ErrECHRejected()));
    return HandleServerHello12(*sh, m);
  }
  if (ech_ && !ech_outer_raw_.empty() && !state_.ech_accepted && !ech_rejected_) DecideECH(*sh, m);
  auto common = CheckServerHelloCommon(*sh, false);
  if (!common) return common;
  suite_ = LookupSuite(sh->cipher_suite);

  const Extension* psk = FindExtension(sh->extensions, kExtPreSharedKey);
  if (psk) {
    Reader r(psk->data);
    uint16_t index;
    if (!r.U16(&index) || !r.Empty()) return Abort(Alert::kDecodeError, "tls: malformed pre_shared_key");
    if (!session_ || index != 0) {
      return Abort(Alert::kIllegalParameter, "tls: server chose a PSK the hello did not offer");
    }
    if (LookupSuite(session_->suite)->hash != suite_->hash) {
      return Abort(Alert::kIllegalParameter, "tls: server chose a suite that does not fit the PSK");
    }
    psk_mode_ = true;
  }

  const Extension* ks = FindExtension(sh->extensions, kExtKeyShare);
  if (!ks) {
    return Abort(Alert::kMissingExtension, "tls: server sent no key share");
  }
  auto share = ParseServerKeyShare(ks->data);
  if (!share) return Abort(Alert::kDecodeError, share.error().Message());
  if (hrr_seen_ && share->group != hrr_group_) {
    return Abort(Alert::kIllegalParameter, "tls: server chose another group than it asked for");
  }
  const KeyShareKey* key = nullptr;
  for (const auto& k : hello_->keys) {
    if (k.group == share->group) key = &k;
  }
  if (!key) {
    return Abort(Alert::kIllegalParameter,
                 fmt::format("tls: server chose group 0x{:04x}, for which the hello sent no key share",
                             share->group));
  }
  if (key->group == kGroupX25519Kyber768Draft00) {
    return Abort(Alert::kHandshakeFailure, "tls: the X25519Kyber768Draft00 group is not supported");
  }
  crypto::KexGroup g = static_cast<crypto::KexGroup>(key->group);
  std::optional<crypto::KeyShare> rebuilt;
  const crypto::KeyShare* mine = key->share.get();
  if (!mine || mine->Group() != g) {
    auto made = crypto::KeyShare::FromPrivateKey(g, key->private_key);
    if (!made) return Abort(Alert::kInternalError, made.error().Message());
    mine = &rebuilt.emplace(std::move(*made));
  }
  auto secret = mine->Agree(share->key_exchange);
  // The shares are spent: the connection does not keep them, nor their
  // private keys, for the rest of its life (a hybrid share holds a
  // 2,400-byte expanded key, and an ephemeral key that outlives its
  // handshake would let a later memory leak open the recorded session).
  mine = nullptr;
  rebuilt.reset();
  for (auto& k : hello_->keys) {
    k.share.reset();
    k.private_key = crypto::SecretBytes();
  }
  if (!secret) return Abort(Alert::kIllegalParameter, "tls: invalid server key share");

  transcript_.emplace(suite_->hash);
  if (hrr_seen_) {
    transcript_->Add(first_hello_raw_);
    transcript_->ReplaceWithMessageHash();
    transcript_->Add(hrr_raw_);
  }
  transcript_->Add(hello_->raw);
  transcript_->Add(m.raw);

  schedule_.emplace(suite_->hash, psk_mode_ ? ByteView(session_->psk) : ByteView());
  schedule_->SetSharedSecret(*secret);
  Bytes th = transcript_->Sum();
  client_hs_secret_ = schedule_->ClientHandshakeTrafficSecret(th);
  server_hs_secret_ = schedule_->ServerHandshakeTrafficSecret(th);
  auto set = SetReadSecret(*suite_, server_hs_secret_);
  if (!set) return set;
  // A middle-box compatible client sends its change_cipher_spec before
  // anything encrypted (RFC 8446 D.4).
  if (!sent_ccs_ && !hello_->msg.session_id.empty()) {
    SendChangeCipherSpec();
    sent_ccs_ = true;
  }
  set = SetWriteSecret(*suite_, client_hs_secret_);
  if (!set) return set;

  state_.version = kVersionTLS13;
  state_.cipher_suite = suite_->id;
  state_.group = share->group;
  step_ = Step::kEncryptedExtensions;
  return {};
}

void ClientEngine::DecideECH(const ServerHello& sh, const HandshakeMessage& m) {
  const SuiteInfo* info = LookupSuite(sh.cipher_suite);
  if (info) {
    Bytes want = ECHAcceptConfirmation(info->hash, hello_->msg.random, hello_->raw, m.raw);
    if (crypto::ConstantTimeEqual(want, ByteView(sh.random).last(8))) {
      state_.ech_accepted = true;
      ech_outer_.reset();
      return;
    }
  }
  // Everything from here on is checked against the hello the server saw.
  ech_rejected_ = true;
  hello_ = std::move(*ech_outer_);
  ech_outer_.reset();
  session_.reset();
}

Status ClientEngine::HandleHelloRetryRequest(const ServerHello& sh, const HandshakeMessage& m) {
  if (hrr_seen_) return Abort(Alert::kUnexpectedMessage, "tls: second HelloRetryRequest");
  if (ech_) {
    return Abort(Alert::kHandshakeFailure, "tls: HelloRetryRequest after an ECH offer is not supported");
  }
  auto common = CheckServerHelloCommon(sh, true);
  if (!common) return common;
  const Extension* ks = FindExtension(sh.extensions, kExtKeyShare);
  const Extension* cookie = FindExtension(sh.extensions, kExtCookie);
  if (!ks && !cookie) {
    return Abort(Alert::kIllegalParameter, "tls: HelloRetryRequest asks for no change");
  }
  std::vector<uint16_t> groups = ListOf(hello_->msg, kExtSupportedGroups);
  uint16_t group = 0;
  if (ks) {
    auto g = ParseHRRKeyShare(ks->data);
    if (!g) return Abort(Alert::kDecodeError, g.error().Message());
    group = *g;
    bool had_share = false;
    for (const auto& k : hello_->keys) had_share |= k.group == group;
    if (IsGrease(group) || !Contains(groups, group) || had_share) {
      return Abort(Alert::kIllegalParameter,
                   fmt::format("tls: HelloRetryRequest asks for group 0x{:04x}, which does not fit "
                               "the hello", group));
    }
  }
  suite_ = LookupSuite(sh.cipher_suite);
  hrr_seen_ = true;
  hrr_raw_ = m.raw;
  hrr_group_ = group;

  auto& exts = hello_->msg.extensions;
  // A retry rejects early data: the second hello offers none.
  early_offered_ = false;
  std::erase_if(exts, [](const Extension& e) { return e.type == kExtEarlyData || e.type == kExtCookie; });
  if (ks) {
    KeyShareKey key;
    auto share = MakeKeyShare(group, &key);
    if (!share) return Abort(Alert::kHandshakeFailure, share.error().Message());
    hello_->keys = {std::move(key)};
    FindExtension(exts, kExtKeyShare)->data = MarshalClientKeyShares({*share});
  } else {
    // A retry for the cookie alone keeps the first hello's shares.
    hrr_group_ = 0;
  }
  if (cookie) {
    auto at = exts.end();
    if (!exts.empty() && exts.back().type == kExtPreSharedKey) --at;
    exts.insert(at, *cookie);
  }
  if (session_) {
    const SuiteInfo* info = LookupSuite(session_->suite);
    if (info->hash != suite_->hash) {
      std::erase_if(exts, [](const Extension& e) { return e.type == kExtPreSharedKey; });
      session_.reset();
    }
  }
  auto rebuilt = hello_->Rebuild();
  if (!rebuilt) return Abort(Alert::kInternalError, rebuilt.error().Message());
  if (retry_hello_hook_) retry_hello_hook_(&*hello_);
  auto filled = FillBinders(true);
  if (!filled) return Abort(Alert::kInternalError, filled.error().Message());
  if (!sent_ccs_ && !hello_->msg.session_id.empty()) {
    SendChangeCipherSpec();
    sent_ccs_ = true;
  }
  return SendHandshake(hello_->raw);
}

Status ClientEngine::HandleEncryptedExtensions(const HandshakeMessage& m) {
  auto exts = ParseEncryptedExtensions(m.Body());
  if (!exts) return Abort(Alert::kDecodeError, exts.error().Message());
  for (const auto& e : *exts) {
    if (!FindExtension(hello_->msg.extensions, e.type)) {
      return Abort(Alert::kUnsupportedExtension,
                   fmt::format("tls: server sent extension {}, which the hello did not offer", e.type));
    }
    switch (e.type) {
      case kExtKeyShare:
      case kExtSupportedVersions:
      case kExtPreSharedKey:
      case kExtPSKModes:
      case kExtCookie:
      case kExtSignatureAlgorithms:
      case kExtPadding:
      case kExtStatusRequest:
      case kExtSCT:
        return Abort(Alert::kIllegalParameter,
                     fmt::format("tls: extension {} does not belong in encrypted extensions", e.type));
      default: break;
    }
  }
  if (const Extension* alpn = FindExtension(*exts, kExtALPN)) {
    auto protos = ParseALPN(alpn->data);
    if (!protos) return Abort(Alert::kDecodeError, protos.error().Message());
    auto offered = ParseALPN(FindExtension(hello_->msg.extensions, kExtALPN)->data);
    if (protos->size() != 1 || !offered ||
        std::find(offered->begin(), offered->end(), protos->front()) == offered->end()) {
      return Abort(Alert::kIllegalParameter, "tls: server chose an application protocol not offered");
    }
    state_.negotiated_protocol = protos->front();
  }
  if (const Extension* sni = FindExtension(*exts, kExtServerName); sni && !sni->data.empty()) {
    return Abort(Alert::kDecodeError, "tls: server_name acknowledgement is not empty");
  }
  if (FindExtension(*exts, kExtEarlyData)) {
    if (!early_offered_ || !psk_mode_) {
      return Abort(Alert::kIllegalParameter, "tls: server accepted early data that was not sent");
    }
    if (suite_->id != session_->suite || state_.negotiated_protocol != session_->alpn) {
      return Abort(Alert::kIllegalParameter, "tls: server accepted early data for another suite or protocol");
    }
    state_.early_data_accepted = true;
  }
  if (const Extension* retry = FindExtension(*exts, kExtEncryptedClientHello)) {
    if (!ech_rejected_ && ech_) {
      return Abort(Alert::kUnsupportedExtension, "tls: server sent ECH retry configurations after accepting ECH");
    }
    if (ech_rejected_) ech_retry_configs_ = retry->data;
  }
  server_alps_ = FindExtension(*exts, kExtALPS) || FindExtension(*exts, kExtALPSOld);
  if (auto st = TakePeerTransportParameters(*exts); !st) return st;
  if (QUIC() && state_.negotiated_protocol.empty()) {
    return Abort(Alert::kNoApplicationProtocol, "tls: QUIC needs an application protocol");
  }
  transcript_->Add(m.raw);
  step_ = psk_mode_ ? Step::kFinished : Step::kCertificateRequestOrCertificate;
  return {};
}

Status ClientEngine::HandleCertificateRequest(const HandshakeMessage& m) {
  auto req = ParseCertificateRequest(m.Body());
  if (!req) return Abort(Alert::kDecodeError, req.error().Message());
  if (!req->context.empty()) {
    return Abort(Alert::kIllegalParameter, "tls: certificate request with a context in the handshake");
  }
  cert_request_ = std::move(*req);
  transcript_->Add(m.raw);
  step_ = Step::kCertificate;
  return {};
}

Status ClientEngine::HandleCertificate(const HandshakeMessage& m, ByteView body) {
  auto cert = ParseCertificate(body, true);
  if (!cert) return Abort(Alert::kDecodeError, cert.error().Message());
  if (!cert->context.empty()) {
    return Abort(Alert::kIllegalParameter, "tls: server certificate with a request context");
  }
  if (cert->entries.empty()) return Abort(Alert::kDecodeError, "tls: server sent no certificate");
  peer_chain_.clear();
  for (auto& e : cert->entries) peer_chain_.push_back(std::move(e.data));
  if (!cfg_->insecure_skip_verify) {
    if (!cfg_->root_verifier) {
      return Abort(Alert::kInternalError, "tls: no certificate verifier configured");
    }
    // A server that did not take our ECH offer must prove the public name.
    const std::string& name = ech_rejected_ ? ech_->config.public_name : cfg_->server_name;
    auto ok = cfg_->root_verifier->Verify(peer_chain_, name, Now());
    if (!ok) {
      return Abort(Alert::kBadCertificate,
                   fmt::format("tls: failed to verify certificate: {}", ok.error().Message()));
    }
  }
  if (cfg_->verify_peer_certificate) {
    auto ok = cfg_->verify_peer_certificate(peer_chain_);
    if (!ok) return Abort(Alert::kBadCertificate, ok.error().Message());
  }
  state_.peer_certificates = peer_chain_;
  // A compressed certificate enters the transcript as it was sent.
  transcript_->Add(m.raw);
  step_ = Step::kCertificateVerify;
  return {};
}

Status ClientEngine::HandleCertificateVerify(const HandshakeMessage& m) {
  auto cv = ParseCertificateVerify(m.Body());
  if (!cv) return Abort(Alert::kDecodeError, cv.error().Message());
  std::vector<uint16_t> offered = ListOf(hello_->msg, kExtSignatureAlgorithms);
  offered.insert(offered.end(), cfg_->extra_signature_schemes.begin(), cfg_->extra_signature_schemes.end());
  if (!Contains(offered, cv->scheme) || !AllowedInTLS13(cv->scheme)) {
    return Abort(Alert::kIllegalParameter,
                 fmt::format("tls: server signed with scheme 0x{:04x}, which the hello did not offer",
                             cv->scheme));
  }
  auto bad = VerifyHandshakeSignature(peer_chain_.front(), cv->scheme,
                                      SignedContent13(false, transcript_->Sum()), cv->signature);
  if (bad) return Abort(*bad);
  transcript_->Add(m.raw);
  step_ = Step::kFinished;
  return {};
}

Status ClientEngine::SendClientAuth() {
  const Certificate* cert = cfg_->certificates.empty() ? nullptr : &cfg_->certificates.front();
  std::optional<uint16_t> scheme;
  if (cert && cert->key && !cert->chain.empty()) {
    const Extension* sa = FindExtension(cert_request_->extensions, kExtSignatureAlgorithms);
    auto wanted = ParseU16List(sa->data);
    if (!wanted) return Abort(Alert::kDecodeError, wanted.error().Message());
    scheme = PickScheme(*cert, *wanted);
  }
  CertificateMsg msg;
  msg.context = cert_request_->context;
  if (scheme) {
    for (const auto& der : cert->chain) msg.entries.push_back({der, {}});
  }
  Bytes raw = Marshal(msg, true);
  transcript_->Add(raw);
  auto sent = SendHandshake(raw);
  if (!sent) return sent;
  if (!scheme) return {};
  auto sig = cert->key->Sign(static_cast<crypto::SignatureScheme>(*scheme),
                             SignedContent13(true, transcript_->Sum()));
  if (!sig) return Abort(Alert::kInternalError, sig.error().Message());
  Bytes cv = Marshal(CertificateVerifyMsg{*scheme, std::move(*sig)});
  transcript_->Add(cv);
  return SendHandshake(cv);
}

Status ClientEngine::HandleFinished(const HandshakeMessage& m) {
  Bytes expected = FinishedMAC(suite_->hash, server_hs_secret_, transcript_->Sum());
  if (m.Body().size() != expected.size()) return Abort(Alert::kDecodeError, "tls: malformed finished");
  if (!crypto::ConstantTimeEqual(m.Body(), expected)) {
    return Abort(Alert::kDecryptError, "tls: invalid server finished hash");
  }
  if (ech_rejected_) {
    return Abort(Alert::kECHRequired, Error::Wrap(ech_retry_configs_.empty()
                                                      ? "tls: server rejected ECH"
                                                      : "tls: server rejected ECH and sent retry configurations",
                                                  ErrECHRejected()));
  }
  transcript_->Add(m.raw);
  schedule_->SetMaster();
  Bytes th = transcript_->Sum();
  SecretBytes client_ap = schedule_->ClientApplicationTrafficSecret(th);
  SecretBytes server_ap = schedule_->ServerApplicationTrafficSecret(th);
  SetExporterSecret(*suite_, schedule_->ExporterMasterSecret(th));
  auto set = SetReadSecret(*suite_, server_ap);
  if (!set) return set;

  if (server_alps_) {
    // The server took our ALPS offer; the client's settings follow in its
    // own EncryptedExtensions (empty settings: the defaults).
    uint16_t type = FindExtension(hello_->msg.extensions, kExtALPS) ? kExtALPS : kExtALPSOld;
    Bytes ee = MarshalEncryptedExtensions({{type, {}}});
    transcript_->Add(ee);
    auto sent = SendHandshake(ee);
    if (!sent) return sent;
  }
  if (cert_request_) {
    auto sent = SendClientAuth();
    if (!sent) return sent;
  }
  Bytes fin = MarshalFinished(FinishedMAC(suite_->hash, client_hs_secret_, transcript_->Sum()));
  transcript_->Add(fin);
  auto sent = SendHandshake(fin);
  if (!sent) return sent;
  set = SetWriteSecret(*suite_, client_ap);
  if (!set) return set;
  resumption_secret_ = schedule_->ResumptionMasterSecret(transcript_->Sum());
  SetApplicationSecrets(*suite_, std::move(server_ap), std::move(client_ap));
  client_hs_secret_ = {};
  server_hs_secret_ = {};
  state_.did_resume = psk_mode_;
  state_.server_name = cfg_->server_name;
  if (psk_mode_) {
    state_.peer_certificates = session_->peer_certificates;
    state_.group = hrr_group_ ? hrr_group_ : state_.group;
  }
  step_ = Step::kDone;
  CompleteHandshake();
  return {};
}

Status ClientEngine::HandleNewSessionTicket(const HandshakeMessage& m) {
  auto t = ParseNewSessionTicket(m.Body());
  if (!t) return Abort(Alert::kDecodeError, t.error().Message());
  if (t->lifetime > 7 * 24 * 3600) {
    return Abort(Alert::kIllegalParameter, "tls: ticket lifetime beyond seven days");
  }
  if (!cfg_->client_session_cache || cfg_->session_tickets_disabled || t->lifetime == 0) return {};
  ClientSession s;
  s.suite = suite_->id;
  s.psk = ResumptionPSK(suite_->hash, resumption_secret_, t->nonce);
  s.ticket = std::move(t->ticket);
  s.lifetime_s = t->lifetime;
  s.age_add = t->age_add;
  s.received = Now();
  s.alpn = state_.negotiated_protocol;
  s.peer_certificates = state_.peer_certificates;
  s.quic_transport_parameters = PeerTransportParameters();
  if (const Extension* ed = FindExtension(t->extensions, kExtEarlyData); ed && ed->data.size() == 4) {
    s.max_early_data = (static_cast<uint32_t>(GetU16(ed->data.data())) << 16) |
                       GetU16(ed->data.data() + 2);
  }
  cfg_->client_session_cache->Put(cache_key_, std::move(s));
  return {};
}

}  // namespace tarvok::lib::tls
