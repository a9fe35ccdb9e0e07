/*
 * Runs the client side of an SSH connection as a state machine without I/O of its own: the caller
 * feeds bytes to Receive and collects bytes to send from TakeOutput. phase_ goes from kVersion
 * through kKex, kService and kAuth to kReady, with kEnded as the stop. Incoming packets pass from
 * ProcessInput through OnPacket to Dispatch, which picks the handler. Outgoing messages use Send,
 * which holds back what a key exchange forbids, or SendNow, which seals straight into out_. Start
 * must come first, as it queues the version line and the first KEXINIT.
 */
#include "lib/ssh/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/crypto/sign.h"
#include "lib/ssh/wire.h"

namespace tarvok::lib::ssh {

using lib::runtime::Errorf;

namespace {

// Lines a server may send before its version line, and their length.
constexpr size_t kMaxPreVersionLines = 1024;
constexpr size_t kMaxLine = 8192;
// Messages held back while a key exchange runs. The application makes a
// few; the rest answer the server's requests, and a server that keeps
// asking without answering our KEXINIT would grow them for ever.
constexpr size_t kMaxDeferred = 4096;

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool KexMessage(uint8_t type) { return type == kKexInit || type == kNewKeys || (type >= 30 && type <= 49); }

// Transport messages that may pass while a key exchange runs (RFC 4253
// section 7.1); everything else waits for NEWKEYS.
bool AllowedDuringKex(uint8_t type) { return (type >= 1 && type <= 4) || (type >= 20 && type <= 49); }

}  // namespace

// The order here is the order of the attempts: NextAuth takes methods from the front, so a key is
// tried before a password. "none" is asked for only when neither is configured.
Client::Client(ClientOptions options) : opt_(std::move(options)) {
  if (opt_.key) methods_.push_back("publickey");
  if (!opt_.password.empty()) methods_.push_back("password");
  if (methods_.empty()) methods_.push_back("none");
}

Client::~Client() = default;

void Client::Start() {
  out_.insert(out_.end(), opt_.version.begin(), opt_.version.end());
  out_.push_back('\r');
  out_.push_back('\n');
  StartKex();
}

std::vector<uint8_t> Client::TakeOutput() {
  std::vector<uint8_t> taken;
  taken.swap(out_);
  return taken;
}

// The swap hands the caller's emptied buffer to out_, so its capacity is used again for the next
// output instead of being allocated anew.
void Client::TakeOutput(std::vector<uint8_t>& into) {
  into.clear();
  into.swap(out_);
}

// Only the first failure counts; later calls return at once and keep the original error. The
// disconnect message is sent while phase_ is not yet kEnded, and a caller that wants none sent
// sets kEnded beforehand, as Dispatch does for the server's own disconnect.
void Client::Fail(DisconnectReason reason, Error why) {
  if (failed_) return;
  failed_ = why;
  if (phase_ != Phase::kEnded) {
    std::vector<uint8_t> m;
    Writer(m).U8(kDisconnect).U32(reason).Text(why.Message()).Text("");
    SendNow(m);
  }
  phase_ = Phase::kEnded;
  for (auto& [id, ch] : channels_) {
    // An open that was never answered becomes kFailed, while an established channel becomes
    // kClosed. An error the channel already had is kept.
    if (ch.state == ChannelState::kOpening) ch.state = ChannelState::kFailed;
    if (ch.state == ChannelState::kOpen) ch.state = ChannelState::kClosed;
    if (ch.error.empty()) ch.error = why.Message();
  }
}

void Client::Disconnect(std::string_view why) {
  Fail(kByApplication, Error::New(std::string(why)));
}

// Bypasses both the hold-back and the re-key check, so the caller must know that the message may
// go out now. Payload bytes and packets are counted towards the next re-key together with the
// received ones.
void Client::SendNow(std::span<const uint8_t> payload) {
  if (auto st = sealer_.Seal(payload, out_); !st) {
    // Only a failing random source gets here; nothing more may be sent.
    failed_ = st.error();
    phase_ = Phase::kEnded;
    return;
  }
  bytes_since_kex_ += payload.size();
  ++packets_since_kex_;
}

// The payload must not be empty, as its first byte decides whether it may pass during a key
// exchange. Held messages keep their order and are sent by OnNewKeys; with 4096 waiting, one more
// ends the connection.
void Client::Send(std::vector<uint8_t> payload) {
  if (phase_ == Phase::kEnded) return;
  if (kexing_ && !AllowedDuringKex(payload[0])) {
    if (deferred_.size() >= kMaxDeferred) {
      Fail(kProtocolError, Error::New("ssh: the server does not finish the key exchange"));
      return;
    }
    deferred_.push_back(std::move(payload));
    return;
  }
  SendNow(payload);
  MaybeRekey();
}

// first_kex_ keeps this from acting before the initial exchange is complete, and kexing_ from
// starting a second exchange inside a running one. Either limit alone is enough to start.
void Client::MaybeRekey() {
  if (!kexing_ && !first_kex_ && phase_ != Phase::kEnded &&
      (bytes_since_kex_ >= opt_.rekey_bytes || packets_since_kex_ >= opt_.rekey_packets)) {
    StartKex();
  }
}

void Client::Receive(std::span<const uint8_t> bytes) {
  if (phase_ == Phase::kEnded) return;
  if (in_pos_ > 0 && in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  ProcessInput();
  // Consumed bytes are erased after the loop and not per packet, which would move the rest of the
  // buffer each time. With 80,000 bytes buffered and 70,000 consumed, the last 10,000 move to the
  // front.
  if (in_pos_ > 0 && (in_pos_ == in_.size() || in_pos_ > 64 * 1024)) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
    in_pos_ = 0;
  }
}

// True means a line was consumed and the caller should look at phase_ again: it may have been a
// preliminary line or the version itself. False means either that more bytes are needed or that
// the connection has failed.
bool Client::ReadVersion() {
  auto begin = in_.begin() + static_cast<std::ptrdiff_t>(in_pos_);
  auto nl = std::find(begin, in_.end(), uint8_t{'\n'});
  if (nl == in_.end()) {
    // Without this limit a server that sends no newline could make in_ grow without end.
    if (static_cast<size_t>(in_.end() - begin) > kMaxLine) Fail(kProtocolError, Error::New("ssh: overlong version line"));
    return false;
  }
  std::string line(begin, nl);
  in_pos_ += line.size() + 1;
  // The line ending is no part of the version string that goes into the exchange hash; a leftover
  // '\r' would make the two sides' hashes differ.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLine) {
    Fail(kProtocolError, Error::New("ssh: overlong version line"));
    return false;
  }
  if (!line.starts_with("SSH-")) {
    if (++version_lines_ > kMaxPreVersionLines) {
      Fail(kProtocolError, Error::New("ssh: no version line from the server"));
      return false;
    }
    return true;
  }
  if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-")) {
    Fail(kProtocolError, Errorf("ssh: handshake failed: unsupported protocol version \"{}\"", line));
    return false;
  }
  server_version_ = std::move(line);
  phase_ = Phase::kKex;
  return true;
}

