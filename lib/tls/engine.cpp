/*
 * Turns received bytes into handshake messages and application data, and outgoing messages into
 * records, without any I/O of its own. Feed cuts the input into records, opens them once read_ is
 * set and passes the content on by type: alerts, application data for app_, or handshake bytes
 * whose messages reach the derived class through OnHandshake. What is sent as records gathers in
 * out_ until TakeOutput. In QUIC mode the hooks take the place of records, and FeedHandshake that
 * of Feed. The first error stays in failed_, and feeding, writing and key updates return it from
 * then on.
 */
#include "lib/tls/engine.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarvok::lib::tls {

// The sentinel is never destroyed, so errors that wrap it can still be matched late in the
// process's life.
const Error& ErrRemoteAlert() {
  static const Error& e = *new Error(Error::Sentinel("tls: remote error"));
  return e;
}

Engine::Engine(std::shared_ptr<const Config> cfg) : cfg_(std::move(cfg)) {}

// A random source in the configuration replaces the system's entirely. Failure of the system
// source is thrown, not returned as a Status, so it bypasses Abort and queues no alert.
void Engine::Rand(std::span<uint8_t> out) const {
  if (cfg_->rand) {
    cfg_->rand(out);
    return;
  }
  // A CSPRNG that fails cannot be worked around; a bug report is better
  // than a predictable key.
  if (!crypto::RandomBytes(out)) throw std::runtime_error("tls: system random source failed");
}

std::unexpected<Error> Engine::Abort(Alert alert, std::string message) {
  return Abort(alert, Error::New(std::move(message)));
}

// The first failure wins: a later call queues no second alert and returns the stored error, not
// the one it was given. The QUIC branch sets failed_, which makes the record branch below it a
// no-op, so QUIC alerts never land in out_.
std::unexpected<Error> Engine::Abort(Alert alert, Error err) {
  if (!failed_ && quic_) {
    failed_ = std::move(err);
    sent_alert_ = alert;
    quic_->SendAlert(write_level_, alert);
  }
  if (!failed_) {
    failed_ = std::move(err);
    sent_alert_ = alert;
    uint8_t body[2] = {static_cast<uint8_t>(AlertLevel::kFatal), static_cast<uint8_t>(alert)};
    // The alert must go out under the current keys if there are any, as the peer would otherwise
    // refuse it. A failed Seal is ignored because the connection is ending with the first error
    // anyway.
    if (write_) {
      (void)write_->Seal(&out_, ContentType::kAlert, body);
    } else {
      AppendRecord(&out_, ContentType::kAlert, kVersionTLS12, body);
    }
  }
  return Fail(failed_);
}

void Engine::SetQUIC(QUICHooks* hooks, Bytes transport_parameters) {
  quic_ = hooks;
  own_transport_parameters_ = std::move(transport_parameters);
}

Status Engine::TakePeerTransportParameters(const std::vector<Extension>& exts) {
  if (!quic_) return {};
  const Extension* tp = FindExtension(exts, kExtQUICTransportParametersCodepoint);
  if (!tp) return Abort(Alert::kMissingExtension, "tls: peer sent no QUIC transport parameters");
  peer_transport_parameters_ = tp->data;
  return {};
}

Status Engine::FeedHandshake(QUICLevel level, ByteView data, TimePoint now) {
  if (failed_) return Fail(failed_);
  if (!quic_) return Fail(Error::New("tls: not in QUIC mode"));
  now_ = now;
  // Checked before buffering, so bytes from another level never join the message stream.
  // read_level_ moves on in SetReadSecret, called while a message is being handled.
  if (level != read_level_) {
    return Abort(Alert::kUnexpectedMessage, "tls: handshake data at the wrong encryption level");
  }
  handshake_.Feed(data);
  for (;;) {
    ProtocolError err;
    auto m = handshake_.Next(&err);
    if (!m) {
      // Next returns nothing both for a broken message and for one that is still incomplete; an
      // empty error text means the latter, and the bytes wait for the next call.
      if (!err.message.empty()) return Abort(err);
      return {};
    }
    if (state_.handshake_complete && m->type == HandshakeType::kKeyUpdate) {
      return Abort(Alert::kUnexpectedMessage, "tls: key update in QUIC");
    }
    auto handled = OnHandshake(*m);
    if (!handled) {
      // A handler that failed through Abort has already queued its alert. One that returned a bare
      // error, such as a cipher that could not be made, still has to be turned into a fatal
      // internal error here.
      if (failed_) return Fail(failed_);
      return Abort(Alert::kInternalError, handled.error().Message());
    }
  }
}

