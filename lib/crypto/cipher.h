// Unauthenticated ciphers: raw block ciphers (AES for QUIC header
// protection; Blowfish, Camellia, CAST5, Triple DES, TEA, XTEA and Twofish for the
// KCP layer) and stream ciphers
// (AES-CTR and -CFB, ChaCha20 in its IETF and original forms, XChaCha20,
// ChaCha8, XChaCha8, RC4, Blowfish-CFB, Camellia-CFB). These carry no
// integrity; only protocols that require them should use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

enum class BlockAlgorithm {
  kAes,       // 16-byte blocks, key 16, 24 or 32
  kBlowfish,  // 8-byte blocks, key 4 to 56 bytes
  kCamellia,  // 16-byte blocks, key 16, 24 or 32
  kCast5,     // RFC 2144: 8-byte blocks, key 5 to 16 bytes
  kTripleDes, // DES-EDE3: 8-byte blocks, key 24
  kTea,       // 8-byte blocks, key 16, big-endian words; 64 rounds unless NewTea says otherwise
  kXtea,      // 8-byte blocks, key 16, big-endian words, 64 rounds
  kTwofish,   // 16-byte blocks, key 16, 24 or 32
};

class BlockCipher {
 public:
  static Result<BlockCipher> New(BlockAlgorithm alg, std::span<const uint8_t> key);
  // TEA with an even number of rounds (two per cycle), 2..64.
  static Result<BlockCipher> NewTea(std::span<const uint8_t> key, unsigned rounds);
  BlockCipher(BlockCipher&&) noexcept;
  BlockCipher& operator=(BlockCipher&&) noexcept;
  ~BlockCipher();

  size_t BlockSize() const { return block_size_; }
  // ECB over whole blocks: in.size() is a multiple of BlockSize() and out at
  // least as long; out may equal in. A misuse of sizes is a bug and throws.
  void Encrypt(std::span<uint8_t> out, std::span<const uint8_t> in);
  void Decrypt(std::span<uint8_t> out, std::span<const uint8_t> in);

  struct Impl;

 private:
  BlockCipher(size_t block_size, std::unique_ptr<Impl> impl);
  size_t block_size_;
  std::unique_ptr<Impl> impl_;
};

// QUIC header protection (RFC 9001 5.4): the 5-byte mask of a 16-byte
// sample. AES-ECB of the sample under the hp key.
void AesHeaderMask(BlockCipher& hp, std::span<const uint8_t, 16> sample, std::span<uint8_t, 5> mask);
// ChaCha20 keystream under the 32-byte hp key with counter = the sample's
// first 4 bytes (little-endian) and nonce = its other 12.
void ChaCha20HeaderMask(std::span<const uint8_t, 32> hp_key, std::span<const uint8_t, 16> sample,
                        std::span<uint8_t, 5> mask);

enum class StreamAlgorithm {
  kAesCtr,        // key 16/24/32, iv 16 (the whole counter block)
  kAesCfb,        // key 16/24/32, iv 16, 128-bit feedback
  kChaCha20Ietf,  // RFC 8439: key 32, nonce 12, 32-bit block counter
  kChaCha20,      // original: key 32, nonce 8, 64-bit block counter
  kXChaCha20,     // key 32, nonce 24
  kChaCha8Ietf,   // ChaCha with 8 rounds: key 32, nonce 12
  kXChaCha8,      // HChaCha8 subkey then ChaCha8: key 32, nonce 24
  kRc4,           // any key length 1..256, no iv
  kBlowfishCfb,   // key 4..56, iv 8, 64-bit feedback
  kCamelliaCfb,   // key 16/24/32, iv 16, 128-bit feedback
};

enum class CipherDirection { kEncrypt, kDecrypt };

// "crypto: keystream exhausted": the cipher's block counter would wrap and
// repeat keystream. The connection must end.
const Error& ErrKeystreamExhausted();

class StreamCipher {
 public:
  // direction matters for the CFB modes only; the others are their own
  // inverse.
  static Result<StreamCipher> New(StreamAlgorithm alg, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                  CipherDirection direction = CipherDirection::kEncrypt);
  // The ChaCha forms starting at a given block counter (RFC 8439 data starts
  // at 1); the IETF forms take a 32-bit counter.
  static Result<StreamCipher> NewChaCha(StreamAlgorithm alg, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                        uint64_t counter);
  StreamCipher(StreamCipher&&) noexcept;
  StreamCipher& operator=(StreamCipher&&) noexcept;
  ~StreamCipher();

  StreamAlgorithm Algorithm() const { return alg_; }

  // Transforms in into out (same length; out may equal in). The keystream
  // advances by exactly in.size() bytes, so a caller that sends only part
  // of a buffer must process only that part. Fails with
  // ErrKeystreamExhausted, leaving the state unchanged, when the IETF
  // 32-bit counters would wrap (256 GiB).
  Status Process(std::span<uint8_t> out, std::span<const uint8_t> in);

  struct Impl;

 private:
  StreamCipher(StreamAlgorithm alg, std::unique_ptr<Impl> impl);
  static Result<StreamCipher> Make(StreamAlgorithm alg, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                   CipherDirection direction, uint64_t counter);
  StreamAlgorithm alg_;
  std::unique_ptr<Impl> impl_;
};

// Salsa20/20 keystream from block 0 under a 32-byte key and an 8-byte
// nonce, XORed into in; out may equal in.
void Salsa20Xor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 8> nonce, std::span<uint8_t> out,
                std::span<const uint8_t> in);

// Key and iv lengths the stream algorithms take (RC4: key_max 256, iv 0).
struct StreamSizes {
  size_t key_min;
  size_t key_max;
  size_t iv;
};
StreamSizes StreamSizesOf(StreamAlgorithm alg);

}  // namespace tarvok::lib::crypto
