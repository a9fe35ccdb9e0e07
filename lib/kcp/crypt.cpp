/*
 * Enciphers datagrams in the caller's buffer and computes the checksum stored next to their nonce.
 * The factory turns a kind and a key into one object: the block ciphers share a CFB wrapper, while
 * Salsa20, the XOR table and the no-op have their own classes. Each CFB run starts again from the
 * fixed vector, so a lost or reordered datagram does not disturb the next one. Lengths never
 * change, and an unusable key comes back as an error result.
 */
#include "lib/kcp/crypt.h"

#include <array>
#include <cstring>

#include "lib/crypto/cipher.h"

namespace tarvok::lib::kcp {
namespace {

using lib::crypto::BlockAlgorithm;
using lib::crypto::BlockCipher;
using lib::runtime::Fail;
using lib::runtime::Result;

// The CFB starting vector of the deployed format.
constexpr std::array<uint8_t, 16> kInitialVector = {167, 115, 79, 156, 18, 172, 27, 1,
                                                    164, 21,  242, 193, 252, 120, 230, 107};

class NoneCipher final : public DatagramCipher {
 public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

class CfbCipher final : public DatagramCipher {
 public:
  // block_ is declared before bs_ and so is initialized first; BlockSize() therefore reads the
  // cipher already moved in.
  explicit CfbCipher(BlockCipher block) : block_(std::move(block)), bs_(block_.BlockSize()) {}
  void Encrypt(std::span<uint8_t> d) override { Run(d, true); }
  void Decrypt(std::span<uint8_t> d) override { Run(d, false); }

 private:
  void Run(std::span<uint8_t> d, bool encrypt) {
    // Room for a 16-byte block. A cipher with a smaller block uses just the first bs_ bytes of
    // both arrays and of the fixed vector.
    uint8_t iv[16], ks[16];
    std::memcpy(iv, kInitialVector.data(), bs_);
    size_t i = 0;
    for (; i + bs_ <= d.size(); i += bs_) {
      // The block cipher runs forward for decryption too, since CFB only needs the same keystream
      // on both sides.
      block_.Encrypt(std::span<uint8_t>(ks, bs_), std::span<const uint8_t>(iv, bs_));
      for (size_t k = 0; k < bs_; ++k) {
        // The feedback must be ciphertext: it exists after the XOR when encrypting, and must be
        // saved before the XOR overwrites it when decrypting.
        if (encrypt) {
          d[i + k] ^= ks[k];
          iv[k] = d[i + k];
        } else {
          iv[k] = d[i + k];
          d[i + k] ^= ks[k];
        }
      }
    }
    // A short tail needs no padding: with 16-byte blocks, 45 bytes leave i at 32 and the last 13
    // use part of one more keystream block.
    if (i < d.size()) {
      block_.Encrypt(std::span<uint8_t>(ks, bs_), std::span<const uint8_t>(iv, bs_));
      for (size_t k = 0; i + k < d.size(); ++k) d[i + k] ^= ks[k];
    }
  }

  BlockCipher block_;
  size_t bs_;
};

class Salsa20Cipher final : public DatagramCipher {
 public:
  // Copies 32 bytes unconditionally, so New checks the key length first.
  explicit Salsa20Cipher(std::span<const uint8_t> key) { std::memcpy(key_.data(), key.data(), 32); }
  void Encrypt(std::span<uint8_t> d) override { Run(d); }
  void Decrypt(std::span<uint8_t> d) override { Run(d); }

 private:
  void Run(std::span<uint8_t> d) {
    // Without a full nonce there is nothing to key the stream with, so shorter input stays
    // unchanged.
    if (d.size() < 8) return;
    std::array<uint8_t, 8> nonce;
    std::memcpy(nonce.data(), d.data(), 8);
    lib::crypto::Salsa20Xor(key_, nonce, d.subspan(8), d.subspan(8));
  }
  std::array<uint8_t, 32> key_;
};

class XorCipher final : public DatagramCipher {
 public:
  explicit XorCipher(std::span<const uint8_t> table) : table_(table.begin(), table.end()) {}
  void Encrypt(std::span<uint8_t> d) override { Run(d); }
  void Decrypt(std::span<uint8_t> d) override { Run(d); }

 private:
  // Bytes past the table's length stay as they are, as deployed peers do.
  void Run(std::span<uint8_t> d) {
    size_t n = std::min(d.size(), table_.size());
    for (size_t i = 0; i < n; ++i) d[i] ^= table_[i];
  }
  std::vector<uint8_t> table_;
};

// Passes a key error on unchanged and wraps the block cipher only when it exists.
Result<std::unique_ptr<DatagramCipher>> Cfb(Result<BlockCipher> block) {
  if (!block) return Fail(block.error());
  return std::make_unique<CfbCipher>(std::move(*block));
}

struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Reflected, bit by bit division: entry 128 shifts down to 1 in seven steps, and the eighth
      // makes it 0xedb88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes) {
  // Built once, on the first call; C++ makes that initialization thread-safe.
  static const CrcTable table;
  uint32_t c = 0xffffffffu;
  for (uint8_t b : bytes) c = table.t[(c ^ b) & 0xff] ^ (c >> 8);
  // The final inversion undoes the initial one for empty input, which gives 0.
  return c ^ 0xffffffffu;
}

Result<std::unique_ptr<DatagramCipher>> DatagramCipher::New(CryptKind kind, std::span<const uint8_t> key) {
  switch (kind) {
    case CryptKind::kNone: return std::make_unique<NoneCipher>();
    case CryptKind::kAes: return Cfb(BlockCipher::New(BlockAlgorithm::kAes, key));
    case CryptKind::kBlowfish: return Cfb(BlockCipher::New(BlockAlgorithm::kBlowfish, key));
    case CryptKind::kCast5: return Cfb(BlockCipher::New(BlockAlgorithm::kCast5, key));
    case CryptKind::kTripleDes: return Cfb(BlockCipher::New(BlockAlgorithm::kTripleDes, key));
    case CryptKind::kTea: return Cfb(BlockCipher::NewTea(key, 16));
    case CryptKind::kXtea: return Cfb(BlockCipher::New(BlockAlgorithm::kXtea, key));
    case CryptKind::kTwofish: return Cfb(BlockCipher::New(BlockAlgorithm::kTwofish, key));
    case CryptKind::kSalsa20:
      if (key.size() != 32) return Fail("kcp: salsa20 needs a 32-byte key");
      return std::make_unique<Salsa20Cipher>(key);
    case CryptKind::kXor: return std::make_unique<XorCipher>(key);
  }
  // Reached when kind holds a value outside the enumerators.
  return Fail("kcp: unknown cipher");
}

}  // namespace tarvok::lib::kcp
