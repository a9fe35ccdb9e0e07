/*
 * Builds both ends of a VMess exchange from the header, key and body primitives declared
 * elsewhere. The client turns its settings into a sealed request header, a body sealer and the
 * layout it expects the response in. The server takes an opened request header and derives the
 * matching layouts, so both ends reach the same keys without sending more. Response bytes gather
 * in a pending buffer until the response header is complete, then a body opener takes over and
 * gets what was left. The response header has to be sealed, or read, before the body that follows
 * it, because a legacy CFB body carries on the header's cipher stream.
 */
#include <cstring>

#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/hash.h"
#include "lib/vmess/vmess.h"

namespace tarvok::lib::vmess {
namespace {

namespace crypto = lib::crypto;

// Bounds how much NextResponse waits for: the two length bytes could otherwise ask for up to 65535
// bytes to be held in pending_.
constexpr size_t kMaxResponseHeader = 1024;

bool IsAead(Security s) { return s == Security::kAes128Gcm || s == Security::kChaCha20Poly1305; }

crypto::Aead Gcm(std::span<const uint8_t> key) {
  return crypto::Aead::New(crypto::AeadAlgorithm::kAes128Gcm, key).value();
}

// On the heap so that the cipher can be handed on from header to body with its stream position
// intact.
std::unique_ptr<crypto::StreamCipher> Cfb(const Key16& key, const Key16& iv, crypto::CipherDirection dir) {
  return std::make_unique<crypto::StreamCipher>(
      crypto::StreamCipher::New(crypto::StreamAlgorithm::kAesCfb, key, iv, dir).value());
}

Transfer TransferOf(Command c) { return c == Command::kUdp ? Transfer::kPacket : Transfer::kStream; }

// Client and server both derive their layouts here, which keeps the two directions in step. The
// request key and iv are filled in for responses too, beside the derived response pair.
BodyLayout Layout(const RequestHeader& h, bool response, bool legacy) {
  BodyLayout l;
  l.security = h.security;
  l.option = h.option;
  l.transfer = TransferOf(h.command);
  l.request_key = h.body_key;
  l.request_iv = h.body_iv;
  if (response) {
    l.key = ResponseKey(h.body_key, legacy);
    l.iv = ResponseKey(h.body_iv, legacy);
  } else {
    l.key = h.body_key;
    l.iv = h.body_iv;
  }
  return l;
}

const Error& ErrResponseAuth() {
  static const Error& e = *new Error(Error::Sentinel("vmess: response header authentication failed"));
  return e;
}
const Error& ErrResponseMismatch() {
  static const Error& e = *new Error(Error::Sentinel("vmess: unexpected response header"));
  return e;
}

}  // namespace

// Used for the body iv as well as the body key. Outside the legacy form the 32-byte digest is cut
// to its first 16 bytes.
Key16 ResponseKey(const Key16& request_key, bool legacy) {
  if (legacy) return crypto::Md5(request_key);
  auto d = crypto::Sha256(request_key);
  Key16 k{};
  std::memcpy(k.data(), d.data(), 16);
  return k;
}

// ---- client ----------------------------------------------------------------

Result<Client> Client::New(std::string_view id_text, std::string_view security, int alter_id,
                           ClientOptions options) {
  auto name = ParseSecurity(security);
  if (!name) return Fail(name.error());
  Client c;
  c.id_ = UserId(id_text);
  c.cmd_key_ = CmdKey(c.id_);
  // The cap matches NewSession, which picks an alternate id with a 16-bit number, so each id in
  // the list can be reached.
  if (alter_id > 0) c.alter_ids_ = AlterIds(c.id_, std::min(alter_id, 65535));
  c.options_ = options;
  switch (*name) {
    case SecurityName::kAuto:
      c.security_ = AutoSecurity();
      break;
    case SecurityName::kAes128Gcm:
      c.security_ = Security::kAes128Gcm;
      break;
    case SecurityName::kChaCha20Poly1305:
      c.security_ = Security::kChaCha20Poly1305;
      break;
    case SecurityName::kAes128Cfb:
      c.security_ = Security::kAes128Cfb;
      break;
    case SecurityName::kNone:
      c.security_ = Security::kNone;
      break;
    // On the wire "zero" is plain kNone; zero_ is what later keeps the chunk options off streams.
    case SecurityName::kZero:
      c.security_ = Security::kNone;
      c.zero_ = true;
      break;
  }
  return c;
}

Result<ClientSession> Client::NewSession(Command command, const Address& destination, int64_t unix_time,
                                         const RandomFn& random) const {
  ClientSession s;
  RequestHeader& h = s.header_;
  uint8_t rnd[33];
  random(rnd);
  // The 33 random bytes split into key (0-15), iv (16-31) and the response byte (32).
  std::memcpy(h.body_key.data(), rnd, 16);
  std::memcpy(h.body_iv.data(), rnd + 16, 16);
  h.response_auth = rnd[32];
  h.security = security_;
  h.command = command;
  h.address = destination;
  // "zero" drops the chunks of a stream; datagrams keep theirs, or their
  // boundaries would be lost.
  bool chunked = !zero_ || command == Command::kUdp;
  // An AES-128-GCM stream gets 0x01 | 0x04 = 0x05, and 0x1d with both client options on. A "zero"
  // stream keeps option 0, while "zero" datagrams get 0x01 alone.
  if (chunked) {
    h.option |= kOptionChunkStream;
    if (!zero_ && security_ != Security::kAes128Cfb) h.option |= kOptionChunkMasking;
  }
  // Padding needs masking as well, since ParseRequestHeader refuses the one without the other.
  if (options_.global_padding && (h.option & kOptionChunkMasking) && IsAead(security_)) {
    h.option |= kOptionGlobalPadding;
  }
  if (options_.authenticated_length && chunked && IsAead(security_)) h.option |= kOptionAuthenticatedLength;

  // Random bytes are drawn in a fixed order: the 33 above, then the encoder's, then the sealing's.
  // Reordering these calls changes the output for a fixed random source.
  auto plain = EncodeRequestHeader(h, random);
  if (!plain) return Fail(plain.error());
  s.legacy_ = Legacy();
  if (s.legacy_) {
    // Legacy servers accept times within their window of the real one; the
    // jitter is what peers send.
    uint8_t pick[3];
    random(pick);
    // Shifts the time by -30 to +30 seconds: a pick of 200 gives 200 % 61 - 30 = -13.
    int64_t t = unix_time + static_cast<int64_t>(pick[0] % 61) - 30;
    // Two bytes form the index: 1 and 2 make 258, which with four ids selects 258 % 4 = 2.
    const Uuid& auth = alter_ids_[static_cast<size_t>(pick[1] << 8 | pick[2]) % alter_ids_.size()];
    s.header_bytes_ = SealLegacyHeader(cmd_key_, auth, *plain, t);
  } else {
    s.header_bytes_ = SealAeadHeader(cmd_key_, *plain, unix_time, random);
  }
  s.request_body_ = std::make_unique<BodySealer>(Layout(h, false, s.legacy_));
  s.response_layout_ = Layout(h, true, s.legacy_);
  return s;
}

ClientSession::ClientSession() = default;
ClientSession::ClientSession(ClientSession&&) noexcept = default;
ClientSession& ClientSession::operator=(ClientSession&&) noexcept = default;
ClientSession::~ClientSession() = default;

void ClientSession::FeedResponse(std::span<const uint8_t> bytes) {
  if (response_body_) {
    response_body_->Feed(bytes);
    return;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

// The span points into pending_ and holds only until that buffer changes. CommitResponse has to
// follow before NextResponse, which would otherwise read the unfilled room as received bytes.
std::span<uint8_t> ClientSession::PrepareResponse(size_t n) {
  if (response_body_) return response_body_->Prepare(n);
  size_t at = pending_.size();
  pending_.resize(at + n);
  pending_off_ = at;
  return std::span(pending_).subspan(at, n);
}

void ClientSession::CommitResponse(size_t k) {
  if (response_body_) {
    response_body_->Commit(k);
    return;
  }
  // Drops the room that was not filled: with 10 bytes pending, preparing 100 and committing 30
  // leaves 40.
  pending_.resize(pending_off_ + k);
}

// Returns false while bytes are missing and is then run again from the start of pending_. Only the
// legacy branch keeps progress between runs.
Result<bool> ClientSession::ReadResponseHeader() {
  std::span<uint8_t> in(pending_);
  size_t used = 0;
  std::unique_ptr<crypto::StreamCipher> body_cfb;
  if (!legacy_) {
    // The sealed length is 2 bytes plus a 16-byte tag.
    if (in.size() < 18) return false;
    const Key16& key = response_layout_.key;
    const Key16& iv = response_layout_.iv;
    uint8_t len[2];
    {
      auto k = Kdf16(key, {Label("AEAD Resp Header Len Key")});
      auto n = Kdf(iv, {Label("AEAD Resp Header Len IV")});
      auto aead = Gcm(k);
      if (!aead.Open(len, std::span(n).first(12), in.first(18))) return Fail(ErrResponseAuth());
    }
    // Big endian. The usual four-byte header makes the whole response header 18 + 4 + 16 = 38
    // bytes.
    size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    // Servers send four bytes and perhaps a short command.
    if (n > kMaxResponseHeader) return Fail("vmess: response header too long");
    if (in.size() < 18 + n + 16) return false;
    std::vector<uint8_t> plain(n);
    {
      auto k = Kdf16(key, {Label("AEAD Resp Header Key")});
      auto nn = Kdf(iv, {Label("AEAD Resp Header IV")});
      auto aead = Gcm(k);
      if (!aead.Open(plain, std::span(nn).first(12), in.subspan(18, n + 16))) return Fail(ErrResponseAuth());
    }
    if (plain.size() < 4 || plain[0] != header_.response_auth) return Fail(ErrResponseMismatch());
    used = 18 + n + 16;
  } else {
    // Created once and kept across calls, because CFB state depends on the bytes already
    // decrypted.
    if (!response_cfb_) {
      response_cfb_ = Cfb(response_layout_.key, response_layout_.iv, crypto::CipherDirection::kDecrypt);
    }
    // Decrypt exactly the header's bytes: what follows is the body, under
    // this same stream only for the legacy security.
    auto decrypt_to = [&](size_t n) {
      // n counts from the start of pending_, and decryption is in place. Bytes done in an earlier
      // call are skipped; running them through the cipher twice would garble them and shift the
      // stream.
      if (legacy_decrypted_ < n) {
        std::span<uint8_t> region = in.subspan(legacy_decrypted_, n - legacy_decrypted_);
        (void)response_cfb_->Process(region, region);
        legacy_decrypted_ = n;
      }
    };
    if (in.size() < 4) return false;
    decrypt_to(4);
    if (in[0] != header_.response_auth) return Fail(ErrResponseMismatch());
    // A nonzero command byte means in[3] more bytes follow: a length of 5 makes need 9, and the
    // second decrypt_to covers bytes 4 to 8.
    size_t need = 4 + (in[2] != 0 ? in[3] : 0);
    if (in.size() < need) return false;
    decrypt_to(need);
    used = need;
    if (header_.security == Security::kAes128Cfb) body_cfb = std::move(response_cfb_);
  }
  response_body_ = std::make_unique<BodyOpener>(response_layout_, std::move(body_cfb));
  // in is a view of pending_, so the leftover body bytes are fed before that buffer is cleared.
  response_body_->Feed(in.subspan(used));
  pending_.clear();
  pending_.shrink_to_fit();
  return true;
}

// Once the header is complete the same call goes on to the body, so it can already return a piece.
// A refused header leaves response_body_ unset, and later calls check the same bytes again.
Result<std::optional<BodyPiece>> ClientSession::NextResponse() {
  if (!response_body_) {
    auto done = ReadResponseHeader();
    if (!done) return Fail(done.error());
    if (!*done) return std::nullopt;
  }
  return response_body_->Next();
}

// ---- server ----------------------------------------------------------------

ServerSession::ServerSession(const RequestHeader& request, bool legacy) : request_(request), legacy_(legacy) {
  request_body_ = std::make_unique<BodyOpener>(Layout(request, false, legacy));
}
ServerSession::ServerSession(ServerSession&&) noexcept = default;
ServerSession& ServerSession::operator=(ServerSession&&) noexcept = default;
ServerSession::~ServerSession() = default;

// Creates the body sealer as well, which is why ResponseBody depends on this call. The result is
// 38 bytes in the AEAD form and 4 in the legacy form.
std::vector<uint8_t> ServerSession::SealResponseHeader(uint8_t option) {
  BodyLayout layout = Layout(request_, true, legacy_);
  uint8_t plain[4] = {request_.response_auth, option, 0, 0};
  std::vector<uint8_t> out;
  std::unique_ptr<crypto::StreamCipher> body_cfb;
  if (!legacy_) {
    out.resize(18 + sizeof plain + 16);
    uint8_t len[2] = {0, sizeof plain};
    auto k = Kdf16(layout.key, {Label("AEAD Resp Header Len Key")});
    auto n = Kdf(layout.iv, {Label("AEAD Resp Header Len IV")});
    (void)Gcm(k).Seal(std::span(out).first(18), std::span(n).first(12), len).value();
    auto pk = Kdf16(layout.key, {Label("AEAD Resp Header Key")});
    auto pn = Kdf(layout.iv, {Label("AEAD Resp Header IV")});
    (void)Gcm(pk).Seal(std::span(out).subspan(18), std::span(pn).first(12), plain).value();
  } else {
    auto cfb = Cfb(layout.key, layout.iv, crypto::CipherDirection::kEncrypt);
    out.assign(plain, plain + sizeof plain);
    (void)cfb->Process(out, out);
    // The cipher has already processed the four header bytes, so the body continues at the
    // position where the client's decryption stands.
    if (request_.security == Security::kAes128Cfb) body_cfb = std::move(cfb);
  }
  response_body_ = std::make_unique<BodySealer>(layout, std::move(body_cfb));
  return out;
}

}  // namespace tarvok::lib::vmess
