// The 2022 stream codecs of both sides.
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/utils/random.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/secret.h"
#include "transport/shadowsocks/core/input_buffer.h"
#include "transport/shadowsocks/ss2022/codec.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::shadowsocks::ss2022 {

namespace {

namespace crypto = lib::crypto;
using core::Decoder;
using core::InputBuffer;
using lib::runtime::Fail;

// A chunk's length is two big-endian bytes sealed apart from the payload, so it carries a tag of
// its own.
constexpr size_t kLengthWire = 2 + kTagSize;
// Plaintext size of the request's fixed header: type byte, 8-byte Unix time, 2-byte length of the
// variable header that follows.
constexpr size_t kRequestFixed = 1 + 8 + 2;
// Two of the largest chunks, so a read never has less room than one.
constexpr size_t kDecodeBuffer = 2 * (kLengthWire + kMaxPayload + kTagSize);

// Big-endian: 0x0102 goes out as 01 02. Bits above the low 16 are dropped, so callers must keep v
// within 65535.
void PutU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
// Reads exactly 8 bytes, most significant first, undoing PutU64; the caller must have checked that
// they are there.
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// A direction's AEAD with its little-endian nonce counter.
class Sealer {
 public:
  explicit Sealer(crypto::Aead aead) : aead_(std::move(aead)) {}
  // Appends the sealed bytes to out.
  Status Seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
    // The plaintext is copied to the end of out with room for the tag behind it, then sealed in
    // place. The resize may move out's storage, so plain must not point into out.
    const size_t at = out.size();
    out.resize(at + plain.size() + kTagSize);
    if (!plain.empty()) std::memcpy(out.data() + at, plain.data(), plain.size());
    auto body = std::span(out).subspan(at);
    auto sealed = aead_.Seal(body, nonce_, body.first(plain.size()));
    // The nonce advances once per call, even when sealing fails, so no nonce is tried twice in a
    // row. Both ends stay in step only if the peer opens the pieces in exactly the order they were
    // sealed here.
    Increment();
    if (!sealed) return Fail(sealed.error());
    return Status();
  }
  // Opens bytes in place; the plaintext is the front of bytes.
  Status Open(std::span<uint8_t> bytes) {
    auto opened = aead_.Open(bytes, nonce_, bytes);
    Increment();
    if (!opened) return Fail(opened.error());
    return Status();
  }

 private:
  // Adds one with carry from the first byte up: FF 00 becomes 00 01. The loop stops at the first
  // byte that does not wrap to zero.
  void Increment() {
    for (auto& b : nonce_) {
      if (++b != 0) return;
    }
  }
  crypto::Aead aead_;
  uint8_t nonce_[12] = {};
};

// Cuts data into length-prefixed chunks.
Status SealChunks(Sealer& sealer, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  // Each round seals twice, length then payload, and so uses two nonces. Data of kMaxPayload + 1
  // bytes gives a full chunk and a 1-byte one; empty data gives nothing, so a zero length is never
  // written.
  while (!data.empty()) {
    auto piece = data.first(std::min(data.size(), kMaxPayload));
    const uint8_t len[2] = {uint8_t(piece.size() >> 8), uint8_t(piece.size())};
    if (auto st = sealer.Seal(len, out); !st) return st;
    if (auto st = sealer.Seal(piece, out); !st) return st;
    data = data.subspan(piece.size());
  }
  return Status();
}

// Client to server. The first Encode writes salt, identity headers, fixed header and variable
// header, then any data left over as chunks; later calls only add chunks. It leaves the salt in
// the shared session for ClientDecoder to check the response against.
class ClientEncoder final : public core::Encoder {
 public:
  ClientEncoder(std::shared_ptr<const Method> method, std::vector<uint8_t> destination, Clock clock,
                std::shared_ptr<StreamSession> session)
      : method_(std::move(method)),
        destination_(std::move(destination)),
        clock_(std::move(clock)),
        session_(std::move(session)) {}

  // Salt and headers go out with the first data, in one write.
  std::span<const uint8_t> Header() const override { return {}; }
  void HeaderSent() override {}

