// The classic Shadowsocks ciphers as sans-I/O codecs: the AEAD scheme (a
// per-direction subkey from a random salt, then length-prefixed sealed
// chunks; one sealed datagram per packet) and the older stream scheme (a
// random IV, then the data XORed with a keystream; no integrity).
//
// A stream direction is an Encoder (bytes in, wire bytes out) or a Decoder
// (wire bytes in through Buffer/Commit, plaintext out through Poll). Both
// start with their salt or IV: the encoder's Header() goes out ahead of (and
// may share a write with) the first encoded bytes; the decoder reads the
// peer's first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::shadowsocks::core {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// The largest payload of one AEAD chunk.
inline constexpr size_t kMaxChunkPayload = 0x3FFF;
inline constexpr size_t kTagSize = 16;
// A sealed length (2 + tag).
inline constexpr size_t kLengthSize = 2 + kTagSize;
// The largest UDP datagram a packet may fill.
inline constexpr size_t kMaxPacketSize = 65536;

// "zero chunk": a chunk without data (Snell's keep-in-step marker).
const Error& ErrZeroChunk();
// "short packet": a datagram too short for its salt or IV (and tag).
const Error& ErrShortPacket();
// "key size error: need <n> bytes".
Error KeySizeError(size_t need);

// What the peer's salts are checked against on a server: a bounded memory
// of recently seen salts (two generations of at most `capacity` each), so a
// recorded connection replayed to the server is recognised. A decoder asks
// it once the first chunk under the salt has opened, so only salts of
// clients that hold the key take room. Thread-safe.
class SaltFilter {
 public:
  explicit SaltFilter(size_t capacity = 1 << 16) : capacity_(capacity) {}
  // True when salt is new (and is now remembered); false for a replay.
  bool Check(std::span<const uint8_t> salt);

 private:
  std::mutex mu_;
  size_t capacity_;
  std::unordered_set<std::string> current_;
  std::unordered_set<std::string> previous_;
};

// An AEAD method with its pre-shared key. Immutable; shared by every
// connection of an adapter or listener.
class AeadMethod {
 public:
  // Fails with KeySizeError(32) for a ChaCha key that is not 32 bytes and
  // with the AES component's error for a wrong AES key length.
  static Result<std::shared_ptr<const AeadMethod>> New(lib::crypto::AeadAlgorithm alg,
                                                       std::vector<uint8_t> psk);
  // A scheme with its own subkey derivation (any psk length, a fixed salt
  // size): derive(psk, salt) gives the AEAD's key.
  using Derive = std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t> psk,
                                                            std::span<const uint8_t> salt)>;
  static std::shared_ptr<const AeadMethod> NewDerived(lib::crypto::AeadAlgorithm alg,
                                                      std::vector<uint8_t> psk, size_t salt_size,
                                                      Derive derive);
  size_t KeySize() const { return psk_.size(); }
  size_t SaltSize() const {
    if (salt_size_ != 0) return salt_size_;
    return psk_.size() > 16 ? psk_.size() : 16;
  }
  const std::vector<uint8_t>& Key() const { return psk_; }
  lib::crypto::AeadAlgorithm Algorithm() const { return alg_; }
  // The AEAD of the subkey HKDF-SHA1(psk, salt, "ss-subkey"); sealing and
  // opening use the same.
  Result<lib::crypto::Aead> Subkey(std::span<const uint8_t> salt) const;

 private:
  AeadMethod(lib::crypto::AeadAlgorithm alg, std::vector<uint8_t> psk)
      : alg_(alg), psk_(std::move(psk)) {}
  lib::crypto::AeadAlgorithm alg_;
  std::vector<uint8_t> psk_;
  size_t salt_size_ = 0;
  Derive derive_;
};

// How a reader treats a chunk whose length is 0. Shadowsocks peers never
// send one inside a stream, and a writer that ends its source sends one
// with its sealed empty payload (34 bytes): the reader checks that payload's
// tag too and reports the clean end of the stream. Snell sends the bare
// 18-byte length as a marker and expects ErrZeroChunk with the stream kept
// in step.
enum class ZeroChunk { kEndOfStream, kMarker };