void Client::ProcessInput() {
  while (phase_ == Phase::kVersion) {
    if (!ReadVersion()) return;
  }
  while (phase_ != Phase::kEnded) {
    auto opened = opener_.Open(std::span(in_.data() + in_pos_, in_.size() - in_pos_));
    if (!opened) {
      // The reason code hangs on the word "authentication" in the opener's error text, so
      // rewording that text changes what the server is told.
      bool mac = opened.error().Message().find("authentication") != std::string::npos;
      Fail(mac ? kMacError : kProtocolError, opened.error());
      return;
    }
    // An empty result is an incomplete packet: its bytes stay in in_ until a later Receive brings
    // the rest.
    if (!*opened) return;
    in_pos_ += (*opened)->consumed;
    OnPacket((*opened)->payload);
  }
}

// Takes an already opened payload, past in_ and opener_, and ignores it before the version line
// has been read or after the end.
void Client::ReceivePayload(std::span<const uint8_t> payload) {
  if (phase_ == Phase::kVersion || phase_ == Phase::kEnded || payload.empty()) return;
  OnPacket(payload);
}

void Client::OnPacket(std::span<const uint8_t> payload) {
  // Counted before the dispatch, so that a NEWKEYS is wiped out with the old totals when OnNewKeys
  // sets the counters to zero.
  bytes_since_kex_ += payload.size();
  ++packets_since_kex_;
  Dispatch(payload);
  MaybeRekey();
}

