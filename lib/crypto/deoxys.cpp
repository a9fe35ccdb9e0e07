// Deoxys-II-256-128 (the CAESAR final portfolio's nonce-misuse-resistant
// mode) on Deoxys-BC-384: 16 AES rounds keyed by sub-tweakeys that mix a
// 128-bit tweak with the 256-bit key. The tag is a PRF of nonce, data and
// message; the message is then encrypted in counter mode under tweaks made
// from the tag. 15-byte nonce, 16-byte tag.
#include <cstring>

#include <sodium.h>

#include "lib/crypto/aead_impl.h"
#include "lib/crypto/aes_round.h"

namespace tarvok::lib::crypto::detail {
namespace {

constexpr int kRounds = 16;
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};
constexpr int kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};

constexpr uint8_t kPrefixAd = 0x2, kPrefixAdFinal = 0x6, kPrefixMsg = 0x0, kPrefixMsgFinal = 0x4,
                  kPrefixTag = 0x1;

void Permute(uint8_t tk[16]) {
  uint8_t t[16];
  for (int i = 0; i < 16; ++i) t[i] = tk[kH[i]];
  std::memcpy(tk, t, 16);
}
inline uint8_t Lfsr2(uint8_t x) { return uint8_t((x << 1) | (((x >> 7) ^ (x >> 5)) & 1)); }
inline uint8_t Lfsr3(uint8_t x) { return uint8_t((x >> 1) | (((x << 7) ^ (x << 1)) & 0x80)); }

class DeoxysII final : public Aead::Impl {
 public:
  explicit DeoxysII(std::span<const uint8_t> key) {
    // The key's part of every sub-tweakey: TK2 from its second half, TK3
    // from its first, each through its LFSR and the permutation per round,
    // with the round constants folded in. The tweak's part (TK1) is added
    // per block.
    uint8_t tk2[16], tk3[16];
    std::memcpy(tk2, key.data() + 16, 16);
    std::memcpy(tk3, key.data(), 16);
    for (int r = 0; r <= kRounds; ++r) {
      const uint8_t rc[16] = {1, 2, 4, 8, kRcon[r], kRcon[r], kRcon[r], kRcon[r]};
      for (int i = 0; i < 16; ++i) key_stk_[r].b[i] = tk2[i] ^ tk3[i] ^ rc[i];
      for (int i = 0; i < 16; ++i) {
        tk2[i] = Lfsr2(tk2[i]);
        tk3[i] = Lfsr3(tk3[i]);
      }
      Permute(tk2);
      Permute(tk3);
    }
    sodium_memzero(tk2, sizeof tk2);
    sodium_memzero(tk3, sizeof tk3);
  }
  ~DeoxysII() override { sodium_memzero(key_stk_, sizeof key_stk_); }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    uint8_t tag[16];
    Tag(nonce, aad, pt, tag);
    Ctr(nonce, tag, out, pt.data(), pt.size());
    std::memcpy(out + pt.size(), tag, 16);
    return {};
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct,
            std::span<const uint8_t> tag, std::span<const uint8_t> aad) override {
    uint8_t received[16];
    std::memcpy(received, tag.data(), 16);
    Ctr(nonce, received, out, ct.data(), ct.size());
    uint8_t want[16];
    Tag(nonce, aad, {out, ct.size()}, want);
    return crypto_verify_16(want, received) == 0;
  }

 private:
  // Deoxys-BC-384 of one block under tweak and the key.
  void Encrypt(const uint8_t tweak[16], const uint8_t in[16], uint8_t out[16]) const {
    uint8_t tk1[16];
    std::memcpy(tk1, tweak, 16);
    Block s = Load(in);
    for (int i = 0; i < 16; ++i) s.b[i] ^= key_stk_[0].b[i] ^ tk1[i];
    for (int r = 1; r <= kRounds; ++r) {
      Permute(tk1);
      Block stk = key_stk_[r];
      for (int i = 0; i < 16; ++i) stk.b[i] ^= tk1[i];
      s = AesRound(s, stk);
    }
    std::memcpy(out, s.b, 16);
  }

  static void BlockTweak(uint8_t prefix, uint64_t index, uint8_t tweak[16]) {
    std::memset(tweak, 0, 16);
    for (int i = 0; i < 8; ++i) tweak[15 - i] = uint8_t(index >> (8 * i));
    tweak[0] = uint8_t(prefix << 4);
  }

  // XORs E(prefix || i, block) into auth for every block of data, the
  // last partial one padded with 0x80 under the final prefix.
  void Absorb(std::span<const uint8_t> data, uint8_t prefix, uint8_t final_prefix,
              uint8_t auth[16]) const {
    uint8_t tweak[16], enc[16];
    uint64_t i = 0;
    size_t off = 0;
    for (; off + 16 <= data.size(); off += 16, ++i) {
      BlockTweak(prefix, i, tweak);
      Encrypt(tweak, data.data() + off, enc);
      for (int k = 0; k < 16; ++k) auth[k] ^= enc[k];
    }
    if (off < data.size()) {
      uint8_t pad[16] = {};
      std::memcpy(pad, data.data() + off, data.size() - off);
      pad[data.size() - off] = 0x80;
      BlockTweak(final_prefix, i, tweak);
      Encrypt(tweak, pad, enc);
      for (int k = 0; k < 16; ++k) auth[k] ^= enc[k];
      sodium_memzero(pad, sizeof pad);
    }
  }

  void Tag(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
           std::span<const uint8_t> msg, uint8_t tag[16]) const {
    uint8_t auth[16] = {};
    Absorb(aad, kPrefixAd, kPrefixAdFinal, auth);
    Absorb(msg, kPrefixMsg, kPrefixMsgFinal, auth);
    uint8_t tweak[16];
    tweak[0] = uint8_t(kPrefixTag << 4);
    std::memcpy(tweak + 1, nonce.data(), 15);
    Encrypt(tweak, auth, tag);
  }

  // Block j: data XOR E(tag | 0x80.. XOR j, 0x00 || nonce).
  void Ctr(std::span<const uint8_t> nonce, const uint8_t tag[16], uint8_t* out, const uint8_t* in,
           size_t n) const {
    uint8_t block[16], tweak[16], ks[16];
    block[0] = 0;
    std::memcpy(block + 1, nonce.data(), 15);
    uint64_t j = 0;
    for (size_t off = 0; off < n; off += 16, ++j) {
      std::memcpy(tweak, tag, 16);
      tweak[0] |= 0x80;
      for (int i = 0; i < 8; ++i) tweak[15 - i] ^= uint8_t(j >> (8 * i));
      Encrypt(tweak, block, ks);
      const size_t len = std::min<size_t>(16, n - off);
      for (size_t i = 0; i < len; ++i) out[off + i] = in[off + i] ^ ks[i];
    }
    sodium_memzero(ks, sizeof ks);
  }

  Block key_stk_[kRounds + 1];
};

}  // namespace

std::unique_ptr<Aead::Impl> NewDeoxysII256(std::span<const uint8_t> key) {
  return std::make_unique<DeoxysII>(key);
}

}  // namespace tarvok::lib::crypto::detail
