// AEGIS-128L and AEGIS-256 (the CFRG AEGIS draft) with 128-bit tags, on the
// AES round function. Neither OpenSSL 3.0 nor Debian's libsodium 1.0.18 has
// them.
#include <cstring>

#include <sodium.h>

#include "lib/crypto/aead_impl.h"
#include "lib/crypto/aes_round.h"

namespace tarvok::lib::crypto::detail {
namespace {

// Encrypts or decrypts a message while folding it, with the additional data, into a block array
// from which a 16-byte tag is drawn. The two state classes offer the same set of calls, so one
// template wraps either as an AEAD. A fresh state is built from key and nonce for each message,
// then takes the additional data, the message and finally both lengths, in that order. Sealing and
// opening must feed it identical plaintext blocks, since each block changes the keystream of the
// next and the tag.
constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                             0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                             0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// Writes both lengths as 64-bit bit counts, least significant byte first. With ad_len 3 and
// msg_len 40 the counts are 24 and 320, so out[0] is 0x18, out[8] is 0x40, out[9] is 0x01 and the
// rest is zero.
void LengthBlock(uint64_t ad_len, uint64_t msg_len, uint8_t out[16]) {
  const uint64_t bits[2] = {ad_len * 8, msg_len * 8};
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < 8; ++i) out[8 * w + i] = uint8_t(bits[w] >> (8 * i));
  }
}

// AEGIS-128L: eight blocks of state, 32-byte rate.
class Aegis128L {
 public:
  Aegis128L(const uint8_t key[16], const uint8_t nonce[16]) {
    const Block k = Load(key), n = Load(nonce), c0 = Load(kC0), c1 = Load(kC1);
    s_[0] = Xor(k, n);
    s_[1] = c1;
    s_[2] = c0;
    s_[3] = c1;
    s_[4] = Xor(k, n);
    s_[5] = Xor(k, c0);
    s_[6] = Xor(k, c1);
    s_[7] = Xor(k, c0);
    // Ten updates mix key and nonce through all eight blocks before any data enters; the nonce
    // goes in as the first message block and the key as the second, and swapping them would change
    // every output.
    for (int i = 0; i < 10; ++i) Update(n, k);
  }
  ~Aegis128L() { sodium_memzero(s_, sizeof s_); }

  static constexpr size_t kRate = 32;

  void Absorb(const uint8_t in[32]) { Update(Load(in), Load(in + 16)); }
  void Enc(uint8_t out[32], const uint8_t in[32]) {
    Block z0, z1;
    // The keystream must be taken before Update, because Dec can only derive it from the state as
    // it was before this block. Output is written last, so out and in may be the same buffer.
    Z(z0, z1);
    const Block t0 = Load(in), t1 = Load(in + 16);
    const Block o0 = Xor(t0, z0), o1 = Xor(t1, z1);
    Update(t0, t1);
    std::memcpy(out, o0.b, 16);
    std::memcpy(out + 16, o1.b, 16);
  }
  void Dec(uint8_t out[32], const uint8_t in[32]) {
    Block z0, z1;
    Z(z0, z1);
    const Block o0 = Xor(Load(in), z0), o1 = Xor(Load(in + 16), z1);
    Update(o0, o1);
    std::memcpy(out, o0.b, 16);
    std::memcpy(out + 16, o1.b, 16);
  }
  // The last partial block: decrypt, then absorb the zero-padded plaintext.
  void DecPartial(uint8_t* out, const uint8_t* in, size_t n) {
    Block z0, z1;
    Z(z0, z1);
    uint8_t pad[32] = {};
    std::memcpy(pad, in, n);
    for (int i = 0; i < 16; ++i) {
      pad[i] ^= z0.b[i];
      pad[16 + i] ^= z1.b[i];
    }
    std::memcpy(out, pad, n);
    // Past n, pad holds bare keystream after the XOR. It is reset to zero so that the block
    // absorbed equals the zero-padded one Seal absorbed; otherwise the tags would differ.
    std::memset(pad + n, 0, 32 - n);
    Update(Load(pad), Load(pad + 16));
    sodium_memzero(pad, sizeof pad);
  }
  void Finalize(uint64_t ad_len, uint64_t msg_len, uint8_t tag[16]) {
    uint8_t lens[16];
    LengthBlock(ad_len, msg_len, lens);
    // The block t is computed once from the state before the loop and stays fixed for all seven
    // updates. They overwrite the state, so the object cannot process more of the message
    // afterwards.
    const Block t = Xor(s_[2], Load(lens));
    for (int i = 0; i < 7; ++i) Update(t, t);
    Block acc = s_[0];
    // The tag folds s_[0] to s_[6]; s_[7] is left out, unlike in AEGIS-256, where all six blocks
    // count.
    for (int i = 1; i < 7; ++i) acc = Xor(acc, s_[i]);
    std::memcpy(tag, acc.b, 16);
  }