void Client::Dispatch(std::span<const uint8_t> payload) {
  uint8_t type = payload[0];
  if (first_kex_ && !KexMessage(type)) {
    // Strict key exchange admits nothing else before the first NEWKEYS;
    // without it the harmless transport messages may pass.
    if (strict_ || type < kDisconnect || type > kDebug) {
      Fail(kProtocolError, Errorf("ssh: handshake failed: unexpected message {} during key exchange", type));
      return;
    }
  } else if (!their_kexinit_.empty() && !AllowedDuringKex(type)) {
    // Between its KEXINIT and its NEWKEYS the server may send nothing else.
    Fail(kProtocolError, Errorf("ssh: unexpected message {} during key exchange", type));
    return;
  }
  switch (type) {
    case kDisconnect: {
      Reader r(payload.subspan(1));
      uint32_t reason = 0;
      std::string text;
      (void)r.U32(reason);
      (void)r.Text(text);
      if (text.size() > 256) text.resize(256);
      // Set before Fail so that no disconnect is sent in answer to the server's.
      phase_ = Phase::kEnded;
      Fail(kByApplication, Errorf("ssh: disconnected by the server: {} (reason {})", text, reason));
      return;
    }
    case kIgnore:
    case kDebug:
    case kUnimplemented:
    case kUserauthBanner:
    case kRequestSuccess:
    case kRequestFailure:
      return;
    case kKexInit: OnKexInit(payload); return;
    case kNewKeys: OnNewKeys(); return;
    case kKexEcdhReply: OnEcdhReply(payload); return;
    case kExtInfo: OnExtInfo(payload); return;
    case kServiceAccept:
      // A break from this switch leads to the Fail at the end, so a message that comes in the
      // wrong phase ends the connection.
      if (phase_ != Phase::kService) break;
      phase_ = Phase::kAuth;
      NextAuth();
      return;
    case kUserauthSuccess:
      if (phase_ != Phase::kAuth) break;
      phase_ = Phase::kReady;
      return;
    case kUserauthFailure:
      if (phase_ != Phase::kAuth) break;
      OnAuthFailure(payload);
      return;
    case kUserauthInfo:
      // A password change request or an answer we never asked for: this
      // method has failed; the ones left are tried.
      if (phase_ != Phase::kAuth) break;
      NextAuth();
      return;
    case kGlobalRequest: OnGlobalRequest(payload); return;
    case kChannelOpen: OnServerChannelOpen(payload); return;
    default:
      if (type >= kChannelOpenConfirmation && type <= kChannelFailure) {
        if (phase_ != Phase::kReady) break;
        OnChannelMessage(type, payload);
        return;
      }
      if (KexMessage(type)) break;
      std::vector<uint8_t> m;
      // The reply names the rejected packet by its sequence number. The opener's counter has
      // already moved past that packet, hence the minus one.
      Writer(m).U8(kUnimplemented).U32(opener_.sequence() - 1);
      Send(std::move(m));
      return;
  }
  Fail(kProtocolError, Errorf("ssh: unexpected message {}", type));
}

// ---- key exchange

void Client::StartKex() {
  auto k = ClientKexInit(opt_.host_key_algorithms, opt_.ciphers);
  if (!k) {
    Fail(kKeyExchangeFailed, Errorf("ssh: handshake failed: {}", k.error().Message()));
    return;
  }
  if (!first_kex_) {
    // Only the first exchange carries the markers (strict key exchange
    // and ext-info are about that one).
    auto& l = k->lists[kKexAlgorithms];
    std::erase_if(l, [](const std::string& n) { return n == kStrictClient || n == kExtInfoClient; });
  }
  our_kex_ = std::move(*k);
  // The exact encoded bytes are kept, because OnEcdhReply hashes them; they must be the same bytes
  // that are sent.
  our_kexinit_ = EncodeKexInit(*our_kex_);
  kexing_ = true;
  sent_kexinit_ = true;
  SendNow(our_kexinit_);
}

