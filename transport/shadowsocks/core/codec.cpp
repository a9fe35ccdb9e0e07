/*
 * Implements both wire formats without doing I/O. An encoder is made with its salt or IV and a
 * keyed cipher ready, and appends wire bytes to the caller's vector; a decoder starts without a
 * cipher, builds it from the peer's first bytes, then decrypts in place inside its input buffer.
 * The AEAD pair stays in step through a nonce counter that both ends advance once per sealed
 * piece, so pieces must be opened in the order they were sealed. Decoder errors are stored and
 * returned by each later Poll. The Pack and Unpack functions do the same work for single
 * datagrams, with a new salt or IV in each packet and no state between calls.
 */
#include "transport/shadowsocks/core/codec.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/hash.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/secret.h"
#include "transport/shadowsocks/core/input_buffer.h"

namespace tarvok::transport::shadowsocks::core {

namespace {

namespace crypto = lib::crypto;
using lib::runtime::ErrShortBuffer;
using lib::runtime::Fail;

// Part of the wire contract: both ends must feed HKDF the same label, or they reach different
// subkeys and no tag verifies.
constexpr std::string_view kSubkeyInfo = "ss-subkey";
// Wire bytes of the largest chunk.
constexpr size_t kMaxChunkWire = kLengthSize + kMaxChunkPayload + kTagSize;
// The decoder's buffer holds up to eight of them (128 KiB), so a read never
// has less room than one whole chunk and a bulk transfer takes many per
// read; it only grows that far for connections that fill it
// (input_buffer.h). Sixteen moved one stream no faster.
constexpr size_t kDecodeBuffer = 8 * kMaxChunkWire;
// No element has to fit here as a whole except the IV, at most 24 bytes, since stream data is
// decrypted in whatever amounts arrive.
constexpr size_t kStreamDecodeBuffer = 16 * 1024;

// Adds one to a little-endian counter: the carry moves on only while a byte wraps to zero, so FF
// 00 becomes 00 01 and 05 00 becomes 06 00.
void Increment(std::span<uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

bool IsChaCha(crypto::AeadAlgorithm alg) {
  return alg == crypto::AeadAlgorithm::kChaCha20Poly1305 ||
         alg == crypto::AeadAlgorithm::kXChaCha20Poly1305 ||
         alg == crypto::AeadAlgorithm::kChaCha8Poly1305;
}

// Seals one direction of a stream. The salt is kept only to be sent: the subkey in aead_ was
// derived from it before construction, so clearing it in HeaderSent does not affect sealing.
class AeadEncoder final : public Encoder {
 public:
  AeadEncoder(crypto::Aead aead, std::vector<uint8_t> salt, ZeroChunk zero)
      : aead_(std::move(aead)), salt_(std::move(salt)), zero_(zero) {}

  std::span<const uint8_t> Header() const override { return salt_; }
  void HeaderSent() override { salt_.clear(); }

  Status Encode(std::span<const uint8_t> data, std::vector<uint8_t>& out) override {
    if (data.empty()) {
      if (zero_ == ZeroChunk::kMarker) return SealChunk({}, out);
      return Status();
    }
    // 34 is the cost of one chunk beyond its payload: an 18-byte sealed length and a 16-byte tag.
    // For 20000 bytes this reserves 20000 + 2 * 34 = 20068, exactly what the chunks of 16383 and
    // 3617 bytes fill. An exact multiple of the chunk size reserves 34 bytes more than it needs.
    out.reserve(out.size() + data.size() + (data.size() / kMaxChunkPayload + 1) * 34);
    while (!data.empty()) {
      auto piece = data.first(std::min(data.size(), kMaxChunkPayload));
      if (auto st = SealChunk(piece, out); !st) return st;
      data = data.subspan(piece.size());
    }
    return Status();
  }

 private:
  // Appends a sealed length and then the sealed payload, each under its own nonce, so a normal
  // chunk uses two. An empty piece writes the length alone and uses one, which is what AeadDecoder
  // counts for a marker.
  Status SealChunk(std::span<const uint8_t> piece, std::vector<uint8_t>& out) {
    const size_t at = out.size();
    out.resize(at + kLengthSize + (piece.empty() ? 0 : piece.size() + kTagSize));
    // The length is big-endian and counts the payload without its tag: 3617 is sent as 0E 21.
    uint8_t len[2] = {uint8_t(piece.size() >> 8), uint8_t(piece.size() & 0xff)};
    // A view into nonce_, not a copy, so Increment(nonce) changes the member and the second Seal
    // already sees the next value.
    auto nonce = std::span(nonce_).first(aead_.NonceSize());
    auto sealed = aead_.Seal(std::span(out).subspan(at, kLengthSize), nonce, len);
    Increment(nonce);
    if (!sealed) return Fail(sealed.error());
    if (piece.empty()) return Status();
    auto body = aead_.Seal(std::span(out).subspan(at + kLengthSize), nonce, piece);
    Increment(nonce);
    if (!body) return Fail(body.error());
    return Status();
  }

  crypto::Aead aead_;
  std::vector<uint8_t> salt_;
  ZeroChunk zero_;
  // Has room for longer nonces than the algorithm may use; only the first NonceSize() bytes take
  // part and count.
  uint8_t nonce_[32] = {};
};

// State machine over the peer's bytes: salt, then length and payload in turn, with a zero length
// leading either to a marker or to the end. Poll goes on through the states until it has something
// to hand out or needs more input, so a caller should poll again after each kData before reading
// from the connection. A state consumes nothing until its whole element is there, so an early
// return loses no bytes.
class AeadDecoder final : public Decoder {
 public:
  AeadDecoder(std::shared_ptr<const AeadMethod> method, ZeroChunk zero,
              std::shared_ptr<SaltFilter> filter)
      : method_(std::move(method)), zero_(zero), filter_(std::move(filter)), in_(kDecodeBuffer) {}

  std::span<uint8_t> Buffer() override { return in_.Free(); }
  void Commit(size_t n) override { in_.Commit(n); }
  void ReleaseInput() override { in_.Release(); }
  // A chunk whose sealed length has opened is begun even while none of its
  // payload has come.
  bool Partial() const override {
    if (state_ == State::kPayload || state_ == State::kZeroTag) return true;
    return in_.Size() > 0 && state_ != State::kEnd;
  }

  Result<Output> Poll() override {
    if (failed_) return Fail(failed_);
    for (;;) {
      switch (state_) {
        case State::kSalt: {
          const size_t n = method_->SaltSize();
          if (in_.Size() < n) return Output{};
          std::span<const uint8_t> salt(in_.Data(), n);
          auto aead = method_->Subkey(salt);
          if (!aead) return Failed(aead.error());
          aead_ = std::make_unique<crypto::Aead>(std::move(*aead));
          // Copied because the bytes are consumed below, while the filter is asked only after the
          // first length has opened.
          if (filter_) unchecked_salt_.assign(salt.begin(), salt.end());
          in_.Consume(n);
          state_ = State::kLength;
          break;
        }
        case State::kLength: {
          if (in_.Size() < kLengthSize) return Output{};
          auto opened = Open(kLengthSize);
          if (!opened) return Failed(opened.error());
          // Only a salt whose first chunk opened is remembered: random
          // probes cannot crowd real salts out of the filter, and a replay
          // is still refused before any of its data is handed out. The
          // check records atomically, so of two copies racing one passes.
          if (!unchecked_salt_.empty()) {
            const bool fresh = filter_->Check(unchecked_salt_);
            // The swap frees the storage as well as emptying the vector, and empty is also the
            // mark that the salt needs no further check, so the filter is asked once per
            // connection.
            std::vector<uint8_t>().swap(unchecked_salt_);
            if (!fresh) return Failed(ErrReplayedSalt());
          }
          // Open decrypted in place, so the first two bytes are now the plain length. The mask
          // keeps 14 bits, which bounds payload_ to 16383, the same as kMaxChunkPayload, and so
          // bounds the room a peer can make the buffer reserve.
          payload_ = size_t(((in_.Data()[0] << 8) | in_.Data()[1]) & 0x3FFF);
          in_.Consume(kLengthSize);
          if (payload_ == 0) {
            // The state stays kLength: a marker has no payload or tag behind it, so the next bytes
            // are another sealed length under the next nonce.
            if (zero_ == ZeroChunk::kMarker) return Output{Event::kZeroChunk, {}};
            state_ = State::kZeroTag;
            break;
          }
          state_ = State::kPayload;
          break;
        }
        // The empty payload is still sealed, so 16 bytes of tag follow. The end is reported only
        // once they verify; a connection cut before that leaves Partial() true.
        case State::kZeroTag: {
          if (in_.Size() < kTagSize) return Output{};
          auto opened = Open(kTagSize);
          if (!opened) return Failed(opened.error());
          in_.Consume(kTagSize);
          state_ = State::kEnd;
          return Output{Event::kEnd, {}};
        }
        case State::kPayload: {
          const size_t wire = payload_ + kTagSize;
          if (in_.Size() < wire) {
            // Asks for room for the whole chunk, since Open needs its bytes in one contiguous run.
            in_.Reserve(wire);
            return Output{};
          }
          auto opened = Open(wire);
          if (!opened) return Failed(opened.error());
          // The view covers the plaintext without the tag. It points into the input buffer, and
          // consuming the bytes does not copy them, which is why the output lasts only until the
          // next call.
          std::span<const uint8_t> data(in_.Data(), payload_);
          in_.Consume(wire);
          state_ = State::kLength;
          return Output{Event::kData, data};
        }
        // Final state: further polls repeat kEnd, and bytes committed after the end are not
        // decoded.
        case State::kEnd:
          return Output{Event::kEnd, {}};
      }
    }
  }

 private:
  enum class State { kSalt, kLength, kPayload, kZeroTag, kEnd };

  // Decrypts over the ciphertext at the front of the buffer, leaving the plaintext at in_.Data().
  // The nonce moves even when the tag is wrong, which does no harm because callers then store the
  // error and never open again.
  Result<size_t> Open(size_t wire) {
    auto nonce = std::span(nonce_).first(aead_->NonceSize());
    std::span<uint8_t> bytes(in_.Data(), wire);
    auto opened = aead_->Open(bytes, nonce, bytes);
    Increment(nonce);
    return opened;
  }
  Result<Output> Failed(Error err) {
    failed_ = err;
    return Fail(std::move(err));
  }

  std::shared_ptr<const AeadMethod> method_;
  ZeroChunk zero_;
  std::shared_ptr<SaltFilter> filter_;
  InputBuffer in_;
  // Null until the salt has been read; Open is reached only in states after that.
  std::unique_ptr<crypto::Aead> aead_;
  State state_ = State::kSalt;
  // Payload length of the chunk in progress, without its tag; set in kLength and used in kPayload.
  size_t payload_ = 0;
  uint8_t nonce_[32] = {};
  // The peer's salt until its first chunk opens (servers with a filter).
  std::vector<uint8_t> unchecked_salt_;
  Error failed_;
};

// XORs data with one continuous keystream, so output is as long as input and no chunk borders
// exist. After a failure out is cut back to its earlier size and the error is kept, so no later
// call can continue from an unknown keystream position.
class StreamEncoder final : public Encoder {
 public:
  StreamEncoder(crypto::StreamCipher cipher, std::vector<uint8_t> iv)
      : cipher_(std::move(cipher)), iv_(std::move(iv)) {}
  std::span<const uint8_t> Header() const override { return iv_; }
  void HeaderSent() override { iv_.clear(); }
  Status Encode(std::span<const uint8_t> data, std::vector<uint8_t>& out) override {
    if (failed_) return Fail(failed_);
    const size_t at = out.size();
    out.resize(at + data.size());
    // The keystream moves by exactly the bytes handed back, so a caller
    // that fails to send them must end the connection, never re-encode.
    if (auto st = cipher_.Process(std::span(out).subspan(at), data); !st) {
      out.resize(at);
      failed_ = st.error();
      return st;
    }
    return Status();
  }

 private:
  crypto::StreamCipher cipher_;
  std::vector<uint8_t> iv_;
  Error failed_;
};

// Reads the IV once, then turns whatever has arrived into plaintext. With no tag to check, altered
// bytes come out as altered plaintext rather than as an error.
class StreamDecoder final : public Decoder {
 public:
  explicit StreamDecoder(std::shared_ptr<const StreamMethod> method)
      : method_(std::move(method)), in_(kStreamDecodeBuffer) {}
  std::span<uint8_t> Buffer() override { return in_.Free(); }
  void Commit(size_t n) override { in_.Commit(n); }
  void ReleaseInput() override { in_.Release(); }
  // Only a cut inside the IV can be noticed: once the cipher exists, any number of bytes is a
  // complete element.
  bool Partial() const override { return !cipher_ && in_.Size() > 0; }

  Result<Output> Poll() override {
    if (failed_) return Fail(failed_);
    if (!cipher_) {
      const size_t n = method_->IVSize();
      if (in_.Size() < n) return Output{};
      auto ks = method_->Keystream(std::span<const uint8_t>(in_.Data(), n), false);
      if (!ks) {
        failed_ = ks.error();
        return Fail(ks.error());
      }
      cipher_ = std::make_unique<crypto::StreamCipher>(std::move(*ks));
      in_.Consume(n);
    }
    if (in_.Size() == 0) return Output{};
    std::span<uint8_t> data(in_.Data(), in_.Size());
    if (auto st = cipher_->Process(data, data); !st) {
      failed_ = st.error();
      return Fail(st.error());
    }
    in_.Consume(data.size());
    return Output{Event::kData, data};
  }

 private:
  std::shared_ptr<const StreamMethod> method_;
  InputBuffer in_;
  std::unique_ptr<crypto::StreamCipher> cipher_;
  Error failed_;
};

}  // namespace

const Error& ErrZeroChunk() {
  static const Error& e = *new Error(Error::Sentinel("zero chunk"));
  return e;
}
const Error& ErrShortPacket() {
  static const Error& e = *new Error(Error::Sentinel("short packet"));
  return e;
}
const Error& ErrReplayedSalt() {
  static const Error& e = *new Error(Error::Sentinel("replayed salt"));
  return e;
}
Error KeySizeError(size_t need) {
  return Error::New("key size error: need " + std::to_string(need) + " bytes");
}

// Membership test and insertion share one lock, so a salt cannot be accepted twice by two threads.
// When the current set is full it becomes the previous one and the older set is dropped. With
// capacity 3, salts a to c fill a set, d moves them to previous_, and the seventh new salt forgets
// them; a salt thus survives at least as many newer ones as the capacity.
bool SaltFilter::Check(std::span<const uint8_t> salt) {
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lock(mu_);
  if (current_.contains(key) || previous_.contains(key)) return false;
  if (current_.size() >= capacity_) {
    previous_ = std::move(current_);
    // A moved-from set has an unspecified content, so it is reset before the new salt goes in.
    current_ = {};
  }
  current_.insert(std::move(key));
  return true;
}

// The probe builds an AEAD from the key and discards it, so a wrong length fails when the method
// is made and not on the first connection.
Result<std::shared_ptr<const AeadMethod>> AeadMethod::New(crypto::AeadAlgorithm alg,
                                                          std::vector<uint8_t> psk) {
  if (IsChaCha(alg) && psk.size() != 32) return Fail(KeySizeError(32));
  if (auto probe = crypto::Aead::New(alg, psk); !probe) return Fail(probe.error());
  return std::shared_ptr<const AeadMethod>(new AeadMethod(alg, std::move(psk)));
}

// Makes no probe, because here the psk is only input to derive and need not fit the algorithm. A
// derived key of the wrong size shows up in Subkey instead.
std::shared_ptr<const AeadMethod> AeadMethod::NewDerived(crypto::AeadAlgorithm alg,
                                                        std::vector<uint8_t> psk,
                                                        size_t salt_size, Derive derive) {
  auto m = std::shared_ptr<AeadMethod>(new AeadMethod(alg, std::move(psk)));
  m->salt_size_ = salt_size;
  m->derive_ = std::move(derive);
  return m;
}

// The derived key has the length of the psk, so a 16-byte psk yields a 16-byte subkey for AES-128.
// A new salt gives a new subkey, which is what lets the nonce counter start from zero for every
// stream direction and packet.
Result<crypto::Aead> AeadMethod::Subkey(std::span<const uint8_t> salt) const {
  if (derive_) {
    auto key = derive_(psk_, salt);
    if (!key) return Fail(key.error());
    return crypto::Aead::New(alg_, *key);
  }
  auto subkey = crypto::Hkdf(crypto::HashAlgorithm::kSha1, psk_, salt,
                             crypto::AsBytes(kSubkeyInfo), psk_.size());
  return crypto::Aead::New(alg_, subkey.span());
}

Result<std::shared_ptr<const StreamMethod>> StreamMethod::New(Kind kind, std::vector<uint8_t> key) {
  switch (kind) {
    // Any key length passes, because Keystream hashes key and IV with MD5 and RC4 gets the 16-byte
    // digest.
    case Kind::kRc4Md5:
      break;
    case Kind::kAesCtr:
    case Kind::kAesCfb:
      if (auto probe = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, key); !probe) {
        return Fail(probe.error());
      }
      break;
    default:
      if (key.size() != 32) return Fail(KeySizeError(32));
  }
  return std::shared_ptr<const StreamMethod>(new StreamMethod(kind, std::move(key)));
}

size_t StreamMethod::IVSize() const {
  switch (kind_) {
    case Kind::kChaCha20:
      return 8;
    case Kind::kChaCha20Ietf:
      return 12;
    case Kind::kXChaCha20:
      return 24;
    // Covers RC4-MD5 and both AES modes; for AES, 16 is the block size.
    default:
      return 16;
  }
}

Result<crypto::StreamCipher> StreamMethod::Keystream(std::span<const uint8_t> iv,
                                                     bool encrypt) const {
  using crypto::StreamAlgorithm;
  const auto dir = encrypt ? crypto::CipherDirection::kEncrypt : crypto::CipherDirection::kDecrypt;
  switch (kind_) {
    case Kind::kRc4Md5: {
      // RC4 takes no IV of its own, so the IV is mixed into the key: MD5(key + iv). Reusing an IV
      // would repeat the whole keystream.
      std::vector<uint8_t> material(key_);
      material.insert(material.end(), iv.begin(), iv.end());
      auto rc4_key = crypto::Md5(material);
      return crypto::StreamCipher::New(StreamAlgorithm::kRc4, rc4_key, {});
    }
    case Kind::kAesCtr:
      return crypto::StreamCipher::New(StreamAlgorithm::kAesCtr, key_, iv);
    case Kind::kAesCfb:
      // The only kind that needs the direction: CFB feeds ciphertext back, which is the output
      // when encrypting and the input when decrypting. The others XOR with a keystream that does
      // not depend on the data.
      return crypto::StreamCipher::New(StreamAlgorithm::kAesCfb, key_, iv, dir);
    case Kind::kChaCha20:
      return crypto::StreamCipher::New(StreamAlgorithm::kChaCha20, key_, iv);
    case Kind::kChaCha20Ietf:
      return crypto::StreamCipher::NewChaCha(StreamAlgorithm::kChaCha20Ietf, key_, iv, 0);
    case Kind::kXChaCha20:
      return crypto::StreamCipher::New(StreamAlgorithm::kXChaCha20, key_, iv);
  }
  return Fail("unknown stream method");
}

// The salt is drawn before the subkey that depends on it, and the encoder then keeps it as
// Header(). If the random source fails, no encoder is made.
Result<std::unique_ptr<Encoder>> NewAeadEncoder(std::shared_ptr<const AeadMethod> method,
                                                ZeroChunk zero) {
  std::vector<uint8_t> salt(method->SaltSize());
  if (auto st = crypto::RandomBytes(salt); !st) return Fail(st.error());
  auto aead = method->Subkey(salt);
  if (!aead) return Fail(aead.error());
  return std::unique_ptr<Encoder>(new AeadEncoder(std::move(*aead), std::move(salt), zero));
}

std::unique_ptr<Decoder> NewAeadDecoder(std::shared_ptr<const AeadMethod> method, ZeroChunk zero,
                                        std::shared_ptr<SaltFilter> filter) {
  return std::make_unique<AeadDecoder>(std::move(method), zero, std::move(filter));
}

// A given IV is used for the keystream and sent as Header(), so a caller that drew the IV earlier
// gets an encoder that matches it.
Result<std::unique_ptr<Encoder>> NewStreamEncoder(std::shared_ptr<const StreamMethod> method,
                                                  std::vector<uint8_t> iv) {
  if (iv.empty()) {
    iv.resize(method->IVSize());
    if (auto st = crypto::RandomBytes(iv); !st) return Fail(st.error());
  }
  auto ks = method->Keystream(iv, true);
  if (!ks) return Fail(ks.error());
  return std::unique_ptr<Encoder>(new StreamEncoder(std::move(*ks), std::move(iv)));
}

std::unique_ptr<Decoder> NewStreamDecoder(std::shared_ptr<const StreamMethod> method) {
  return std::make_unique<StreamDecoder>(std::move(method));
}

// Builds salt, ciphertext and tag in out. With a 32-byte salt, 100 bytes of plaintext need 32 +
// 100 + 16 = 148. The plaintext may already lie inside out; when it sits right behind the salt's
// place, no move is needed.
Result<std::span<uint8_t>> PackAead(const AeadMethod& m, std::span<uint8_t> out,
                                    std::span<const uint8_t> plaintext) {
  const size_t salt_size = m.SaltSize();
  if (out.size() < salt_size + plaintext.size() + kTagSize) return Fail(ErrShortBuffer());
  if (plaintext.data() != out.data() + salt_size && !plaintext.empty()) {
    // Must come before the salt is drawn, which would overwrite plaintext lying at the start of
    // out; memmove because the two ranges may overlap.
    std::memmove(out.data() + salt_size, plaintext.data(), plaintext.size());
  }
  auto salt = out.first(salt_size);
  if (auto st = crypto::RandomBytes(salt); !st) return Fail(st.error());
  auto aead = m.Subkey(salt);
  if (!aead) return Fail(aead.error());
  // A zero nonce for every packet: each has its own salt and therefore its own key, so key and
  // nonce do not repeat together.
  uint8_t nonce[32] = {};
  auto body = out.subspan(salt_size, plaintext.size());
  auto sealed = aead->Seal(out.subspan(salt_size), std::span(nonce).first(aead->NonceSize()), body);
  if (!sealed) return Fail(sealed.error());
  return out.first(salt_size + *sealed);
}

Result<std::span<uint8_t>> UnpackAead(const AeadMethod& m, std::span<uint8_t> packet) {
  const size_t salt_size = m.SaltSize();
  // The smallest packet is a salt and a tag, 48 bytes for a 32-byte salt, and unpacks to an empty
  // plaintext.
  if (packet.size() < salt_size + kTagSize) return Fail(ErrShortPacket());
  auto aead = m.Subkey(packet.first(salt_size));
  if (!aead) return Fail(aead.error());
  uint8_t nonce[32] = {};
  auto body = packet.subspan(salt_size);
  auto opened = aead->Open(body, std::span(nonce).first(aead->NonceSize()), body);
  if (!opened) return Fail(opened.error());
  // Drops the tag: the plaintext lies at the front of body and is 16 bytes shorter.
  return body.first(*opened);
}

// Same steps as PackAead without a tag, so 100 bytes under a 16-byte IV become 116. The plaintext
// is again moved before the IV is written.
Result<std::span<uint8_t>> PackStream(const StreamMethod& m, std::span<uint8_t> out,
                                      std::span<const uint8_t> plaintext) {
  const size_t iv_size = m.IVSize();
  if (out.size() < iv_size + plaintext.size()) return Fail(ErrShortBuffer());
  if (plaintext.data() != out.data() + iv_size && !plaintext.empty()) {
    std::memmove(out.data() + iv_size, plaintext.data(), plaintext.size());
  }
  auto iv = out.first(iv_size);
  if (auto st = crypto::RandomBytes(iv); !st) return Fail(st.error());
  auto ks = m.Keystream(iv, true);
  if (!ks) return Fail(ks.error());
  auto body = out.subspan(iv_size, plaintext.size());
  if (auto st = ks->Process(body, body); !st) return Fail(st.error());
  return out.first(iv_size + plaintext.size());
}

// Only a packet shorter than the IV is refused for its size; one that is just an IV gives an empty
// view. Nothing here can tell a wrong key, so the caller has to judge the plaintext itself.
Result<std::span<uint8_t>> UnpackStream(const StreamMethod& m, std::span<uint8_t> packet) {
  const size_t iv_size = m.IVSize();
  if (packet.size() < iv_size) return Fail(ErrShortPacket());
  auto ks = m.Keystream(packet.first(iv_size), false);
  if (!ks) return Fail(ks.error());
  auto body = packet.subspan(iv_size);
  if (auto st = ks->Process(body, body); !st) return Fail(st.error());
  return body;
}

}  // namespace tarvok::transport::shadowsocks::core
