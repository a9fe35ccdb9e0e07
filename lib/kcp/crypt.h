// Per-datagram ciphers in the layout deployed KCP peers use: a 16-byte
// random nonce and the CRC-32 (IEEE, little-endian) of everything after it
// lead the datagram, and the whole datagram is enciphered. Block ciphers run
// in CFB mode with full-block feedback from a fixed IV, so the random nonce
// makes every datagram's keystream differ; Salsa20 takes the nonce's first 8
// bytes, left in the clear, as its nonce; "xor" XORs a fixed table; "none"
// keeps the header but enciphers nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::lib::kcp {

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kCryptHeaderSize = kNonceSize + kCrcSize;

enum class CryptKind { kNone, kAes, kBlowfish, kCast5, kTripleDes, kTea, kXtea, kTwofish, kSalsa20, kXor };

class DatagramCipher {
 public:
  // key: the key material for the kind (AES 16/24/32 bytes, Blowfish 4..56,
  // CAST5 16, Triple DES 24, TEA and XTEA 16, Twofish 16/24/32, Salsa20 32; the xor table, any
  // length; none: ignored).
  static lib::runtime::Result<std::unique_ptr<DatagramCipher>> New(CryptKind kind, std::span<const uint8_t> key);
  virtual ~DatagramCipher() = default;
  virtual void Encrypt(std::span<uint8_t> datagram) = 0;
  virtual void Decrypt(std::span<uint8_t> datagram) = 0;
};

uint32_t Crc32(std::span<const uint8_t> bytes);

}  // namespace tarvok::lib::kcp