void Client::OnKexInit(std::span<const uint8_t> payload) {
  // A non-empty their_kexinit_ marks an exchange the server has begun and not finished; OnNewKeys
  // clears it.
  if (!their_kexinit_.empty()) {
    Fail(kProtocolError, Error::New("ssh: KEXINIT during a key exchange"));
    return;
  }
  auto theirs = ParseKexInit(payload);
  if (!theirs) {
    Fail(kProtocolError, theirs.error());
    return;
  }
  // When the server starts a re-key, our KEXINIT has to answer it. If ours is already out, because
  // we started or both sides did at once, no second one is sent.
  if (!sent_kexinit_) StartKex();
  if (phase_ == Phase::kEnded) return;
  their_kexinit_.assign(payload.begin(), payload.end());
  auto algs = Negotiate(*our_kex_, *theirs);
  if (!algs) {
    Fail(kKeyExchangeFailed, Errorf("ssh: handshake failed: {}", algs.error().Message()));
    return;
  }
  if (first_kex_) {
    strict_ = algs->strict;
    // The counter reads 1 after exactly one packet. Had the server sent an ignore message first,
    // it would read 2, and strict mode refuses that.
    if (strict_ && opener_.sequence() != 1) {
      Fail(kProtocolError, Error::New("ssh: handshake failed: strict key exchange: KEXINIT was not the first packet"));
      return;
    }
  }
  algs_ = std::move(*algs);
  auto group = algs_.kex == "ecdh-sha2-nistp256" ? crypto::KexGroup::kP256 : crypto::KexGroup::kX25519;
  auto share = crypto::KeyShare::Generate(group);
  if (!share) {
    Fail(kKeyExchangeFailed, share.error());
    return;
  }
  share_.emplace(std::move(*share));
  std::vector<uint8_t> m;
  Writer(m).U8(kKexEcdhInit).String(share_->PublicKey());
  SendNow(m);
}

void Client::OnEcdhReply(std::span<const uint8_t> payload) {
  // share_ exists only between our key share and the server's reply, so a reply without a request,
  // or a second one, stops here.
  if (!share_) {
    Fail(kProtocolError, Error::New("ssh: unexpected key exchange reply"));
    return;
  }
  Reader r(payload.subspan(1));
  std::span<const uint8_t> host_key, server_share, signature;
  if (!r.String(host_key) || !r.String(server_share) || !r.String(signature)) {
    Fail(kProtocolError, Error::New("ssh: handshake failed: malformed key exchange reply"));
    return;
  }
  auto fail = [this](DisconnectReason reason, const Error& e) {
    Fail(reason, Errorf("ssh: handshake failed: {}", e.Message()));
  };
  if (server_share.size() != crypto::ServerShareSize(share_->Group())) {
    fail(kKeyExchangeFailed, Error::New("bad server key share"));
    return;
  }
  auto secret = share_->Agree(server_share);
  if (!secret) {
    fail(kKeyExchangeFailed, secret.error());
    return;
  }
  // Both sides must hash the same values in the same order, or the host's signature will not
  // verify. share_ can be dropped only after this, since its public key is one of the inputs.
  auto hash = ExchangeHash({opt_.version, server_version_, our_kexinit_, their_kexinit_, host_key,
                            share_->PublicKey(), server_share, secret->span()});
  share_.reset();
  if (auto st = VerifyHostSignature(algs_.host_key, host_key, signature, hash); !st) {
    fail(kKeyExchangeFailed, st.error());
    return;
  }
  if (first_kex_) {
    // The first exchange hash stays the session id for the whole connection. Later key derivations
    // and the public key signature use it, so a re-key must not replace it.
    session_id_.assign(hash.begin(), hash.end());
    host_key_.assign(host_key.begin(), host_key.end());
    // The check runs after the signature has verified, so the callback is asked only about a key
    // the server has shown it holds.
    if (opt_.host_key_check) {
      Reader kr(host_key);
      std::string type;
      (void)kr.Text(type);
      if (auto st = opt_.host_key_check(type, host_key); !st) {
        Fail(kHostKeyNotVerifiable, st.error());
        return;
      }
    }
  } else if (!std::equal(host_key.begin(), host_key.end(), host_key_.begin(), host_key_.end())) {
    fail(kHostKeyNotVerifiable, Error::New("the host key changed in a re-key"));
    return;
  }
  auto keys = DeriveKeys(algs_, secret->span(), hash, session_id_);
  if (!keys) {
    fail(kKeyExchangeFailed, keys.error());
    return;
  }
  // NEWKEYS is the last message under the old keys, so it is sealed before SetKeys switches the
  // sealer.
  std::vector<uint8_t> m{kNewKeys};
  SendNow(m);
  if (auto st = sealer_.SetKeys(keys->client_to_server); !st) {
    fail(kKeyExchangeFailed, st.error());
    return;
  }
  if (strict_) sealer_.ResetSequence();
  // Only the sending side has switched. The server's packets keep arriving under the old keys
  // until its own NEWKEYS, so the receiving keys wait here.
  pending_keys_.emplace(std::move(*keys));
}

