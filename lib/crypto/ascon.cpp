// Ascon-128 and Ascon-128a (Ascon v1.2, the final-round CAESAR and NIST
// lightweight submission): a 320-bit permutation sponge, written here as
// neither OpenSSL nor libsodium has it. Bitsliced, so no table look-ups.
#include <cstring>

#include "lib/crypto/aead_impl.h"

namespace tarvok::lib::crypto::detail {
namespace {

// n must be 1 to 63, as a shift by 64 is undefined; the calls below use 1 to 61.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
// Big-endian, so p[0] lands in the top byte; Byte, XorByte and SetByte count bytes in the same
// order.
inline uint64_t Load(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (56 - 8 * i);
  return v;
}
inline void Store(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

struct State {
  uint64_t x[5];

  // Runs the last rounds of the 12-round schedule, so shorter calls start later in the constants:
  // 6 rounds use r = 6 to 11, with constants 0x96 down to 0x4b.
  void Permute(int rounds) {
    for (int r = 12 - rounds; r < 12; ++r) {
      x[2] ^= 0xf0 - static_cast<uint64_t>(r) * 0x0f;
      x[0] ^= x[4];
      x[4] ^= x[3];
      x[2] ^= x[1];
      // All five terms are taken before any lane changes, since the nonlinear step needs the old
      // values throughout.
      uint64_t t0 = ~x[0] & x[1], t1 = ~x[1] & x[2], t2 = ~x[2] & x[3], t3 = ~x[3] & x[4], t4 = ~x[4] & x[0];
      x[0] ^= t1;
      x[1] ^= t2;
      x[2] ^= t3;
      x[3] ^= t4;
      x[4] ^= t0;
      x[1] ^= x[0];
      x[0] ^= x[4];
      x[3] ^= x[2];
      x[2] = ~x[2];
      x[0] ^= Rotr(x[0], 19) ^ Rotr(x[0], 28);
      x[1] ^= Rotr(x[1], 61) ^ Rotr(x[1], 39);
      x[2] ^= Rotr(x[2], 1) ^ Rotr(x[2], 6);
      x[3] ^= Rotr(x[3], 10) ^ Rotr(x[3], 17);
      x[4] ^= Rotr(x[4], 7) ^ Rotr(x[4], 41);
    }
  }
  // Byte j of the rate (big-endian lanes x0, x1).
  uint8_t Byte(size_t j) const { return static_cast<uint8_t>(x[j / 8] >> (56 - 8 * (j % 8))); }
  void XorByte(size_t j, uint8_t b) { x[j / 8] ^= uint64_t{b} << (56 - 8 * (j % 8)); }
  // Replaces the byte instead of xoring it: when decrypting, the state must end up holding the
  // ciphertext, as it does after sealing.
  void SetByte(size_t j, uint8_t b) {
    const int shift = 56 - 8 * static_cast<int>(j % 8);
    x[j / 8] = (x[j / 8] & ~(uint64_t{0xff} << shift)) | (uint64_t{b} << shift);
  }
};

class Ascon final : public Aead::Impl {
 public:
  // The variant sets rate, inner rounds and initial value together: 16 bytes and 8 rounds for
  // Ascon-128a, 8 bytes and 6 rounds otherwise. The key must have 16 bytes, which is not checked
  // here.
  Ascon(std::span<const uint8_t> key, bool a)
      : k0_(Load(key.data())), k1_(Load(key.data() + 8)), rate_(a ? 16 : 8), b_(a ? 8 : 6),
        iv_(a ? 0x80800c0800000000ull : 0x80400c0600000000ull) {}
  ~Ascon() override { Cleanse(&k0_, sizeof k0_), Cleanse(&k1_, sizeof k1_); }

  // Writes pt.size() bytes of ciphertext and then the 16-byte tag, so out needs room for both.
  // Each input word is read before its output is stored, so out may be the same buffer as pt.
  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    State s = Start(nonce, aad);
    size_t off = 0;
    for (; off + rate_ <= pt.size(); off += rate_) {
      for (size_t w = 0; w < rate_ / 8; ++w) {
        s.x[w] ^= Load(pt.data() + off + 8 * w);
        Store(out + off + 8 * w, s.x[w]);
      }
      s.Permute(b_);
    }
    const size_t rest = pt.size() - off;
    for (size_t j = 0; j < rest; ++j) {
      s.XorByte(j, pt[off + j]);
      out[off + j] = s.Byte(j);
    }
    // The padding is added even when nothing is left over. At rate 8, 20 bytes leave rest 4 and
    // the 0x80 goes to byte 4; 16 bytes leave rest 0 and it goes to byte 0.
    s.XorByte(rest, 0x80);
    Finish(s, out + pt.size());
    Cleanse(&s, sizeof s);
    return {};
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct, std::span<const uint8_t> tag,
            std::span<const uint8_t> aad) override {
    State s = Start(nonce, aad);
    size_t off = 0;
    for (; off + rate_ <= ct.size(); off += rate_) {
      for (size_t w = 0; w < rate_ / 8; ++w) {
        uint64_t c = Load(ct.data() + off + 8 * w);
        Store(out + off + 8 * w, s.x[w] ^ c);
        // The next permutation must start from the ciphertext, as in Seal; c was read before the
        // store, so decrypting in place works.
        s.x[w] = c;
      }
      s.Permute(b_);
    }
    const size_t rest = ct.size() - off;
    for (size_t j = 0; j < rest; ++j) {
      uint8_t c = ct[off + j];
      out[off + j] = s.Byte(j) ^ c;
      s.SetByte(j, c);
    }
    s.XorByte(rest, 0x80);
    uint8_t want[16];
    Finish(s, want);
    Cleanse(&s, sizeof s);
    // The plaintext is already in out by now, so the caller may use it only if this returns true.
    return ConstantTimeEqual(want, tag);
  }

 private:
  State Start(std::span<const uint8_t> nonce, std::span<const uint8_t> aad) const {
    State s{{iv_, k0_, k1_, Load(nonce.data()), Load(nonce.data() + 8)}};
    s.Permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    // Empty associated data adds no block at all, not even padding; the separator bit below is set
    // in both cases.
    if (!aad.empty()) {
      size_t off = 0;
      for (; off + rate_ <= aad.size(); off += rate_) {
        for (size_t w = 0; w < rate_ / 8; ++w) s.x[w] ^= Load(aad.data() + off + 8 * w);
        s.Permute(b_);
      }
      for (size_t j = off; j < aad.size(); ++j) s.XorByte(j - off, aad[j]);
      s.XorByte(aad.size() - off, 0x80);
      s.Permute(b_);
    }
    s.x[4] ^= 1;  // separates associated data from the message
    return s;
  }

  void Finish(State& s, uint8_t tag[16]) const {
    const size_t k = rate_ / 8;  // the key goes in just after the rate
    s.x[k] ^= k0_;
    s.x[k + 1] ^= k1_;
    s.Permute(12);
    Store(tag, s.x[3] ^ k0_);
    Store(tag + 8, s.x[4] ^ k1_);
  }

  uint64_t k0_, k1_;
  size_t rate_;
  int b_;
  uint64_t iv_;
};

}  // namespace

std::unique_ptr<Aead::Impl> NewAscon128(std::span<const uint8_t> key, bool ascon128a) {
  return std::make_unique<Ascon>(key, ascon128a);
}

}  // namespace tarvok::lib::crypto::detail
