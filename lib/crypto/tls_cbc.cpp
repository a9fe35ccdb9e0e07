/*
 * Seals and opens TLS records with AES-CBC and an HMAC computed before encryption. New binds the
 * keys to two cipher contexts and an HMAC object held in Impl; Seal and Open then give a context a
 * fresh IV for each record. Open decrypts into a scratch buffer, folds the padding and MAC checks
 * into one mask, and copies plaintext out only when that mask survives. Both calls change the
 * shared Impl state, so calls on one object must not overlap.
 */
#include "lib/crypto/tls_cbc.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kHeader = 13;  // seq(8) type(1) version(2) length(2)

// All-ones when a <= b, else zero; both below 2^63.
inline uint64_t MaskLe(uint64_t a, uint64_t b) { return 0 - (((b - a) >> 63) ^ 1); }
// x | -x has its top bit set exactly when x is nonzero, so equal inputs give all ones and
// different ones zero, without a branch.
inline uint64_t MaskEq(uint64_t a, uint64_t b) {
  uint64_t x = a ^ b;
  return 0 - (((x | (0 - x)) >> 63) ^ 1);
}

// The bytes the MAC covers ahead of the data. length is the plaintext length, not the fragment's,
// and only its low 16 bits are written, so callers must keep it within 0xffff.
void PutHeader(uint8_t h[kHeader], uint64_t seq, uint8_t type, uint16_t version, size_t length) {
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  h[8] = type;
  h[9] = static_cast<uint8_t>(version >> 8);
  h[10] = static_cast<uint8_t>(version);
  h[11] = static_cast<uint8_t>(length >> 8);
  h[12] = static_cast<uint8_t>(length);
}

}  // namespace

const Error& ErrBadRecordMac() {
  // Allocated once and not destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const Error& e = *new Error(Error::Sentinel("tls: bad record MAC"));
  return e;
}

struct TlsCbcCipher::Impl {
  Impl(HashAlgorithm mac_alg, std::span<const uint8_t> mac_key) : mac(mac_alg, mac_key), dummy(mac_alg) {}
  detail::CipherCtxPtr enc;
  detail::CipherCtxPtr dec;
  Hmac mac;
  Hash dummy;                   // absorbs the work that equalises MAC timing
  std::vector<uint8_t> plain;   // decrypted fragment of Open
};