void Client::OnNewKeys() {
  if (!pending_keys_) {
    Fail(kProtocolError, Error::New("ssh: unexpected NEWKEYS"));
    return;
  }
  if (auto st = opener_.SetKeys(pending_keys_->server_to_client); !st) {
    Fail(kKeyExchangeFailed, st.error());
    return;
  }
  if (strict_) opener_.ResetSequence();
  pending_keys_.reset();
  ++key_exchanges_;
  their_kexinit_.clear();
  kexing_ = false;
  sent_kexinit_ = false;
  bytes_since_kex_ = 0;
  packets_since_kex_ = 0;
  if (first_kex_) {
    first_kex_ = false;
    phase_ = Phase::kService;
    std::vector<uint8_t> m;
    Writer(m).U8(kServiceRequest).Text("ssh-userauth");
    // Sent ahead of the deferred messages, since the server has to accept the service before
    // anything that depends on it.
    SendNow(m);
  }
  // A message sent here can reach a re-key limit and start another exchange through Send. The loop
  // then stops, and the rest stay queued in order for the next NEWKEYS.
  while (!deferred_.empty() && !kexing_ && phase_ != Phase::kEnded) {
    auto m = std::move(deferred_.front());
    deferred_.pop_front();
    Send(std::move(m));
  }
}

// ---- authentication

void Client::OnExtInfo(std::span<const uint8_t> payload) {
  Reader r(payload.subspan(1));
  uint32_t count = 0;
  if (!r.U32(count)) return;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    std::span<const uint8_t> value;
    if (!r.Text(name) || !r.String(value)) return;
    if (name == "server-sig-algs") {
      // The extension's value is the bare comma-separated list, while NameList expects a length in
      // front, so the value is wrapped in one first.
      std::vector<uint8_t> wrapped;
      Writer(wrapped).String(value);
      Reader list(wrapped);
      if (list.NameList(server_sig_algs_)) have_sig_algs_ = true;
    }
  }
}

void Client::OnAuthFailure(std::span<const uint8_t> payload) {
  Reader r(payload.subspan(1));
  std::vector<std::string> allowed;
  bool partial = false;
  if (!r.NameList(allowed) || !r.Bool(partial)) {
    Fail(kProtocolError, Error::New("ssh: malformed authentication failure"));
    return;
  }
  // Methods the server no longer offers are dropped untried. With only "password" left here and an
  // answer listing just "publickey", nothing remains and NextAuth gives up.
  std::erase_if(methods_, [&](const std::string& m) { return !Contains(allowed, m); });
  NextAuth();
}

