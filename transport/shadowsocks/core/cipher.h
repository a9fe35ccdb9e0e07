// The engine's Shadowsocks cipher core: a method name and a password become
// a Cipher that wraps stream and packet connections with the AEAD or the
// stream scheme (codec.h), or passes them unchanged ("DUMMY").
//
// Names are looked up case-insensitively in two tables: AEAD
// ("AEAD_AES_128_GCM", ..., with the aliases "AES-128-GCM",
// "CHACHA20-IETF-POLY1305", ...) and stream ("AES-128-CTR", "RC4-MD5",
// "CHACHA20-IETF", ...).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "transport/shadowsocks/core/codec.h"

namespace tarvok::transport::shadowsocks::core {

// "cipher not supported".
const Error& ErrCipherNotSupported();

class Cipher {
 public:
  virtual ~Cipher() = default;
  // Each call makes a fresh wrapper with its own state. filter (servers
  // only) rejects a peer salt seen before: the read fails with
  // ErrReplayedSalt() and nothing of the stream is delivered.
  virtual std::shared_ptr<common::net::Conn> StreamConn(
      std::shared_ptr<common::net::Conn> conn, std::shared_ptr<SaltFilter> filter = nullptr) const = 0;
  virtual std::shared_ptr<common::net::PacketConn> PacketConn(
      std::shared_ptr<common::net::PacketConn> conn) const = 0;
  // False for the stream methods and the pass-through, which carry no
  // integrity.
  virtual bool Authenticated() const = 0;
  // The AEAD method or stream method behind it; null for the other kinds.
  virtual std::shared_ptr<const AeadMethod> Aead() const { return nullptr; }
  virtual std::shared_ptr<const StreamMethod> Stream() const { return nullptr; }
};

// method in any case; key empty: derived from password with Kdf. Fails with
// ErrCipherNotSupported() or KeySizeError().
Result<std::shared_ptr<const Cipher>> PickCipher(std::string_view method,
                                                 std::span<const uint8_t> key,
                                                 std::string_view password);

// A Cipher over a method built elsewhere (the client's method library has
// AEADs beyond the engine table).
std::shared_ptr<const Cipher> NewAeadCipher(std::shared_ptr<const AeadMethod> method);
std::shared_ptr<const Cipher> NewStreamCipher(std::shared_ptr<const StreamMethod> method);
std::shared_ptr<const Cipher> NewDummyCipher();

// Offered by the stream-cipher connection (found with dynamic_cast or
// FindCapability): its IVs before the data. ObtainWriteIV draws the IV once
// (later calls return it) and the first write sends it alone before the
// data; a failing random source stores nothing. ObtainReadIV reads the
// peer's IV once; a short read stores nothing.
class StreamIVs {
 public:
  virtual ~StreamIVs() = default;
  virtual Result<std::vector<uint8_t>> ObtainWriteIV() = 0;
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> ObtainReadIV() = 0;
};

// EVP_BytesToKey with MD5, no salt, one iteration.
std::vector<uint8_t> Kdf(std::string_view password, size_t key_len);

// The wrappers themselves, for callers that hold a method (the client's
// method library). zero: how the AEAD reader treats a zero-length chunk.
std::shared_ptr<common::net::Conn> NewAeadConn(std::shared_ptr<common::net::Conn> conn,
                                               std::shared_ptr<const AeadMethod> method,
                                               std::shared_ptr<SaltFilter> filter = nullptr,
                                               ZeroChunk zero = ZeroChunk::kEndOfStream);
std::shared_ptr<common::net::Conn> NewStreamConn(std::shared_ptr<common::net::Conn> conn,
                                                 std::shared_ptr<const StreamMethod> method);
// The connection pump over any pair of codecs: the encoder made on the first
// write, the decoder on the first read (the 2022 edition brings its own).
using EncoderMaker = std::function<Result<std::unique_ptr<Encoder>>()>;
using DecoderMaker = std::function<std::unique_ptr<Decoder>()>;
std::shared_ptr<common::net::Conn> NewCodecConn(std::shared_ptr<common::net::Conn> conn,
                                                EncoderMaker make_encoder,
                                                DecoderMaker make_decoder);
std::shared_ptr<common::net::PacketConn> NewAeadPacketConn(
    std::shared_ptr<common::net::PacketConn> conn, std::shared_ptr<const AeadMethod> method);
std::shared_ptr<common::net::PacketConn> NewStreamPacketConn(
    std::shared_ptr<common::net::PacketConn> conn, std::shared_ptr<const StreamMethod> method);

}  // namespace tarvok::transport::shadowsocks::core