  Status Encode(std::span<const uint8_t> data, std::vector<uint8_t>& out) override {
    // A set sealer_ marks the header as written. It is filled only once the salt, identity headers
    // and key have all succeeded, so a failure in those steps lets the next call start over with a
    // new salt.
    if (sealer_) return SealChunks(*sealer_, data, out);
    std::vector<uint8_t> salt(method_->SaltSize());
    if (auto st = crypto::RandomBytes(salt); !st) return st;
    auto eih = method_->StreamIdentityHeaders(salt);
    if (!eih) return Fail(eih.error());
    auto aead = method_->SessionAead(method_->UserKey(), salt);
    if (!aead) return Fail(aead.error());
    sealer_.emplace(std::move(*aead));

    // A request without data is padded, so its length tells nothing.
    size_t padding = 0;
    // Gives 1 to kMaxPadding bytes, never 0. With data present the padding stays 0, and its length
    // field is still written.
    if (data.empty()) padding = 1 + common::utils::FastRandomUint64() % kMaxPadding;
    // Destination, the 2-byte padding length, padding and first data share one sealed piece of at
    // most kMaxPayload bytes. A 7-byte destination without padding leaves kMaxPayload - 9 for
    // data. The arithmetic is unsigned, so the other parts must fit within kMaxPayload.
    const size_t room = kMaxPayload - destination_.size() - 2 - padding;
    auto first = data.first(std::min(data.size(), room));
    std::vector<uint8_t> variable(destination_);
    PutU16(variable, padding);
    variable.resize(variable.size() + padding);
    variable.insert(variable.end(), first.begin(), first.end());
    std::vector<uint8_t> fixed{kClientType};
    PutU64(fixed, uint64_t(UnixSeconds(clock_)));
    // The fixed header announces the size of the variable one, so the variable header has to be
    // complete before this line.
    PutU16(fixed, variable.size());

    // Salt and identity headers go out ahead of anything sealed with the session key, because the
    // server needs them to derive that key.
    out.insert(out.end(), salt.begin(), salt.end());
    out.insert(out.end(), eih->begin(), eih->end());
    if (auto st = sealer_->Seal(fixed, out); !st) return st;
    if (auto st = sealer_->Seal(variable, out); !st) return st;
    session_->request_salt = std::move(salt);
    return SealChunks(*sealer_, data.subspan(first.size()), out);
  }

 private:
  std::shared_ptr<const Method> method_;
  std::vector<uint8_t> destination_;
  Clock clock_;
  std::shared_ptr<StreamSession> session_;
  std::optional<Sealer> sealer_;
};

// Server to client. The first Encode writes a salt, a fixed header that echoes the request's salt,
// and the first payload; later calls add chunks. The user key and request salt come from the
// session, where ServerDecoder put them.
class ServerEncoder final : public core::Encoder {
 public:
  ServerEncoder(std::shared_ptr<const ServerConfig> config, std::shared_ptr<StreamSession> session)
      : config_(std::move(config)), session_(std::move(session)) {}
  std::span<const uint8_t> Header() const override { return {}; }
  void HeaderSent() override {}

  Status Encode(std::span<const uint8_t> data, std::vector<uint8_t>& out) override {
    if (sealer_) return SealChunks(*sealer_, data, out);
    std::vector<uint8_t> salt(config_->method->SaltSize());
    if (auto st = crypto::RandomBytes(salt); !st) return st;
    auto aead = config_->method->SessionAead(session_->user_key, salt);
    if (!aead) return Fail(aead.error());
    sealer_.emplace(std::move(*aead));
    auto first = data.first(std::min(data.size(), kMaxPayload));
    std::vector<uint8_t> fixed{kServerType};
    PutU64(fixed, uint64_t(UnixSeconds(config_->clock)));
    fixed.insert(fixed.end(), session_->request_salt.begin(), session_->request_salt.end());
    // The fixed header doubles as the first chunk's length field, so the first payload follows
    // with no length piece of its own.
    PutU16(fixed, first.size());
    out.insert(out.end(), salt.begin(), salt.end());
    if (auto st = sealer_->Seal(fixed, out); !st) return st;
    // Sealed even when first is empty, which yields just a tag: the client opens one payload after
    // the header whatever its length.
    if (auto st = sealer_->Seal(first, out); !st) return st;
    return SealChunks(*sealer_, data.subspan(first.size()), out);
  }