// Takes any split of the stream. If the input holds a 600-byte record and 400 bytes of a longer
// one, the first is handled in place and the 400 are copied into records_. The next call then
// skips the first loop, because its bytes continue that record and do not start with a header.
Status Engine::Feed(ByteView in, TimePoint now) {
  if (failed_) return Fail(failed_);
  if (quic_) return Fail(Error::New("tls: QUIC handshake bytes go through FeedHandshake"));
  now_ = now;
  // Whole records straight from the input while none is held back: the
  // bulk of a stream takes no copy on its way in.
  while (records_.Buffered() == 0) {
    ProtocolError err;
    // The limit is worked out anew for each record, since handling the previous one may have
    // installed read keys.
    auto size = WholeRecord(in, read_ ? read_->MaxCiphertext() : kMaxCiphertext12, &err);
    if (!size) {
      if (!err.message.empty()) return Abort(err);
      break;
    }
    auto handled = HandleWireRecord(in.first(*size));
    if (!handled) return handled;
    in = in.subspan(*size);
    // Whatever follows close_notify in the same input is dropped.
    if (peer_closed_) return {};
  }
  if (in.empty()) return {};
  records_.Feed(in);
  for (;;) {
    ProtocolError err;
    auto r = records_.Next(read_ ? read_->MaxCiphertext() : kMaxCiphertext12, &err);
    if (!r) {
      if (!err.message.empty()) return Abort(err);
      return {};
    }
    auto handled = HandleRecord(std::move(*r));
    if (!handled) return handled;
    if (peer_closed_) return {};
  }
}

// Application data after the handshake takes the short way and is decrypted directly into app_.
// Other records are copied into a Record and go through HandleRecord, which knows the rules for
// the handshake phase.
Status Engine::HandleWireRecord(ByteView record) {
  auto outer = static_cast<ContentType>(record[0]);
  ByteView fragment = record.subspan(kRecordHeaderSize);
  if (!read_ || outer != ContentType::kApplicationData || !state_.handshake_complete) {
    Record r;
    r.type = outer;
    r.version = GetU16(record.data() + 1);
    r.fragment.assign(fragment.begin(), fragment.end());
    return HandleRecord(std::move(r));
  }
  // Application data opens straight into what ReadApp hands out.
  if (app_pos_ == app_.size()) {
    app_.clear();
    app_pos_ = 0;
  }
  size_t at = app_.size();
  // Makes room for the ciphertext length, an upper bound for the plaintext, and trims afterwards.
  // In TLS 1.3, with 100 unread bytes and a 50-byte fragment, app_ grows to 150; without padding,
  // the 16-byte tag and the type byte leave n = 33, so it ends at 133.
  app_.resize(at + fragment.size());
  ProtocolError err;
  size_t n = 0;
  auto inner = read_->OpenInto(record.first(kRecordHeaderSize), fragment,
                               std::span<uint8_t>(app_).subspan(at), &n, &err);
  if (!inner) {
    // Cuts the unauthenticated bytes off again so that ReadApp cannot hand them out.
    app_.resize(at);
    return Abort(err);
  }
  if (*inner == ContentType::kApplicationData) {
    app_.resize(at + n);
    // An empty record does not end a run of key updates; HandleContent keeps the same rule.
    if (n > 0) key_updates_in_a_row_ = 0;
    return {};
  }
  // The hidden type turned out to be something else, such as an alert or a key update. Its content
  // is copied out before app_ shrinks, because it must not be readable as application data.
  Bytes content(app_.begin() + static_cast<ptrdiff_t>(at), app_.begin() + static_cast<ptrdiff_t>(at + n));
  app_.resize(at);
  return HandleContent(*inner, content);
}

