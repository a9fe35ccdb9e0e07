// The VMess body in one direction: payload cut into chunks (a stream) or one
// chunk per datagram (a packet stream), each chunk a size field, the sealed
// payload and optional padding. The size field is plain, masked by a
// SHAKE128 stream over the iv, or itself sealed (authenticated length); an
// empty payload ends the body. Without the chunk-stream option the body is
// the raw stream ("zero" security), AES-128-CFB encrypted for the legacy
// security.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/shake.h"
#include "lib/runtime/error.h"
#include "lib/runtime/uninit_allocator.h"

namespace tarvok::lib::vmess {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// The security a request names on the wire.
enum class Security : uint8_t {
  kAes128Cfb = 1,  // the legacy stream cipher, chunks checked by FNV-1a
  kAes128Gcm = 3,
  kChaCha20Poly1305 = 4,  // key: MD5(k) ‖ MD5(MD5(k))
  kNone = 5,
};

enum class Transfer { kStream, kPacket };

struct BodyLayout {
  Security security = Security::kNone;
  uint8_t option = 0;  // the request's options
  Transfer transfer = Transfer::kStream;
  std::array<uint8_t, 16> key{};  // this direction's body key and iv
  std::array<uint8_t, 16> iv{};
  // The authenticated length is keyed by the request's key and iv in both
  // directions, as peers do.
  std::array<uint8_t, 16> request_key{};
  std::array<uint8_t, 16> request_iv{};
};

struct BodyPiece {
  std::span<const uint8_t> data;  // valid until the next call on the opener
  bool end = false;               // the peer ended its body; nothing follows
};

// The largest payload of one stream chunk a sealer writes: what deployed
// clients write (a 2 KiB buffer less the tag, the size field and the most
// padding), the size their servers read fastest. One datagram is one chunk
// whatever its size, up to the 16-bit size field.
inline constexpr size_t kMaxChunkPayload = 2048 - 16 - 2 - 64;
inline constexpr size_t kMaxPacketPayload = 65535 - 16 - 64;

class BodySealer {
 public:
  // cfb: for the legacy security, the stream cipher that goes on encrypting
  // after a legacy response header; nullptr starts a fresh one from key/iv.
  explicit BodySealer(const BodyLayout& layout, std::unique_ptr<crypto::StreamCipher> cfb = nullptr);
  ~BodySealer();

  // Appends the chunks that carry payload to out. A stream's payload is cut
  // as needed (an empty payload appends nothing); a datagram becomes one
  // chunk, and one over kMaxPacketPayload fails with "vmess: packet too
  // large".
  Status Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // The same into out, which has room for SealBound(payload.size()) bytes
  // (less fails with "vmess: seal buffer too small"); returns the bytes
  // written.
  Result<size_t> SealTo(std::span<const uint8_t> payload, std::span<uint8_t> out);
  // Appends the chunk that ends the body (nothing for a raw body).
  Status SealEnd(std::vector<uint8_t>& out);
  bool Chunked() const { return chunked_; }
  // The most bytes Seal appends for a payload of n bytes.
  size_t SealBound(size_t n) const;

 private:
  Result<size_t> SealChunk(std::span<const uint8_t> payload, uint8_t* dst);
  // The most bytes a chunk adds to its payload: size field, tag, padding.
  size_t ChunkOverhead() const;

  BodyLayout layout_;
  bool chunked_;
  bool padded_;
  size_t overhead_;
  std::optional<crypto::Aead> aead_;
  std::optional<crypto::Aead> length_aead_;
  std::optional<crypto::Shake> shake_;
  std::unique_ptr<crypto::StreamCipher> cfb_;
  uint16_t count_ = 0;
  uint16_t length_count_ = 0;
};

using runtime::UninitAllocator;

class BodyOpener {
 public:
  explicit BodyOpener(const BodyLayout& layout, std::unique_ptr<crypto::StreamCipher> cfb = nullptr);
  ~BodyOpener();

  // Takes bytes as they arrive from the peer.
  void Feed(std::span<const uint8_t> bytes);
  // The same without a copy: Prepare gives n bytes of room at the end of
  // the opener's buffer to read into, and Commit(k) takes the first k of
  // them (the rest are dropped). No other call may come between the two.
  std::span<uint8_t> Prepare(size_t n);
  void Commit(size_t k);
  // The next piece: one chunk's payload (a whole datagram for a packet
  // body), or for a raw body all bytes fed so far; nullopt while more bytes
  // are needed. Errors end the body: "vmess: chunk authentication failed",
  // "vmess: invalid chunk size". After the end piece it returns nullopt.
  Result<std::optional<BodyPiece>> Next();
  // Bytes fed and not yet returned.
  size_t Buffered() const { return buf_.size() - off_; }
  // Gives the input buffer's memory back when nothing fed is left in it.
  void ReleaseInput() {
    if (Buffered() == 0) {
      buf_ = Input();
      off_ = 0;
    }
  }

 private:
  Result<std::optional<uint16_t>> ReadSize();

  BodyLayout layout_;
  bool chunked_;
  bool padded_;
  size_t overhead_;
  size_t size_bytes_;
  std::optional<crypto::Aead> aead_;
  std::optional<crypto::Aead> length_aead_;
  std::optional<crypto::Shake> shake_;
  std::unique_ptr<crypto::StreamCipher> cfb_;
  uint16_t count_ = 0;
  uint16_t length_count_ = 0;
  using Input = std::vector<uint8_t, UninitAllocator<uint8_t>>;
  Input buf_;
  size_t off_ = 0;
  size_t prepared_at_ = 0;
  // The chunk whose size field was read: its length and padding.
  std::optional<std::pair<uint16_t, uint16_t>> pending_;
  bool ended_ = false;
  Error failed_;
};

// Chunk nonce: count (2, big endian) ‖ iv[2:12].
std::array<uint8_t, 12> ChunkNonce(uint16_t count, std::span<const uint8_t, 16> iv);
// The ChaCha20-Poly1305 key a 16-byte body key stands for.
std::array<uint8_t, 32> ChaChaKey(std::span<const uint8_t> key16);
uint32_t Fnv1a32(std::span<const uint8_t> data);

// A reader's side of an opened body: copies decoded payload into buf, first
// what is left of pending, then further pieces from next() (the opener's
// Next or a session's) while they are whole and buf has room, so one read
// takes every chunk that arrived together; a packet body gives one
// datagram per call, cut to buf as a datagram socket does. 0 when nothing
// is decoded yet. The end piece sets ended once nothing before it is left;
// a failure after some bytes waits for the next call (the opener keeps it).
template <typename NextFn>
Result<size_t> TakeDecoded(std::span<const uint8_t>& pending, bool& ended, bool packet,
                           std::span<std::byte> buf, NextFn&& next) {
  size_t got = 0;
  while (got < buf.size()) {
    if (pending.empty()) {
      if (ended || (packet && got > 0)) break;
      Result<std::optional<BodyPiece>> piece = next();
      if (!piece) {
        if (got > 0) break;
        return lib::runtime::Fail(piece.error());
      }
      if (!*piece) break;
      if ((*piece)->end) {
        ended = true;
        break;
      }
      pending = (*piece)->data;
    }
    const size_t n = std::min(buf.size() - got, pending.size());
    std::memcpy(buf.data() + got, pending.data(), n);
    got += n;
    pending = packet ? std::span<const uint8_t>() : pending.subspan(n);
    if (packet) break;
  }
  return got;
}

}  // namespace tarvok::lib::vmess
