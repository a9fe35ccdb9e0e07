// Rabbit (RFC 4503) with a 128-bit key and a 64-bit IV, and the
// rabbit128-poly1305 AEAD composed the way ChaCha20-Poly1305 is: the first
// 32 keystream bytes key Poly1305, the data is encrypted with the keystream
// that follows, and the tag covers the padded data, the padded ciphertext
// and both lengths. Add, multiply and rotate only: constant time.
#include "lib/crypto/rabbit.h"

#include <cstring>

#include <sodium.h>

#include "lib/crypto/aead_impl.h"

namespace tarvok::lib::crypto::detail {
namespace {

constexpr uint32_t kA[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                            0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

// n must be 1 to 31, since 0 would shift by 32, which is undefined; the callers pass 8 and 16.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The sum wraps to 32 bits before it is squared to 64, then both halves are folded together: a sum
// of 0x10000 squares to 2^32 and gives 1.
inline uint32_t G(uint32_t u, uint32_t v) {
  const uint64_t s = uint64_t(uint32_t(u + v)) * uint32_t(u + v);
  return uint32_t(s) ^ uint32_t(s >> 32);
}

}  // namespace

Rabbit::Rabbit(std::span<const uint8_t, 16> key, std::span<const uint8_t> iv) {
  const uint32_t k0 = Le32(key.data()), k1 = Le32(key.data() + 4), k2 = Le32(key.data() + 8),
                 k3 = Le32(key.data() + 12);
  x_[0] = k0;
  x_[2] = k1;
  x_[4] = k2;
  x_[6] = k3;
  // Odd state words straddle two key words: here the low half of k3 sits above the high half of
  // k2.
  x_[1] = (k3 << 16) | (k2 >> 16);
  x_[3] = (k0 << 16) | (k3 >> 16);
  x_[5] = (k1 << 16) | (k0 >> 16);
  x_[7] = (k2 << 16) | (k1 >> 16);
  c_[0] = Rotl(k2, 16);
  c_[2] = Rotl(k3, 16);
  c_[4] = Rotl(k0, 16);
  c_[6] = Rotl(k1, 16);
  c_[1] = (k0 & 0xFFFF0000) | (k1 & 0xFFFF);
  c_[3] = (k1 & 0xFFFF0000) | (k2 & 0xFFFF);
  c_[5] = (k2 & 0xFFFF0000) | (k3 & 0xFFFF);
  c_[7] = (k3 & 0xFFFF0000) | (k0 & 0xFFFF);
  for (int i = 0; i < 4; ++i) Next();
  // Mixing the state back into the counters keeps the key from being recovered by running the
  // counter system backwards.
  for (int i = 0; i < 8; ++i) c_[i] ^= x_[(i + 4) % 8];
  // An 8-byte IV is mixed in and followed by four more rounds; with another length the step is
  // skipped and the keystream depends on the key alone.
  if (iv.size() == 8) {
    const uint32_t i0 = Le32(iv.data()), i2 = Le32(iv.data() + 4);
    // i1 joins the high halves and i3 the low halves: 0x11112222 and 0x33334444 give 0x33331111
    // and 0x44442222.
    const uint32_t i1 = (i0 >> 16) | (i2 & 0xFFFF0000), i3 = (i2 << 16) | (i0 & 0x0000FFFF);
    const uint32_t mix[4] = {i0, i1, i2, i3};
    for (int i = 0; i < 8; ++i) c_[i] ^= mix[i % 4];
    for (int i = 0; i < 4; ++i) Next();
  }
}

Rabbit::~Rabbit() {
  sodium_memzero(x_, sizeof x_);
  sodium_memzero(c_, sizeof c_);
  sodium_memzero(block_, sizeof block_);
}

// Advances the counters first, then derives the new state from the old state and the new counters.
void Rabbit::Next() {
  for (int i = 0; i < 8; ++i) {
    // The carry runs through all eight words, and the one out of the last word is kept for the
    // first word of the next call.
    const uint64_t t = uint64_t(c_[i]) + kA[i] + carry_;
    carry_ = uint32_t(t >> 32);
    c_[i] = uint32_t(t);
  }
  // All of g is computed before x_ is overwritten, because each G needs the old state word.
  uint32_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = G(x_[i], c_[i]);
  x_[0] = g[0] + Rotl(g[7], 16) + Rotl(g[6], 16);
  x_[1] = g[1] + Rotl(g[0], 8) + g[7];
  x_[2] = g[2] + Rotl(g[1], 16) + Rotl(g[0], 16);
  x_[3] = g[3] + Rotl(g[2], 8) + g[1];
  x_[4] = g[4] + Rotl(g[3], 16) + Rotl(g[2], 16);
  x_[5] = g[5] + Rotl(g[4], 8) + g[3];
  x_[6] = g[6] + Rotl(g[5], 16) + Rotl(g[4], 16);
  x_[7] = g[7] + Rotl(g[6], 8) + g[5];
}

// Produces 16 keystream bytes, each word written lowest byte first, and marks the block unused.
void Rabbit::Refill() {
  Next();
  const uint32_t s[4] = {
      x_[0] ^ (x_[5] >> 16) ^ (x_[3] << 16),
      x_[2] ^ (x_[7] >> 16) ^ (x_[5] << 16),
      x_[4] ^ (x_[1] >> 16) ^ (x_[7] << 16),
      x_[6] ^ (x_[3] >> 16) ^ (x_[1] << 16),
  };
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) block_[4 * w + i] = uint8_t(s[w] >> (8 * i));
  }
  used_ = 0;
}