Status Engine::HandleRecord(Record r) {
  ContentType type = r.type;
  // In TLS 1.3 this record comes in the clear even when read keys exist, so it must be caught
  // before decryption. In TLS 1.2 with read keys set it is encrypted like the rest, and once
  // opened HandleContent refuses it.
  if (type == ContentType::kChangeCipherSpec && !(tls12_records_ && read_)) {
    return OnChangeCipherSpec(r.fragment);
  }
  if (read_) {
    if (!tls12_records_ && type != ContentType::kApplicationData) {
      return Abort(Alert::kUnexpectedMessage, "tls: plaintext record under encryption");
    }
    ProtocolError err;
    // Open leaves the plaintext in r.fragment and returns the real content type, which in TLS 1.3
    // the outer header does not show.
    auto inner = read_->Open(&r, &err);
    if (!inner) return Abort(err);
    type = *inner;
  } else if (type == ContentType::kApplicationData) {
    return Abort(Alert::kUnexpectedMessage, "tls: application data before the handshake");
  } else if (r.fragment.size() > kMaxPlaintext) {
    // Needed because Feed, while there are no keys, lets records through up to the larger
    // ciphertext limit.
    return Abort(Alert::kRecordOverflow, "tls: plaintext record too long");
  }
  return HandleContent(type, r.fragment);
}

Status Engine::HandleContent(ContentType type, ByteView fragment) {
  switch (type) {
    case ContentType::kAlert: return HandleAlert(fragment);
    case ContentType::kApplicationData:
      // HandleRecord can still get here early, as read keys for the handshake exist before it is
      // complete.
      if (!state_.handshake_complete) {
        return Abort(Alert::kUnexpectedMessage, "tls: application data before the handshake");
      }
      if (fragment.empty()) return {};
      key_updates_in_a_row_ = 0;
      if (app_pos_ == app_.size()) {
        app_.clear();
        app_pos_ = 0;
      }
      app_.insert(app_.end(), fragment.begin(), fragment.end());
      return {};
    case ContentType::kHandshake: {
      if (fragment.empty()) return Abort(Alert::kUnexpectedMessage, "tls: empty handshake record");
      handshake_.Feed(fragment);
      // One record may hold several messages and one message may span records; an unfinished rest
      // stays in handshake_.
      for (;;) {
        ProtocolError err;
        auto m = handshake_.Next(&err);
        if (!m) {
          if (!err.message.empty()) return Abort(err);
          return {};
        }
        // Asked anew for each message, since the one before may have completed the handshake.
        auto handled = state_.handshake_complete ? HandlePostHandshake(*m) : OnHandshake(*m);
        if (!handled) {
          if (failed_) return Fail(failed_);
          return Abort(Alert::kInternalError, handled.error().Message());
        }
      }
    }
    default: return Abort(Alert::kUnexpectedMessage, "tls: unexpected record type");
  }
}

// A close_notify sets a flag and is no error, so this side may go on writing. Other alerts end the
// connection without an alert in reply, and sent_alert_ stays empty.
Status Engine::HandleAlert(ByteView body) {
  if (body.size() != 2) return Abort(Alert::kDecodeError, "tls: malformed alert");
  auto desc = static_cast<Alert>(body[1]);
  if (desc == Alert::kCloseNotify) {
    peer_closed_ = true;
    return {};
  }
  // TLS 1.3 treats every other alert as fatal, whatever its level says.
  if (!failed_) {
    failed_ = Errorf("tls: remote error: {}", AlertName(desc));
    // Wraps the sentinel under the same text, so callers can recognise a remote alert without
    // comparing strings.
    failed_ = Error::Wrap(failed_.Message(), ErrRemoteAlert());
  }
  return Fail(failed_);
}

Status Engine::OnChangeCipherSpec(ByteView body) {
  // TLS 1.3 peers may send one for middle boxes during the handshake; it
  // means nothing and is dropped.
  if (state_.handshake_complete || body.size() != 1 || body[0] != 1) {
    return Abort(Alert::kUnexpectedMessage, "tls: unexpected ChangeCipherSpec record");
  }
  return {};
}