 private:
  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<StreamSession> session_;
  std::optional<Sealer> sealer_;
};

// What both decoders share: the salt, one header step of their own, then
// length-prefixed chunks.
class DecoderBase : public Decoder {
 public:
  DecoderBase() : in_(kDecodeBuffer) {}
  std::span<uint8_t> Buffer() override { return in_.Free(); }
  void Commit(size_t n) override { in_.Commit(n); }
  void ReleaseInput() override { in_.Release(); }
  // An end before the first byte of an element is a clean one.
  bool Partial() const override {
    // With an empty buffer the stream may still be mid-element: in kPayload the length has been
    // consumed and its payload is owed, and in kHeader a set sealer_ means the salt is gone but
    // the header is unfinished.
    return in_.Size() > 0 || state_ == State::kPayload || (state_ == State::kHeader && sealer_);
  }

  Result<Output> Poll() override {
    // Failure is final: the nonce has moved on and the position in the stream is lost, so every
    // later Poll repeats the first error.
    if (failed_) return Fail(failed_);
    for (;;) {
      if (state_ == State::kHeader) {
        auto got = Header();
        if (!got) return Failed(got.error());
        // A header may end without data to hand out, as when the server's first payload is empty.
        // Then state_ has left kHeader although the event is kNeedMore, and the loop goes on to
        // chunks already buffered instead of waiting for more input.
        if (got->event != Event::kNeedMore || state_ == State::kHeader) return *got;
        continue;
      }
      if (state_ == State::kLength) {
        if (in_.Size() < kLengthWire) return Output{};
        std::span<uint8_t> wire(in_.Data(), kLengthWire);
        if (auto st = sealer_->Open(wire); !st) return Failed(st.error());
        // Kept in a member because the length is opened and consumed only once; if the payload is
        // not all here, the next Poll resumes in kPayload with this value.
        payload_ = size_t(wire[0]) << 8 | wire[1];
        in_.Consume(kLengthWire);
        // Senders never cut an empty chunk; one here is no stream of ours.
        if (payload_ == 0) return Failed(core::ErrZeroChunk());
        state_ = State::kPayload;
      }
      // kPayload
      auto data = Take(payload_);
      if (!data) return Output{};
      if (!*data) return Failed(data->error());
      state_ = State::kLength;
      return Output{Event::kData, **data};
    }
  }

 protected:
  enum class State { kHeader, kPayload, kLength };
  // One step of the side's own header; leaves state_ at kHeader until done.
  virtual Result<Output> Header() = 0;

  // n sealed bytes (plus tag) opened in place, or none while they have not
  // all come.
  std::optional<Result<std::span<uint8_t>>> Take(size_t n) {
    const size_t wire = n + kTagSize;
    if (in_.Size() < wire) {
      in_.Reserve(wire);
      return std::nullopt;
    }
    std::span<uint8_t> bytes(in_.Data(), wire);
    if (auto st = sealer_->Open(bytes); !st) return Result<std::span<uint8_t>>(Fail(st.error()));
    in_.Consume(wire);
    // The span points into in_ although its bytes have been consumed, so it has to be used before
    // the buffer is filled or compacted again.
    return Result<std::span<uint8_t>>(bytes.first(n));
  }
  Result<Output> Failed(Error err) {
    failed_ = err;
    return Fail(std::move(err));
  }

  InputBuffer in_;
  std::optional<Sealer> sealer_;
  State state_ = State::kHeader;
  // Plaintext size of the payload due next; ClientDecoder also sets it from the response's fixed
  // header.
  size_t payload_ = 0;
  Error failed_;
};

// Reads the server's response: salt, fixed header, first payload, then the chunks of DecoderBase.
// Header() may run many times as bytes trickle in; sealer_ and fixed_done_ record which steps are
// behind it.
class ClientDecoder final : public DecoderBase {
 public:
  ClientDecoder(std::shared_ptr<const Method> method, Clock clock,
                std::shared_ptr<StreamSession> session)
      : method_(std::move(method)), clock_(std::move(clock)), session_(std::move(session)) {}