// A stream method (no integrity).
class StreamMethod {
 public:
  enum class Kind { kRc4Md5, kAesCtr, kAesCfb, kChaCha20, kChaCha20Ietf, kXChaCha20 };
  static Result<std::shared_ptr<const StreamMethod>> New(Kind kind, std::vector<uint8_t> key);
  size_t IVSize() const;
  const std::vector<uint8_t>& Key() const { return key_; }
  // A fresh keystream at position 0 for iv.
  Result<lib::crypto::StreamCipher> Keystream(std::span<const uint8_t> iv, bool encrypt) const;

 private:
  StreamMethod(Kind kind, std::vector<uint8_t> key) : kind_(kind), key_(std::move(key)) {}
  Kind kind_;
  std::vector<uint8_t> key_;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // The salt or IV, to be sent before anything else; empty once sent.
  virtual std::span<const uint8_t> Header() const = 0;
  virtual void HeaderSent() = 0;
  // Appends the wire form of data to out. An empty data appends nothing
  // (Snell's encoder: one 18-byte zero chunk). Fails for good once the
  // keystream is spent (ChaCha20-IETF after 256 GiB): the connection must
  // end.
  virtual Status Encode(std::span<const uint8_t> data, std::vector<uint8_t>& out) = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Where the next wire bytes go (never empty while more can be decoded).
  virtual std::span<uint8_t> Buffer() = 0;
  virtual void Commit(size_t n) = 0;
  enum class Event { kNeedMore, kData, kZeroChunk, kEnd };
  struct Output {
    Event event = Event::kNeedMore;
    // kData: plaintext, valid until the next call on the decoder.
    std::span<const uint8_t> data;
  };
  // Decodes what the committed bytes hold. Errors (authentication, a
  // replayed salt) are final.
  virtual Result<Output> Poll() = 0;
  // True when committed bytes wait inside an incomplete element, so an end
  // of the connection here is an unexpected one.
  virtual bool Partial() const = 0;
  // Frees the input storage while no committed byte waits in it (the next
  // Buffer() takes it again), so a reader that waits for input holds none.
  // Outputs handed out before are no longer valid.
  virtual void ReleaseInput() {}
};

// Fresh random salt per encoder. filter, when given, is asked about the
// peer's salt once its first chunk opens ("replayed salt" otherwise).
Result<std::unique_ptr<Encoder>> NewAeadEncoder(std::shared_ptr<const AeadMethod> method,
                                                ZeroChunk zero = ZeroChunk::kEndOfStream);
std::unique_ptr<Decoder> NewAeadDecoder(std::shared_ptr<const AeadMethod> method,
                                        ZeroChunk zero = ZeroChunk::kEndOfStream,
                                        std::shared_ptr<SaltFilter> filter = nullptr);
// iv: the IV to send; empty for a fresh random one.
Result<std::unique_ptr<Encoder>> NewStreamEncoder(std::shared_ptr<const StreamMethod> method,
                                                  std::vector<uint8_t> iv = {});
std::unique_ptr<Decoder> NewStreamDecoder(std::shared_ptr<const StreamMethod> method);

// "replayed salt".
const Error& ErrReplayedSalt();

// Packets: salt + sealed plaintext, or IV + XORed plaintext. Pack returns
// the packet as a prefix of out ("short buffer" when it does not fit);
// Unpack returns the plaintext as a view into packet, decrypted in place.
Result<std::span<uint8_t>> PackAead(const AeadMethod& m, std::span<uint8_t> out,
                                    std::span<const uint8_t> plaintext);
Result<std::span<uint8_t>> UnpackAead(const AeadMethod& m, std::span<uint8_t> packet);
Result<std::span<uint8_t>> PackStream(const StreamMethod& m, std::span<uint8_t> out,
                                      std::span<const uint8_t> plaintext);
Result<std::span<uint8_t>> UnpackStream(const StreamMethod& m, std::span<uint8_t> packet);

}  // namespace tarvok::transport::shadowsocks::core