 private:
  void Z(Block& z0, Block& z1) const {
    z0 = Xor(Xor(s_[6], s_[1]), And(s_[2], s_[3]));
    z1 = Xor(Xor(s_[2], s_[5]), And(s_[6], s_[7]));
  }
  void Update(const Block& m0, const Block& m1) {
    // Each new block depends on the old values of itself and its left neighbour, with s_[7]
    // wrapping round to block 0, so results are collected in n before s_ is replaced.
    Block n[8];
    n[0] = AesRound(s_[7], Xor(s_[0], m0));
    n[1] = AesRound(s_[0], s_[1]);
    n[2] = AesRound(s_[1], s_[2]);
    n[3] = AesRound(s_[2], s_[3]);
    n[4] = AesRound(s_[3], Xor(s_[4], m1));
    n[5] = AesRound(s_[4], s_[5]);
    n[6] = AesRound(s_[5], s_[6]);
    n[7] = AesRound(s_[6], s_[7]);
    std::memcpy(s_, n, sizeof s_);
  }
  Block s_[8];
};

// AEGIS-256: six blocks of state, 16-byte rate.
class Aegis256 {
 public:
  Aegis256(const uint8_t key[32], const uint8_t nonce[32]) {
    const Block k0 = Load(key), k1 = Load(key + 16), n0 = Load(nonce), n1 = Load(nonce + 16);
    const Block c0 = Load(kC0), c1 = Load(kC1);
    s_[0] = Xor(k0, n0);
    s_[1] = Xor(k1, n1);
    s_[2] = c1;
    s_[3] = c0;
    s_[4] = Xor(k0, c0);
    s_[5] = Xor(k1, c1);
    const Block kn0 = Xor(k0, n0), kn1 = Xor(k1, n1);
    // Four passes of four updates give sixteen in all, alternating the key halves with their XORs
    // with the nonce halves.
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(kn0);
      Update(kn1);
    }
  }
  ~Aegis256() { sodium_memzero(s_, sizeof s_); }

  static constexpr size_t kRate = 16;

  void Absorb(const uint8_t in[16]) { Update(Load(in)); }
  void Enc(uint8_t out[16], const uint8_t in[16]) {
    const Block t = Load(in);
    const Block o = Xor(t, Z());
    Update(t);
    std::memcpy(out, o.b, 16);
  }
  void Dec(uint8_t out[16], const uint8_t in[16]) {
    const Block o = Xor(Load(in), Z());
    Update(o);
    std::memcpy(out, o.b, 16);
  }
  void DecPartial(uint8_t* out, const uint8_t* in, size_t n) {
    const Block z = Z();
    uint8_t pad[16] = {};
    std::memcpy(pad, in, n);
    for (int i = 0; i < 16; ++i) pad[i] ^= z.b[i];
    std::memcpy(out, pad, n);
    std::memset(pad + n, 0, 16 - n);
    Update(Load(pad));
    sodium_memzero(pad, sizeof pad);
  }
  void Finalize(uint64_t ad_len, uint64_t msg_len, uint8_t tag[16]) {
    uint8_t lens[16];
    LengthBlock(ad_len, msg_len, lens);
    const Block t = Xor(s_[3], Load(lens));
    for (int i = 0; i < 7; ++i) Update(t);
    Block acc = s_[0];
    for (int i = 1; i < 6; ++i) acc = Xor(acc, s_[i]);
    std::memcpy(tag, acc.b, 16);
  }

 private:
  Block Z() const { return Xor(Xor(Xor(s_[1], s_[4]), s_[5]), And(s_[2], s_[3])); }
  void Update(const Block& m) {
    Block n[6];
    n[0] = AesRound(s_[5], Xor(s_[0], m));
    n[1] = AesRound(s_[0], s_[1]);
    n[2] = AesRound(s_[1], s_[2]);
    n[3] = AesRound(s_[2], s_[3]);
    n[4] = AesRound(s_[3], s_[4]);
    n[5] = AesRound(s_[4], s_[5]);
    std::memcpy(s_, n, sizeof s_);
  }
  Block s_[6];
};