// For TLS 1.2, an empty HelloRequest is refused with a warning and anything else is fatal. For TLS
// 1.3, key updates are handled here and other messages go to OnHandshake.
Status Engine::HandlePostHandshake(const HandshakeMessage& m) {
  if (tls12_records_) {
    if (m.type == HandshakeType::kHelloRequest && m.Body().empty()) {
      // Renegotiation is never done, even where Config::renegotiation
      // would allow it; a warning says so and the
      // connection goes on.
      uint8_t body[2] = {static_cast<uint8_t>(AlertLevel::kWarning),
                         static_cast<uint8_t>(Alert::kNoRenegotiation)};
      return write_->Seal(&out_, ContentType::kAlert, body);
    }
    return Abort(Alert::kUnexpectedMessage, "tls: unexpected handshake message after the handshake");
  }
  if (m.type != HandshakeType::kKeyUpdate) return OnHandshake(m);
  auto request = ParseKeyUpdate(m.Body());
  if (!request) return Abort(Alert::kDecodeError, request.error().Message());
  // Bytes after a KeyUpdate must be under the new keys, so anything left over from the same record
  // breaks the protocol.
  if (handshake_.Pending()) {
    return Abort(Alert::kUnexpectedMessage, "tls: key update in the middle of a message");
  }
  // A peer that only ever updates keys would keep us busy for nothing.
  if (++key_updates_in_a_row_ > 32) {
    return Abort(Alert::kUnexpectedMessage, "tls: too many key updates");
  }
  read_app_secret_ = NextTrafficSecret(app_suite_->hash, read_app_secret_);
  auto set = SetReadSecret(*app_suite_, read_app_secret_);
  if (!set) return set;
  // The answer does not ask for another update, or the two sides would go on answering each other.
  // After close_notify nothing more may be sent, so the answer is left out.
  if (*request && !sent_close_) return KeyUpdate(false);
  return {};
}

Bytes Engine::TakeOutput() {
  Bytes out;
  out.swap(out_);
  return out;
}

// Moves app_pos_ forward instead of erasing, so small reads do not shift the buffer; it is emptied
// once everything is read. A result of 0 does not mean the end of the stream, which PeerClosed
// reports.
size_t Engine::ReadApp(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), app_.size() - app_pos_);
  std::copy_n(app_.begin() + static_cast<ptrdiff_t>(app_pos_), n, buf.begin());
  app_pos_ += n;
  if (app_pos_ == app_.size()) {
    app_.clear();
    app_pos_ = 0;
  }
  return n;
}

Status Engine::WriteApp(ByteView data) {
  if (failed_) return Fail(failed_);
  if (quic_) return Fail(Error::New("tls: QUIC carries the application data"));
  if (!state_.handshake_complete) return Fail(Error::New("tls: write before the handshake"));
  if (sent_close_) return Fail(Error::New("tls: write after close_notify"));
  // Allows 22 extra bytes for each record. For 40000 bytes, 40000 / 16384 + 1 gives 3 records
  // (16384, 16384 and 7232 bytes), so 66 more are reserved.
  out_.reserve(out_.size() + data.size() + (data.size() / kMaxPlaintext + 1) * 22);
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxPlaintext);
    auto sealed = write_->Seal(&out_, ContentType::kApplicationData, data.first(n));
    if (!sealed) return Abort(Alert::kInternalError, sealed.error().Message());
    data = data.subspan(n);
  }
  return {};
}

// Repeated calls, and calls after a failure, succeed without queuing anything, because the closing
// alert has already gone out or the connection is dead.
Status Engine::CloseNotify() {
  if (sent_close_ || failed_) return {};
  sent_close_ = true;
  uint8_t body[2] = {static_cast<uint8_t>(AlertLevel::kWarning), 0};
  if (write_) return write_->Seal(&out_, ContentType::kAlert, body);
  AppendRecord(&out_, ContentType::kAlert, kVersionTLS12, body);
  return {};
}

Status Engine::KeyUpdate(bool request_peer) {
  if (failed_) return Fail(failed_);
  if (quic_) return Fail(Error::New("tls: QUIC updates its keys itself"));
  if (!state_.handshake_complete || !app_suite_) {
    return Fail(Error::New("tls: key update needs a finished TLS 1.3 handshake"));
  }
  // The message has to be sealed under the old keys, since the peer switches its read keys only
  // after reading it. Deriving the next secret first would make it unreadable.
  auto sent = SendHandshake(MarshalKeyUpdate(request_peer));
  if (!sent) return sent;
  write_app_secret_ = NextTrafficSecret(app_suite_->hash, write_app_secret_);
  return SetWriteSecret(*app_suite_, write_app_secret_);
}

// Does not consult write_ or write_level_: the first hello is in the clear by definition. A hello
// of 20000 bytes becomes records of 16384 and 3616.
void Engine::SendFirstHello(ByteView msg) {
  if (quic_) {
    quic_->WriteHandshake(QUICLevel::kInitial, msg);
    return;
  }
  while (!msg.empty()) {
    size_t n = std::min(msg.size(), kMaxPlaintext);
    AppendRecord(&out_, ContentType::kHandshake, kVersionTLS10, msg.first(n));
    msg = msg.subspan(n);
  }
}

