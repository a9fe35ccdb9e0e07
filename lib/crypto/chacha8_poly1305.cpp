// ChaCha8-Poly1305: the RFC 8439 construction with the ChaCha block
// function cut to 8 rounds, on our ChaCha core and libsodium's Poly1305;
// and its 24-byte-nonce form over HChaCha8.
#include <cstring>

#include <sodium.h>

#include "lib/crypto/aead_impl.h"
#include "lib/crypto/chacha.h"

namespace tarvok::lib::crypto::detail {
namespace {

// Each call makes a fresh ChaChaStream and draws the one-time Poly1305 key first and the data
// keystream second; Seal and Open must keep the same order. A nonce must not repeat under one key,
// since it fixes both the Poly1305 key and the keystream.
class ChaCha8Poly1305 final : public Aead::Impl {
 public:
  // key must hold at least 32 bytes; they are copied, so the caller's buffer is not needed
  // afterwards.
  explicit ChaCha8Poly1305(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~ChaCha8Poly1305() override { Cleanse(key_, sizeof key_); }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    ChaChaStream stream(std::span<const uint8_t, 32>(key_), nonce, 8);
    uint8_t poly_key[64] = {};
    stream.Xor(poly_key, poly_key, 64);  // block 0 keys Poly1305; data starts at block 1
    stream.Xor(out, pt.data(), pt.size());
    // The tag covers the ciphertext, so it is computed after the encryption. out needs room for
    // pt.size() + 16 bytes.
    Mac(poly_key, aad, {out, pt.size()}, out + pt.size());
    Cleanse(poly_key, sizeof poly_key);
    return {};
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct, std::span<const uint8_t> tag,
            std::span<const uint8_t> aad) override {
    ChaChaStream stream(std::span<const uint8_t, 32>(key_), nonce, 8);
    uint8_t poly_key[64] = {};
    // All 64 bytes are drawn although Mac reads only 32 of them; a shorter draw would start the
    // data inside block 0.
    stream.Xor(poly_key, poly_key, 64);
    uint8_t want[16];
    Mac(poly_key, aad, ct, want);
    Cleanse(poly_key, sizeof poly_key);
    // The comparison takes constant time. On a mismatch out stays unwritten, because decryption
    // comes only after this check.
    if (crypto_verify_16(want, tag.data()) != 0) return false;
    stream.Xor(out, ct.data(), ct.size());
    return true;
  }

 private:
  static void Mac(const uint8_t poly_key[32], std::span<const uint8_t> aad, std::span<const uint8_t> ct,
                  uint8_t tag[16]) {
    static const uint8_t kZeros[16] = {};
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, poly_key);
    crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
    // Zeros pad to a multiple of 16: 20 bytes of aad take 12 zeros, while 0 or 32 bytes take none
    // thanks to the outer % 16.
    crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - aad.size() % 16) % 16);
    crypto_onetimeauth_poly1305_update(&st, ct.data(), ct.size());
    crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - ct.size() % 16) % 16);
    uint8_t lengths[16];
    // The true lengths, little-endian, tell apart inputs that padding makes equal, such as one
    // byte of aad and the same byte followed by a zero.
    for (int i = 0; i < 8; ++i) {
      lengths[i] = static_cast<uint8_t>(uint64_t{aad.size()} >> (8 * i));
      lengths[8 + i] = static_cast<uint8_t>(uint64_t{ct.size()} >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st, lengths, 16);
    crypto_onetimeauth_poly1305_final(&st, tag);
    sodium_memzero(&st, sizeof st);
  }

  uint8_t key_[32];
};

// The X form: an HChaCha8 subkey from the first 16 nonce bytes, then
// ChaCha8-Poly1305 under it with the last 8 bytes behind four zero bytes.
class XChaCha8Poly1305 final : public Aead::Impl {
 public:
  explicit XChaCha8Poly1305(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~XChaCha8Poly1305() override { Cleanse(key_, sizeof key_); }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    uint8_t inner_nonce[12];
    auto inner = Inner(nonce, inner_nonce);
    return inner.Seal(out, inner_nonce, pt, aad);
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct, std::span<const uint8_t> tag,
            std::span<const uint8_t> aad) override {
    uint8_t inner_nonce[12];
    auto inner = Inner(nonce, inner_nonce);
    return inner.Open(out, inner_nonce, ct, tag, aad);
  }

 private:
  // nonce must be 24 bytes: bytes 0-15 go into the subkey and 16-23 into inner_nonce, which the
  // caller passes on to the returned cipher. That cipher holds its own copy of the subkey, so the
  // local one can be wiped here; the copy is wiped when the cipher is destroyed.
  ChaCha8Poly1305 Inner(std::span<const uint8_t> nonce, uint8_t inner_nonce[12]) {
    uint8_t subkey[32];
    HChaCha(std::span<const uint8_t, 32>(key_), nonce.first<16>(), 8, std::span<uint8_t, 32>(subkey));
    std::memset(inner_nonce, 0, 4);
    std::memcpy(inner_nonce + 4, nonce.data() + 16, 8);
    ChaCha8Poly1305 inner(subkey);
    Cleanse(subkey, sizeof subkey);
    return inner;
  }

  uint8_t key_[32];
};

}  // namespace

std::unique_ptr<Aead::Impl> NewChaCha8Poly1305(std::span<const uint8_t> key) {
  return std::make_unique<ChaCha8Poly1305>(key);
}
std::unique_ptr<Aead::Impl> NewXChaCha8Poly1305(std::span<const uint8_t> key) {
  return std::make_unique<XChaCha8Poly1305>(key);
}

}  // namespace tarvok::lib::crypto::detail