// Adapts a state class to the AEAD interface. It holds only the key, and kKey must be the key
// length that State's constructor reads.
template <typename State, size_t kKey>
class Aegis final : public Aead::Impl {
 public:
  // Copies exactly kKey bytes without looking at key.size(), so the caller must supply at least
  // that many.
  explicit Aegis(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), kKey); }
  ~Aegis() override { sodium_memzero(key_, sizeof key_); }

  // Needs room for pt.size() + 16 bytes at out, the tag following the ciphertext. For 40 bytes
  // AEGIS-128L runs one full block and a padded one of 8 bytes, and the tag starts at out + 40.
  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    constexpr size_t r = State::kRate;
    State st(key_, nonce.data());
    AbsorbAll(st, aad);
    size_t i = 0;
    for (; i + r <= pt.size(); i += r) st.Enc(out + i, pt.data() + i);
    if (i < pt.size()) {
      // Encrypting the zero-padded block absorbs the padded plaintext.
      uint8_t pad[r] = {}, ct[r];
      std::memcpy(pad, pt.data() + i, pt.size() - i);
      st.Enc(ct, pad);
      std::memcpy(out + i, ct, pt.size() - i);
      sodium_memzero(pad, sizeof pad);
    }
    st.Finalize(aad.size(), pt.size(), out + pt.size());
    return {};
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct,
            std::span<const uint8_t> tag, std::span<const uint8_t> aad) override {
    constexpr size_t r = State::kRate;
    State st(key_, nonce.data());
    AbsorbAll(st, aad);
    size_t i = 0;
    for (; i + r <= ct.size(); i += r) st.Dec(out + i, ct.data() + i);
    if (i < ct.size()) st.DecPartial(out + i, ct.data() + i, ct.size() - i);
    uint8_t want[16];
    st.Finalize(aad.size(), ct.size(), want);
    // The comparison takes constant time. Plaintext is already in out by now, so its contents
    // count only when this returns true.
    return crypto_verify_16(want, tag.data()) == 0;
  }

 private:
  static void AbsorbAll(State& st, std::span<const uint8_t> aad) {
    constexpr size_t r = State::kRate;
    size_t i = 0;
    for (; i + r <= aad.size(); i += r) st.Absorb(aad.data() + i);
    // Zero padding alone would make data ending in zero bytes look like a shorter string; the
    // length given to Finalize tells them apart. Empty data absorbs nothing.
    if (i < aad.size()) {
      uint8_t pad[r] = {};
      std::memcpy(pad, aad.data() + i, aad.size() - i);
      st.Absorb(pad);
    }
  }
  uint8_t key_[kKey];
};

}  // namespace

std::unique_ptr<Aead::Impl> NewAegis128L(std::span<const uint8_t> key) {
  return std::make_unique<Aegis<Aegis128L, 16>>(key);
}
std::unique_ptr<Aead::Impl> NewAegis256(std::span<const uint8_t> key) {
  return std::make_unique<Aegis<Aegis256, 32>>(key);
}

}  // namespace tarvok::lib::crypto::detail