// Unused keystream stays in block_, so consecutive calls continue one stream regardless of how the
// data is split. Each byte is read before it is written, so out may equal in.
void Rabbit::Xor(uint8_t* out, const uint8_t* in, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (used_ == 16) Refill();
    out[i] = in[i] ^ block_[used_++];
  }
}

namespace {

// Each message builds a new Rabbit from the key and nonce, so a nonce must not be used twice for
// sealing under one key.
class RabbitPoly1305 final : public Aead::Impl {
 public:
  explicit RabbitPoly1305(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 16); }
  ~RabbitPoly1305() override { sodium_memzero(key_, sizeof key_); }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    Rabbit stream(std::span<const uint8_t, 16>(key_), nonce);
    uint8_t poly_key[32] = {};
    // XOR with zeros leaves the bare keystream as the Poly1305 key and moves the stream on 32
    // bytes, to where the data starts.
    stream.Xor(poly_key, poly_key, 32);
    stream.Xor(out, pt.data(), pt.size());
    // The tag covers the ciphertext just written and follows it, so out needs pt.size() + 16
    // bytes.
    Mac(poly_key, aad, {out, pt.size()}, out + pt.size());
    sodium_memzero(poly_key, sizeof poly_key);
    return {};
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct,
            std::span<const uint8_t> tag, std::span<const uint8_t> aad) override {
    Rabbit stream(std::span<const uint8_t, 16>(key_), nonce);
    uint8_t poly_key[32] = {};
    stream.Xor(poly_key, poly_key, 32);
    uint8_t want[16];
    Mac(poly_key, aad, ct, want);
    sodium_memzero(poly_key, sizeof poly_key);
    // The tag is compared in constant time before anything is decrypted, so a failed check leaves
    // out unwritten.
    if (crypto_verify_16(want, tag.data()) != 0) return false;
    stream.Xor(out, ct.data(), ct.size());
    return true;
  }

 private:
  static void Mac(const uint8_t poly_key[32], std::span<const uint8_t> aad,
                  std::span<const uint8_t> ct, uint8_t tag[16]) {
    static const uint8_t kZeros[16] = {};
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, poly_key);
    crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
    // Pads to a multiple of 16: 20 bytes get 12 zeros, while 0 or 16 bytes get none.
    crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - aad.size() % 16) % 16);
    crypto_onetimeauth_poly1305_update(&st, ct.data(), ct.size());
    crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - ct.size() % 16) % 16);
    uint8_t lengths[16];
    // Both lengths go in as 64-bit little-endian values, so that zeros used as padding cannot be
    // confused with zeros in the data.
    for (int i = 0; i < 8; ++i) {
      lengths[i] = uint8_t(uint64_t{aad.size()} >> (8 * i));
      lengths[8 + i] = uint8_t(uint64_t{ct.size()} >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st, lengths, 16);
    crypto_onetimeauth_poly1305_final(&st, tag);
    sodium_memzero(&st, sizeof st);
  }

  uint8_t key_[16];
};

}  // namespace

std::unique_ptr<Aead::Impl> NewRabbitPoly1305(std::span<const uint8_t> key) {
  return std::make_unique<RabbitPoly1305>(key);
}

}  // namespace tarvok::lib::crypto::detail