Status Engine::SendHandshake(ByteView msg) {
  if (quic_) {
    quic_->WriteHandshake(write_level_, msg);
    return {};
  }
  while (!msg.empty()) {
    size_t n = std::min(msg.size(), kMaxPlaintext);
    if (write_) {
      auto sealed = write_->Seal(&out_, ContentType::kHandshake, msg.first(n));
      if (!sealed) return sealed;
    } else {
      AppendRecord(&out_, ContentType::kHandshake, kVersionTLS12, msg.first(n));
    }
    msg = msg.subspan(n);
  }
  return {};
}

void Engine::SendPlaintext(ContentType type, ByteView data) {
  AppendRecord(&out_, type, kVersionTLS12, data);
}

// Goes out unencrypted even when write keys are already set.
void Engine::SendChangeCipherSpec() {
  if (quic_) return;
  uint8_t one = 1;
  AppendRecord(&out_, ContentType::kChangeCipherSpec, kVersionTLS12, ByteView(&one, 1));
}

Status Engine::SetReadSecret(const SuiteInfo& suite, ByteView secret) {
  if (quic_) {
    if (handshake_.Pending()) {
      return Abort(Alert::kUnexpectedMessage, "tls: key change in the middle of a message");
    }
    // Steps from initial to handshake to application and then stays there; early data is never
    // selected here.
    read_level_ = read_level_ == QUICLevel::kInitial ? QUICLevel::kHandshake : QUICLevel::kApplication;
    quic_->SetReadSecret(read_level_, suite.id, secret);
    return {};
  }
  auto c = RecordCipher13::New(suite, secret);
  if (!c) return Fail(c.error());
  return SetReadProtection(std::move(*c));
}

Status Engine::SetReadProtection(std::unique_ptr<RecordProtection> p) {
  // Half a message read under the old keys must not be finished with bytes under the new ones, so
  // keys change only at a message boundary.
  if (handshake_.Pending()) {
    return Abort(Alert::kUnexpectedMessage, "tls: key change in the middle of a message");
  }
  read_ = std::move(p);
  return {};
}

// Affects what is sealed from now on; records already in out_ keep their old keys. The last
// message meant for the old keys must therefore be sent before this call.
Status Engine::SetWriteSecret(const SuiteInfo& suite, ByteView secret) {
  if (quic_) {
    write_level_ = write_level_ == QUICLevel::kInitial ? QUICLevel::kHandshake : QUICLevel::kApplication;
    quic_->SetWriteSecret(write_level_, suite.id, secret);
    return {};
  }
  auto c = RecordCipher13::New(suite, secret);
  if (!c) return Fail(c.error());
  write_ = std::move(*c);
  return {};
}

Result<Bytes> Engine::ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const {
  if (!state_.handshake_complete || !exporter_suite_) {
    return std::unexpected(Error::New("tls: keying material is exported only after a TLS 1.3 handshake"));
  }
  crypto::HashAlgorithm alg = exporter_suite_->hash;
  // HKDF-Expand yields at most 255 hash lengths, 8160 bytes with SHA-256. The label's length is
  // stored in one byte and includes the 6-byte prefix "tls13 ", which leaves 249 for the caller.
  if (length > 255 * crypto::HashSize(alg) || label.size() > 249) {
    return std::unexpected(Error::New("tls: keying material request too long"));
  }
  // TLS-Exporter(label, context, length) =
  //   HKDF-Expand-Label(Derive-Secret(exporter secret, label, ""),
  //                     "exporter", Hash(context), length)
  crypto::Hash empty(alg);
  // The hash of no input stands where Derive-Secret usually takes the transcript.
  SecretBytes per_label = crypto::DeriveSecret(alg, exporter_secret_, label, empty.Peek());
  crypto::Hash context_hash(alg);
  context_hash.Update(context);
  SecretBytes out = crypto::HkdfExpandLabel(alg, per_label, "exporter", context_hash.Peek(), length);
  return Bytes(out.begin(), out.end());
}

// Installs no cipher, but keeps the secrets that later key updates derive from. The suite is held
// by pointer, so it must outlive the engine.
void Engine::SetApplicationSecrets(const SuiteInfo& suite, SecretBytes read, SecretBytes write) {
  app_suite_ = &suite;
  read_app_secret_ = std::move(read);
  write_app_secret_ = std::move(write);
}

}  // namespace tarvok::lib::tls