Result<TlsCbcCipher> TlsCbcCipher::New(std::span<const uint8_t> enc_key, HashAlgorithm mac,
                                       std::span<const uint8_t> mac_key) {
  if (enc_key.size() != 16 && enc_key.size() != 32) {
    return Fail(fmt::format("tls: invalid CBC key size {}", enc_key.size()));
  }
  if (mac != HashAlgorithm::kSha1 && mac != HashAlgorithm::kSha256 && mac != HashAlgorithm::kSha384) {
    return Fail("tls: unsupported CBC MAC");
  }
  if (mac_key.size() != HashSize(mac)) return Fail("tls: invalid MAC key size");
  auto impl = std::make_unique<Impl>(mac, mac_key);
  const EVP_CIPHER* cipher =
      EVP_CIPHER_fetch(nullptr, enc_key.size() == 16 ? "AES-128-CBC" : "AES-256-CBC", nullptr);
  if (!cipher) return Fail(detail::OpenSslError("tls: AES-CBC unavailable"));
  impl->enc.reset(EVP_CIPHER_CTX_new());
  impl->dec.reset(EVP_CIPHER_CTX_new());
  // The key is set here once; later init calls pass a null cipher and key and replace just the IV.
  // OpenSSL's own padding is switched off because TLS padding has other byte values and Open must
  // check it itself.
  bool ok = impl->enc && impl->dec &&
            EVP_CipherInit_ex(impl->enc.get(), cipher, nullptr, enc_key.data(), nullptr, 1) == 1 &&
            EVP_CipherInit_ex(impl->dec.get(), cipher, nullptr, enc_key.data(), nullptr, 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(impl->enc.get(), 0) == 1 && EVP_CIPHER_CTX_set_padding(impl->dec.get(), 0) == 1;
  // Each context keeps its own reference to the fetched cipher, so this one can go on success and
  // failure alike.
  EVP_CIPHER_free(const_cast<EVP_CIPHER*>(cipher));
  if (!ok) return Fail(detail::OpenSslError("tls: AES-CBC init"));
  return TlsCbcCipher(std::move(impl));
}

TlsCbcCipher::TlsCbcCipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsCbcCipher::TlsCbcCipher(TlsCbcCipher&&) noexcept = default;
TlsCbcCipher& TlsCbcCipher::operator=(TlsCbcCipher&&) noexcept = default;
TlsCbcCipher::~TlsCbcCipher() {
  // A moved-from object has no Impl.
  if (impl_) Cleanse(impl_->plain);
}

size_t TlsCbcCipher::MacSize() const { return impl_->mac.Size(); }

size_t TlsCbcCipher::SealedSize(size_t n) const {
  // Rounds data, MAC and the one mandatory padding length byte up to whole blocks, then adds the
  // IV. With a 20-byte MAC, n = 11 gives 32 + 16 = 48, and n = 12 gives 48 + 16 = 64.
  return kBlock + (n + MacSize() + 1 + kBlock - 1) / kBlock * kBlock;
}

Result<size_t> TlsCbcCipher::Seal(std::span<uint8_t> out, uint64_t seq, uint8_t type, uint16_t version,
                                  std::span<const uint8_t> plaintext) {
  if (plaintext.size() > 0xffff) return Fail("tls: record too large");
  const size_t total = SealedSize(plaintext.size());
  if (out.size() < total) return Fail(lib::runtime::ErrShortBuffer());
  uint8_t* iv = out.data();
  uint8_t* body = out.data() + kBlock;
  if (auto st = RandomBytes({iv, kBlock}); !st) return Fail(st.error());
  if (!plaintext.empty()) std::memmove(body, plaintext.data(), plaintext.size());
  uint8_t header[kHeader];
  PutHeader(header, seq, type, version, plaintext.size());
  impl_->mac.Update(header);
  impl_->mac.Update({body, plaintext.size()});
  impl_->mac.Final({body + plaintext.size(), MacSize()});
  const size_t filled = plaintext.size() + MacSize();
  // The padding is the shortest that fills the block, so pad is 0 to 15. For 12 bytes and a
  // 20-byte MAC it is 64 - 16 - 32 - 1 = 15, and the next line writes 16 bytes of value 15, the
  // length byte included.
  const uint8_t pad = static_cast<uint8_t>(total - kBlock - filled - 1);
  std::memset(body + filled, pad, pad + 1u);
  int n = 0;
  // Encrypts in place. The input is whole blocks and padding is off, so the update emits
  // everything and no final call is needed.
  if (EVP_CipherInit_ex(impl_->enc.get(), nullptr, nullptr, nullptr, iv, 1) != 1 ||
      EVP_CipherUpdate(impl_->enc.get(), body, &n, body, static_cast<int>(total - kBlock)) != 1) {
    return Fail(detail::OpenSslError("tls: CBC encrypt"));
  }
  return total;
}

Result<size_t> TlsCbcCipher::Open(std::span<uint8_t> out, uint64_t seq, uint8_t type, uint16_t version,
                                  std::span<const uint8_t> fragment) {
  const size_t mac_size = MacSize();
  // These depend on the public length only.
  if (fragment.size() < 2 * kBlock || (fragment.size() - kBlock) % kBlock != 0 ||
      fragment.size() - kBlock < mac_size + 1 || fragment.size() > 0xffff) {
    return Fail(ErrBadRecordMac());
  }
  const size_t len = fragment.size() - kBlock;
  if (out.size() < len) return Fail(lib::runtime::ErrShortBuffer());
  auto& p = impl_->plain;
  if (p.size() < len) {
    // assign may free the old storage, so it is wiped first.
    Cleanse(p);
    p.assign(len, 0);
  }
  int n = 0;
  if (EVP_CipherInit_ex(impl_->dec.get(), nullptr, nullptr, nullptr, fragment.data(), 0) != 1 ||
      EVP_CipherUpdate(impl_->dec.get(), p.data(), &n, fragment.data() + kBlock, static_cast<int>(len)) != 1) {
    return Fail(detail::OpenSslError("tls: CBC decrypt"));
  }

  // Padding: the last byte says how many bytes before it repeat it. Check
  // up to 256 trailing bytes whatever the value, and fold every result into
  // one mask.
  uint64_t pad = p[len - 1];
  // Padding, its length byte and the MAC must fit. With len 32 and a 20-byte MAC, pad may be at
  // most 11.
  uint64_t good = MaskLe(pad + 1 + mac_size, len);
  const size_t window = std::min<size_t>(256, len);
  for (size_t i = 1; i < window; ++i) {
    uint64_t in_padding = MaskLe(i, pad);
    // Bytes beyond the claimed padding are read too but cannot clear the mask; one mismatch inside
    // it clears every bit.
    good &= ~(in_padding & ~MaskEq(p[len - 1 - i], pad));
  }
  pad &= good;  // a bad record is treated as unpadded from here on
  // This cannot wrap: a good record passed the fit check above, and a bad one has pad 0 and len of
  // at least mac_size + 1.
  const size_t data_len = len - 1 - static_cast<size_t>(pad) - mac_size;
  const size_t max_data = len - 1 - mac_size;

  uint8_t header[kHeader];
  PutHeader(header, seq, type, version, data_len);
  uint8_t computed[kMaxHashSize];
  impl_->mac.Update(header);
  impl_->mac.Update({p.data(), data_len});
  impl_->mac.Final({computed, mac_size});
  // Hash what the MAC skipped, so the work is that of the longest data.
  static const uint8_t kZeros[512] = {};
  // The skipped length equals pad, at most 255; with the largest hash block of 128 bytes that
  // makes 383, within kZeros.
  impl_->dummy.Update({kZeros, max_data - data_len + HashBlockSize(impl_->dummy.Algorithm())});
  impl_->dummy.Reset();

  // Copy the received MAC from its secret offset by reading every
  // candidate offset.
  uint8_t received[kMaxHashSize] = {};
  // pad is at most 255, so data_len cannot lie below this. For len 320 and a 20-byte MAC, max_data
  // is 299 and the scan starts at 44.
  const size_t first = max_data >= 255 ? max_data - 255 : 0;
  for (size_t off = first; off <= max_data; ++off) {
    // sel is 0xff at the real offset and 0 elsewhere, so the OR below collects one candidate.
    const uint8_t sel = static_cast<uint8_t>(MaskEq(off, data_len));
    for (size_t j = 0; j < mac_size; ++j) received[j] |= static_cast<uint8_t>(p[off + j] & sel);
  }
  // Folded into the mask instead of returning, so bad padding and a bad MAC leave through the same
  // branch.
  good &= MaskEq(static_cast<uint64_t>(CRYPTO_memcmp(received, computed, mac_size) != 0), 0);
  Cleanse(computed, sizeof computed);
  if (!good) {
    Cleanse(std::span<uint8_t>(p.data(), len));
    return Fail(ErrBadRecordMac());
  }
  // out may be the fragment itself: the ciphertext was fully read into p before this first write.
  if (data_len) std::memmove(out.data(), p.data(), data_len);
  Cleanse(std::span<uint8_t>(p.data(), len));
  return data_len;
}

}  // namespace tarvok::lib::crypto
