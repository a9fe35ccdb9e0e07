/*
 * Seals and opens VMess bodies for one direction, with BodySealer and BodyOpener built from
 * matching layouts. Both take their shape from ShapeOf and then move the same state in step: chunk
 * counters, the SHAKE stream and the CFB cipher, so chunks must be opened in the order they were
 * sealed. Seal sizes the output and calls SealTo, which cuts the payload and has SealChunk write
 * each chunk. On the other side Feed, or Prepare and Commit, fills a buffer, and Next gets a size
 * from ReadSize, waits for the whole chunk and opens it in place.
 */
#include "lib/vmess/body.h"

#include <cstring>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"
#include "lib/vmess/kdf.h"

namespace tarvok::lib::vmess {
namespace {

namespace crypto = lib::crypto;

// Created on first use and never freed, so the reference stays valid even while other statics are
// being destroyed.
const Error& ErrChunkAuth() {
  static const Error& e = *new Error(Error::Sentinel("vmess: chunk authentication failed"));
  return e;
}
const Error& ErrChunkSize() {
  static const Error& e = *new Error(Error::Sentinel("vmess: invalid chunk size"));
  return e;
}

bool IsAead(Security s) { return s == Security::kAes128Gcm || s == Security::kChaCha20Poly1305; }

// Returns nullopt for securities without an AEAD; the chunk code then branches on the security
// instead. The 16-byte key is used as it is for AES-GCM and stretched to 32 bytes for
// ChaCha20-Poly1305.
std::optional<crypto::Aead> MakeAead(Security s, std::span<const uint8_t> key16) {
  if (s == Security::kAes128Gcm) return crypto::Aead::New(crypto::AeadAlgorithm::kAes128Gcm, key16).value();
  if (s == Security::kChaCha20Poly1305) {
    auto key = ChaChaKey(key16);
    return crypto::Aead::New(crypto::AeadAlgorithm::kChaCha20Poly1305, key).value();
  }
  return std::nullopt;
}

struct Shape {
  bool chunked;
  bool padded;
  // Bytes added to the payload besides size field and padding: a 16-byte tag, or the 4-byte FNV-1a
  // checksum of the legacy cipher.
  size_t overhead;
};

// A plain body of a stream is the bare size-prefixed chunk stream, without
// padding even when the request asks for it, as peers write it; a plain
// packet body keeps it.
Shape ShapeOf(const BodyLayout& l) {
  Shape s{};
  s.chunked = (l.option & 0x01) != 0;
  bool masking = (l.option & 0x04) != 0;
  // Padding lengths are drawn from the masking stream, so padded must imply chunked and masking;
  // the chunk code dereferences shake_ on the strength of that.
  s.padded = s.chunked && masking && (l.option & 0x08) != 0;
  switch (l.security) {
    case Security::kAes128Gcm:
    case Security::kChaCha20Poly1305:
      s.overhead = 16;
      break;
    case Security::kAes128Cfb:
      s.overhead = 4;
      break;
    case Security::kNone:
      s.overhead = 0;
      if (l.transfer == Transfer::kStream) s.padded = false;
      break;
  }
  return s;
}

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::array<uint8_t, 12> ChunkNonce(uint16_t count, std::span<const uint8_t, 16> iv) {
  std::array<uint8_t, 12> n{};
  std::memcpy(n.data(), iv.data(), n.size());
  // Written after the copy, over the first two iv bytes: count 258 gives 01 02 followed by iv[2]
  // to iv[11].
  PutBe16(n.data(), count);
  return n;
}

std::array<uint8_t, 32> ChaChaKey(std::span<const uint8_t> key16) {
  std::array<uint8_t, 32> k{};
  auto first = crypto::Md5(key16);
  auto second = crypto::Md5(first);
  std::memcpy(k.data(), first.data(), 16);
  std::memcpy(k.data() + 16, second.data(), 16);
  return k;
}

// The XOR comes before the multiply, which wraps modulo 2^32. Empty data returns the starting
// value, and that is the checksum a legacy end chunk carries.
uint32_t Fnv1a32(std::span<const uint8_t> data) {
  uint32_t h = 0x811c9dc5u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

// ---- sealer ----------------------------------------------------------------

BodySealer::BodySealer(const BodyLayout& layout, std::unique_ptr<crypto::StreamCipher> cfb)
    : layout_(layout), cfb_(std::move(cfb)) {
  Shape s = ShapeOf(layout);
  chunked_ = s.chunked;
  padded_ = s.padded;
  overhead_ = s.overhead;
  aead_ = MakeAead(layout.security, layout.key);
  // Seeded with this direction's iv, so sealer and opener draw the same sequence of masks and
  // padding lengths.
  if (chunked_ && (layout.option & 0x04)) {
    shake_.emplace();
    shake_->Update(layout.iv);
  }
  if (chunked_ && IsAead(layout.security) && (layout.option & 0x10)) {
    length_aead_ = MakeAead(layout.security, Kdf16(layout.request_key, {Label("auth_len")}));
  }
  // Not tied to chunked_: a raw legacy body is encrypted too.
  if (layout.security == Security::kAes128Cfb && !cfb_) {
    cfb_ = std::make_unique<crypto::StreamCipher>(
        crypto::StreamCipher::New(crypto::StreamAlgorithm::kAesCfb, layout.key, layout.iv,
                                  crypto::CipherDirection::kEncrypt)
            .value());
  }
}

BodySealer::~BodySealer() = default;

// Writes one chunk at dst (room for its payload and ChunkOverhead) and
// returns its length.
Result<size_t> BodySealer::SealChunk(std::span<const uint8_t> payload, uint8_t* dst) {
  // The padding length must be drawn before the size mask below, because ReadSize draws in that
  // order. Swapping the two would desynchronize the peers from the first chunk.
  uint16_t padding = padded_ ? static_cast<uint16_t>(shake_->Next16() % 64) : 0;
  size_t total = payload.size() + overhead_ + padding;
  if (total > 65535) return Fail("vmess: packet too large");
  size_t at = 0;
  if (length_aead_) {
    uint8_t plain[2];
    // The sealed length leaves out the 16-byte tag, and the opener adds it back: 100 payload bytes
    // with 5 of padding make total 121, sent as 105.
    PutBe16(plain, static_cast<uint16_t>(total - 16));
    auto nonce = ChunkNonce(length_count_++, layout_.request_iv);
    auto sealed = length_aead_->Seal(std::span(dst, 18), nonce, plain);
    if (!sealed) return Fail(sealed.error());
    at = 18;
  } else {
    uint16_t field = static_cast<uint16_t>(total);
    if (shake_) field ^= shake_->Next16();
    PutBe16(dst, field);
    at = 2;
  }
  // Covers payload and tag or checksum, but not the padding, which follows it and is not
  // authenticated by the AEAD.
  std::span<uint8_t> body(dst + at, payload.size() + overhead_);
  if (aead_) {
    auto nonce = ChunkNonce(count_++, layout_.iv);
    auto sealed = aead_->Seal(body, nonce, payload);
    if (!sealed) return Fail(sealed.error());
  } else if (layout_.security == Security::kAes128Cfb) {
    uint32_t h = Fnv1a32(payload);
    body[0] = static_cast<uint8_t>(h >> 24);
    body[1] = static_cast<uint8_t>(h >> 16);
    body[2] = static_cast<uint8_t>(h >> 8);
    body[3] = static_cast<uint8_t>(h);
    if (!payload.empty()) std::memcpy(body.data() + 4, payload.data(), payload.size());
  } else if (!payload.empty()) {
    std::memcpy(body.data(), payload.data(), payload.size());
  }
  at += body.size();
  if (padding > 0) {
    // The padding travels in clear; a predictable source would show the
    // generator's state.
    auto rnd = crypto::RandomBytes(std::span(dst + at, padding));
    if (!rnd) return Fail(rnd.error());
    at += padding;
  }
  // Runs last, over size field, checksum, payload and padding together, since the opener decrypts
  // its input as one continuous stream before parsing it.
  if (cfb_) {
    std::span<uint8_t> chunk(dst, at);
    auto enc = cfb_->Process(chunk, chunk);
    if (!enc) return Fail(enc.error());
  }
  return at;
}

size_t BodySealer::ChunkOverhead() const { return (length_aead_ ? 18 : 2) + overhead_ + (padded_ ? 63 : 0); }

size_t BodySealer::SealBound(size_t n) const {
  if (!chunked_) return n;
  if (layout_.transfer == Transfer::kPacket) return n + ChunkOverhead();
  // Rounds up to whole chunks. With AES-GCM, padding and a plain or masked size, 4000 bytes need 3
  // chunks of at most 1966, each adding up to 2 + 16 + 63 = 81, so the bound is 4243.
  return n + (n + kMaxChunkPayload - 1) / kMaxChunkPayload * ChunkOverhead();
}

Result<size_t> BodySealer::SealTo(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  // The whole bound is checked here because SealChunk writes through a bare pointer with no limit
  // of its own. The payload must not overlap out, as some paths copy it with memcpy.
  if (out.size() < SealBound(payload.size())) return Fail("vmess: seal buffer too small");
  if (!chunked_) {
    if (!payload.empty()) std::memcpy(out.data(), payload.data(), payload.size());
    if (cfb_) {
      std::span<uint8_t> region = out.first(payload.size());
      auto enc = cfb_->Process(region, region);
      if (!enc) return Fail(enc.error());
    }
    return payload.size();
  }
  if (layout_.transfer == Transfer::kPacket) {
    // An empty chunk ends the body, so an empty datagram cannot travel.
    if (payload.empty()) return size_t{0};
    if (payload.size() > kMaxPacketPayload) return Fail("vmess: packet too large");
    return SealChunk(payload, out.data());
  }
  size_t at = 0;
  while (!payload.empty()) {
    size_t n = std::min(payload.size(), kMaxChunkPayload);
    auto sealed = SealChunk(payload.first(n), out.data() + at);
    if (!sealed) return sealed;
    at += *sealed;
    payload = payload.subspan(n);
  }
  return at;
}

// The payload must not point into out, whose storage may move when it grows.
Status BodySealer::Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  const size_t bound = SealBound(payload.size());
  // At least doubling the capacity keeps a run of small appends from reallocating each time.
  if (start + bound > out.capacity()) out.reserve(std::max(start + bound, 2 * out.capacity()));
  out.resize(start + bound);
  auto sealed = SealTo(payload, std::span(out).subspan(start));
  // Cuts the worst-case room down to what was written, or back to the old contents on failure.
  out.resize(start + (sealed ? *sealed : 0));
  if (!sealed) return Fail(sealed.error());
  return {};
}

Status BodySealer::SealEnd(std::vector<uint8_t>& out) {
  if (!chunked_) return {};
  const size_t start = out.size();
  out.resize(start + ChunkOverhead());
  // An empty payload is what marks the end. SealTo writes no chunk for empty input, so ordinary
  // data cannot produce this marker by accident.
  auto sealed = SealChunk({}, out.data() + start);
  out.resize(start + (sealed ? *sealed : 0));
  if (!sealed) return Fail(sealed.error());
  return {};
}

// ---- opener ----------------------------------------------------------------

BodyOpener::BodyOpener(const BodyLayout& layout, std::unique_ptr<crypto::StreamCipher> cfb)
    : layout_(layout), cfb_(std::move(cfb)) {
  Shape s = ShapeOf(layout);
  chunked_ = s.chunked;
  padded_ = s.padded;
  overhead_ = s.overhead;
  aead_ = MakeAead(layout.security, layout.key);
  if (chunked_ && (layout.option & 0x04)) {
    shake_.emplace();
    shake_->Update(layout.iv);
  }
  if (chunked_ && IsAead(layout.security) && (layout.option & 0x10)) {
    length_aead_ = MakeAead(layout.security, Kdf16(layout.request_key, {Label("auth_len")}));
  }
  size_bytes_ = length_aead_ ? 18 : 2;
  if (layout.security == Security::kAes128Cfb && !cfb_) {
    cfb_ = std::make_unique<crypto::StreamCipher>(
        crypto::StreamCipher::New(crypto::StreamAlgorithm::kAesCfb, layout.key, layout.iv,
                                  crypto::CipherDirection::kDecrypt)
            .value());
  }
}

BodyOpener::~BodyOpener() = default;

void BodyOpener::Feed(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::span<uint8_t> room = Prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

// May move or discard the buffer, which is why pieces returned earlier by Next stop being valid
// here.
std::span<uint8_t> BodyOpener::Prepare(size_t n) {
  if (off_ == buf_.size()) {
    // A drained buffer grown by bulk reads is given back once reads shrink,
    // so a connection that goes quiet does not keep it.
    if (buf_.capacity() > 64 * 1024 && buf_.capacity() > 8 * n) {
      buf_ = Input();
    } else {
      buf_.clear();
    }
    off_ = 0;
  } else if (off_ >= 64 * 1024) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  prepared_at_ = buf_.size();
  buf_.resize(prepared_at_ + n);
  return std::span(buf_).subspan(prepared_at_, n);
}

// Decrypts just the k bytes that arrived. Each byte must pass through the CFB cipher exactly once
// and in order, so unused room is cut off first.
void BodyOpener::Commit(size_t k) {
  buf_.resize(prepared_at_ + k);
  if (cfb_ && k > 0) {
    std::span<uint8_t> region(buf_.data() + prepared_at_, k);
    // A CFB stream of 16-byte blocks never runs out of counter.
    (void)cfb_->Process(region, region);
  }
}

Result<std::optional<uint16_t>> BodyOpener::ReadSize() {
  // Must return before touching shake_ or length_count_: the call is repeated when more bytes
  // arrive, and a second draw would lose step with the sealer.
  if (Buffered() < size_bytes_) return std::nullopt;
  const uint8_t* p = buf_.data() + off_;
  uint16_t padding = padded_ ? static_cast<uint16_t>(shake_->Next16() % 64) : 0;
  uint32_t total;
  if (length_aead_) {
    uint8_t plain[2];
    auto nonce = ChunkNonce(length_count_++, layout_.request_iv);
    auto opened = length_aead_->Open(plain, nonce, std::span(p, 18));
    if (!opened) return Fail(ErrChunkAuth());
    total = static_cast<uint32_t>(GetBe16(plain)) + 16;
  } else {
    total = GetBe16(p);
    if (shake_) total ^= shake_->Next16();
  }
  off_ += size_bytes_;
  // An authenticated length can exceed 16 bits once the tag is added: 65530 becomes 65546. The
  // lower bound keeps the subtractions in Next from wrapping below zero.
  if (total > 65535 || total < overhead_ + padding) return Fail(ErrChunkSize());
  pending_.emplace(static_cast<uint16_t>(total), padding);
  return static_cast<uint16_t>(total);
}

// Failure and end are both sticky: after either, later calls give the same answer without reading
// the buffer.
Result<std::optional<BodyPiece>> BodyOpener::Next() {
  if (failed_) return Fail(failed_);
  if (ended_) return std::nullopt;
  if (!chunked_) {
    if (Buffered() == 0) return std::nullopt;
    BodyPiece piece{std::span<const uint8_t>(buf_.data() + off_, Buffered()), false};
    // Only the offset moves; the bytes stay in place for the returned piece until the buffer is
    // next changed.
    off_ = buf_.size();
    return piece;
  }
  // A size already read stays in pending_ across calls, so waiting for the rest of a chunk does
  // not read its size field twice.
  if (!pending_) {
    auto size = ReadSize();
    if (!size) {
      failed_ = size.error();
      return Fail(failed_);
    }
    if (!*size) return std::nullopt;
  }
  auto [total, padding] = *pending_;
  if (Buffered() < total) return std::nullopt;
  uint8_t* p = buf_.data() + off_;
  size_t sealed = total - padding;
  std::span<const uint8_t> payload;
  if (aead_) {
    auto nonce = ChunkNonce(count_++, layout_.iv);
    std::span<uint8_t> region(p, sealed);
    // Opens in place, so the payload view points into buf_ and nothing is copied.
    auto opened = aead_->Open(region, nonce, region);
    if (!opened) {
      failed_ = ErrChunkAuth();
      return Fail(failed_);
    }
    payload = std::span<const uint8_t>(p, *opened);
  } else if (layout_.security == Security::kAes128Cfb) {
    uint32_t want = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                    static_cast<uint32_t>(p[2]) << 8 | p[3];
    payload = std::span<const uint8_t>(p + 4, sealed - 4);
    if (Fnv1a32(payload) != want) {
      failed_ = ErrChunkAuth();
      return Fail(failed_);
    }
  } else {
    payload = std::span<const uint8_t>(p, sealed);
  }
  // total includes the padding, so this skips it unread.
  off_ += total;
  pending_.reset();
  if (payload.empty()) {
    ended_ = true;
    return BodyPiece{{}, true};
  }
  return BodyPiece{payload, false};
}

}  // namespace tarvok::lib::vmess
