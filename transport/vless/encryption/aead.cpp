/*
 * Supplies the keyed primitives for the handshake and the records: an AEAD and a CTR stream, both
 * keyed through BLAKE3, and the check of a record header. Seal and Open step a counter before each
 * use, so both ends must handle the same messages in the same order for their nonces to agree.
 */
#include "transport/vless/encryption/aead.h"

#include <fmt/format.h>

#include "lib/crypto/blake3.h"

namespace tarvok::transport::vless::encryption {

namespace crypto = lib::crypto;

const Nonce& AllOnesNonce() {
  static const Nonce kOnes = [] {
    Nonce n;
    n.fill(0xFF);
    return n;
  }();
  return kOnes;
}

// AES-GCM needs both instruction sets, AES for the cipher and PCLMUL for its authentication. Other
// architectures report false, which leads the client to ChaCha20-Poly1305.
bool HasAESGCMHardware() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool kHas = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return kHas;
#else
  return false;
#endif
}

Result<AEAD> AEAD::New(std::span<const uint8_t> ctx, std::span<const uint8_t> key, bool use_aes) {
  std::array<uint8_t, 32> k;
  crypto::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(ctx.data()), ctx.size()),
                          key, k);
  auto aead = crypto::Aead::New(use_aes ? crypto::AeadAlgorithm::kAes256Gcm
                                        : crypto::AeadAlgorithm::kChaCha20Poly1305,
                                k);
  // Wiped before the result is checked, so the error exit leaves no copy in k either.
  crypto::Cleanse(k);
  if (!aead) return Fail(aead.error());
  return AEAD(std::move(*aead), use_aes);
}

// Adds one to a big-endian number: a trailing 00 FF becomes 01 00, the loop carrying on only while
// a byte wraps to zero. The counter starts at zero, so the first nonce used is 1.
void AEAD::Increment() {
  for (size_t i = counter_.size(); i-- > 0;) {
    if (++counter_[i] != 0) return;
  }
}

Result<size_t> AEAD::Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext,
                          std::span<const uint8_t> aad) {
  Increment();
  return aead_.Seal(out, counter_, plaintext, aad);
}

Result<size_t> AEAD::SealWith(const Nonce& nonce, std::span<uint8_t> out,
                              std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  return aead_.Seal(out, nonce, plaintext, aad);
}

Result<size_t> AEAD::Open(std::span<uint8_t> out, std::span<const uint8_t> ciphertext,
                          std::span<const uint8_t> aad) {
  // The step is taken even when opening then fails, so a failed call still uses up a counter
  // value.
  Increment();
  return aead_.Open(out, counter_, ciphertext, aad);
}

Result<size_t> AEAD::OpenWith(const Nonce& nonce, std::span<uint8_t> out,
                              std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad) {
  return aead_.Open(out, nonce, ciphertext, aad);
}

Result<crypto::StreamCipher> NewCTR(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  std::array<uint8_t, 32> k;
  crypto::Blake3DeriveKey("VLESS", key, k);
  auto c = crypto::StreamCipher::New(crypto::StreamAlgorithm::kAesCtr, k, iv);
  crypto::Cleanse(k);
  return c;
}

const Error& ErrInvalidHeader() {
  static const Error& kErr = *new Error(Error::Sentinel("invalid header"));
  return kErr;
}

std::string FormatBytes(std::span<const uint8_t> b) {
  return fmt::format("[{}]", fmt::join(b, " "));
}

HeaderCheck DecodeHeader(std::span<const uint8_t, kHeaderSize> h) {
  HeaderCheck r;
  // 23 3 3 1 0 gives 256 and passes. Any other prefix leaves length at 0, which the range test
  // below rejects; 16 fails too, being a tag with no plaintext.
  if (h[0] == 23 && h[1] == 3 && h[2] == 3) r.length = size_t{h[3]} << 8 | h[4];
  if (r.length <= 16 || r.length > kMaxRecordBody) {
    r.status = Fail(Error::Wrap("invalid header: " + FormatBytes(h), ErrInvalidHeader()));
  }
  return r;
}

}  // namespace tarvok::transport::vless::encryption