 private:
  Result<Output> Header() override {
    const size_t salt_size = method_->SaltSize();
    if (!sealer_) {
      if (in_.Size() < salt_size) return Output{};
      auto aead = method_->SessionAead(method_->UserKey(), std::span(in_.Data(), salt_size));
      if (!aead) return Fail(aead.error());
      sealer_.emplace(std::move(*aead));
      in_.Consume(salt_size);
    }
    if (!fixed_done_) {
      // Type, time, echoed request salt, payload length. With a 32-byte salt that is 43 bytes:
      // time at 1, salt at 9, length at 41 and 42.
      auto fixed = Take(1 + 8 + salt_size + 2);
      if (!fixed) return Output{};
      if (!*fixed) return Fail(fixed->error());
      auto h = **fixed;
      if (h[0] != kServerType) return Fail(ErrBadHeaderType());
      if (!InWindow(int64_t(GetU64(&h[1])), UnixSeconds(clock_))) return Fail(ErrBadTimestamp());
      // The response must answer this request, not a recorded one.
      if (session_->request_salt.size() != salt_size ||
          !crypto::ConstantTimeEqual(h.subspan(9, salt_size), session_->request_salt)) {
        return Fail(ErrBadRequestSalt());
      }
      payload_ = size_t(h[9 + salt_size]) << 8 | h[10 + salt_size];
      // A flag is needed because a payload length of 0 is valid here and cannot mark the step as
      // undone.
      fixed_done_ = true;
    }
    auto first = Take(payload_);
    if (!first) return Output{};
    if (!*first) return Fail(first->error());
    state_ = State::kLength;
    if ((*first)->empty()) return Output{};
    return Output{Event::kData, **first};
  }

  std::shared_ptr<const Method> method_;
  Clock clock_;
  std::shared_ptr<StreamSession> session_;
  bool fixed_done_ = false;
};

// Reads a client's request: salt, an identity header if users are configured, fixed header,
// variable header, then chunks. It fills the session with the user key and request salt that
// ServerEncoder needs.
class ServerDecoder final : public DecoderBase {
 public:
  ServerDecoder(std::shared_ptr<const ServerConfig> config, std::shared_ptr<StreamSession> session)
      : config_(std::move(config)), session_(std::move(session)) {}

 private:
  Result<Output> Header() override {
    const Method& m = *config_->method;
    const size_t salt_size = m.SaltSize();
    if (!sealer_) {
      // The 16 bytes are one AES block naming the user. Salt and block are awaited together, so
      // the user is looked up only once both are here.
      const size_t need = salt_size + (config_->users.empty() ? 0 : 16);
      if (in_.Size() < need) return Output{};
      // Copied out of the buffer because the salt outlives the Consume below: Identify, the replay
      // check and the session all use it.
      salt_.assign(in_.Data(), in_.Data() + salt_size);
      // Without configured users the method's own key protects the session; with them it only
      // unlocks the identity header, and the user's key takes its place.
      std::vector<uint8_t> key = m.UserKey();
      if (!config_->users.empty()) {
        auto user = Identify(std::span<const uint8_t, 16>(in_.Data() + salt_size, 16));
        if (!user) return Fail(user.error());
        key = std::move(*user);
      }
      auto aead = m.SessionAead(key, salt_);
      if (!aead) return Fail(aead.error());
      sealer_.emplace(std::move(*aead));
      session_->user_key = std::move(key);
      in_.Consume(need);
    }
    // Zero means the fixed header is still to come. Once variable_ is set, later calls skip this
    // block, so a request waiting for its variable header does not run its own salt through the
    // replay check again.
    if (variable_ == 0) {
      auto fixed = Take(kRequestFixed);
      if (!fixed) return Output{};
      if (!*fixed) return Fail(fixed->error());
      auto h = **fixed;
      if (h[0] != kClientType) return Fail(ErrBadHeaderType());
      const int64_t now = UnixSeconds(config_->clock);
      if (!InWindow(int64_t(GetU64(&h[1])), now)) return Fail(ErrBadTimestamp());
      // Only a request that passed the clock is remembered, so stale
      // garbage cannot crowd out live salts.
      if (!config_->salts->Check(salt_, now)) return Fail(core::ErrReplayedSalt());
      variable_ = size_t(h[9]) << 8 | h[10];
      if (variable_ == 0) return Fail(ErrBadHeader());
    }
    auto got = Take(variable_);
    if (!got) return Output{};
    if (!*got) return Fail(got->error());
    auto v = **got;
    auto addr = socks5::SplitAddr(v);
    // Two more bytes must follow the address, since the padding length is read right after it.
    if (addr.Empty() || v.size() < addr.size() + 2) return Fail(ErrBadHeader());
    const size_t padding = size_t(v[addr.size()]) << 8 | v[addr.size() + 1];
    if (v.size() < addr.size() + 2 + padding) return Fail(ErrBadHeader());
    // Address and initial data, back to back, as the first plaintext.
    const size_t data_at = addr.size() + 2 + padding;
    const size_t data_len = v.size() - data_at;
    // Closes the gap left by the padding length and padding. With a 7-byte address, no padding and
    // 100 data bytes, data moves from offset 9 to 7 and 107 bytes are returned. The ranges can
    // overlap, hence memmove.
    if (data_len > 0) std::memmove(v.data() + addr.size(), v.data() + data_at, data_len);
    // Set only after the whole header has been accepted; NewServerEncoder takes a non-empty salt
    // as the sign of that.
    session_->request_salt = salt_;
    state_ = State::kLength;
    return Output{Event::kData, v.first(addr.size() + data_len)};
  }