// Each call spends one method: it leaves methods_ before the request is built, so a refusal cannot
// bring it back. Running out ends the connection.
void Client::NextAuth() {
  if (methods_.empty()) {
    std::string why = opt_.key || !opt_.password.empty()
                          ? fmt::format("attempted methods [{}], no supported methods remain", fmt::join(tried_, " "))
                          : "no authentication method configured";
    Fail(kNoMoreAuthMethods, Errorf("ssh: unable to authenticate: {}", why));
    return;
  }
  current_method_ = methods_.front();
  methods_.erase(methods_.begin());
  tried_.push_back(current_method_);
  std::vector<uint8_t> m;
  Writer w(m);
  w.U8(kUserauthRequest).Text(opt_.user).Text("ssh-connection").Text(current_method_);
  if (current_method_ == "password") {
    // The false says that this is not a password change.
    w.Bool(false).Text(opt_.password);
  } else if (current_method_ == "publickey") {
    const auto& key = *opt_.key;
    using crypto::SignatureScheme;
    std::string alg = key.info.type;
    SignatureScheme scheme = SignatureScheme::kEd25519;
    if (alg == "ssh-rsa") {
      // Without the server's list only the original signature is sure to
      // be understood.
      alg = !have_sig_algs_                             ? "ssh-rsa"
            : Contains(server_sig_algs_, "rsa-sha2-512") ? "rsa-sha2-512"
            : Contains(server_sig_algs_, "rsa-sha2-256") ? "rsa-sha2-256"
                                                         : "ssh-rsa";
      scheme = alg == "rsa-sha2-512"   ? SignatureScheme::kRsaPkcs1Sha512
               : alg == "rsa-sha2-256" ? SignatureScheme::kRsaPkcs1Sha256
                                       : SignatureScheme::kRsaPkcs1Sha1;
    } else if (alg == "ecdsa-sha2-nistp256") {
      scheme = SignatureScheme::kEcdsaSecp256r1Sha256;
    } else if (alg == "ecdsa-sha2-nistp384") {
      scheme = SignatureScheme::kEcdsaSecp384r1Sha384;
    } else if (alg == "ecdsa-sha2-nistp521") {
      scheme = SignatureScheme::kEcdsaSecp521r1Sha512;
    }
    // Only the algorithm name follows the chosen hash; the public blob is sent as it is. An RSA
    // key may thus be announced as "rsa-sha2-256".
    w.Bool(true).Text(alg).String(key.info.public_blob);
    std::vector<uint8_t> signed_data;
    // The signature covers the session id and the request as written so far, so all fields before
    // the signature must already be in m and must not change afterwards.
    Writer(signed_data).String(session_id_).Raw(m);
    auto sig = key.key.Sign(scheme, signed_data);
    if (!sig) {
      Fail(kByApplication, Errorf("ssh: unable to authenticate: {}", sig.error().Message()));
      return;
    }
    std::vector<uint8_t> sig_bytes;
    // SSH carries an ECDSA signature as two integers, not as the DER structure the signer returns.
    // Signatures of the other key types go in unchanged.
    if (alg.starts_with("ecdsa-")) {
      auto parts = crypto::EcdsaSignatureFromDer(*sig);
      if (!parts) {
        Fail(kByApplication, Errorf("ssh: unable to authenticate: {}", parts.error().Message()));
        return;
      }
      Writer(sig_bytes).Mpint(parts->r).Mpint(parts->s);
    } else {
      sig_bytes = std::move(*sig);
    }
    std::vector<uint8_t> blob;
    Writer(blob).Text(alg).String(sig_bytes);
    w.String(blob);
  }
  Send(std::move(m));
}

void Client::OnGlobalRequest(std::span<const uint8_t> payload) {
  Reader r(payload.subspan(1));
  std::string name;
  bool want_reply = false;
  if (!r.Text(name) || !r.Bool(want_reply)) {
    Fail(kProtocolError, Error::New("ssh: malformed global request"));
    return;
  }
  // No global request is supported. The refusal goes through Send, so during a re-key it waits and
  // counts towards kMaxDeferred.
  if (want_reply) Send({kRequestFailure});
}

}  // namespace tarvok::lib::ssh