  // Derives a subkey from the method's key followed by the salt, decrypts the one-block header
  // with it and looks the result up in users. The salt makes the same user's header differ from
  // one connection to the next. salt_ must be set before the call.
  Result<std::vector<uint8_t>> Identify(std::span<const uint8_t, 16> header) const {
    const Method& m = *config_->method;
    std::vector<uint8_t> material(m.UserKey());
    material.insert(material.end(), salt_.begin(), salt_.end());
    crypto::SecretBytes subkey(m.KeySize());
    crypto::Blake3DeriveKey("shadowsocks 2022 identity subkey", material, subkey.span());
    crypto::Cleanse(material);
    auto block = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, subkey.span());
    if (!block) return Fail(block.error());
    std::array<uint8_t, 16> hash;
    block->Decrypt(hash, header);
    auto user = config_->users.find(hash);
    if (user == config_->users.end()) return Fail(ErrUnknownIdentity());
    return user->second;
  }

  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<StreamSession> session_;
  std::vector<uint8_t> salt_;
  size_t variable_ = 0;
};

}  // namespace

std::unique_ptr<core::Encoder> NewClientEncoder(std::shared_ptr<const Method> method,
                                                std::vector<uint8_t> destination, Clock clock,
                                                std::shared_ptr<StreamSession> session) {
  return std::make_unique<ClientEncoder>(std::move(method), std::move(destination),
                                         std::move(clock), std::move(session));
}
std::unique_ptr<core::Decoder> NewClientDecoder(std::shared_ptr<const Method> method, Clock clock,
                                                std::shared_ptr<StreamSession> session) {
  return std::make_unique<ClientDecoder>(std::move(method), std::move(clock), std::move(session));
}
std::unique_ptr<core::Decoder> NewServerDecoder(std::shared_ptr<const ServerConfig> config,
                                                std::shared_ptr<StreamSession> session) {
  return std::make_unique<ServerDecoder>(std::move(config), std::move(session));
}
Result<std::unique_ptr<core::Encoder>> NewServerEncoder(std::shared_ptr<const ServerConfig> config,
                                                        std::shared_ptr<StreamSession> session) {
  // The decoder must have finished the request header first, as the response echoes its salt;
  // until then this fails instead of building an encoder.
  if (session->request_salt.empty()) return Fail(ErrBadHeader());
  return std::unique_ptr<core::Encoder>(new ServerEncoder(std::move(config), std::move(session)));
}

}  // namespace tarvok::transport::shadowsocks::ss2022
