/*
 * Puts one sealing and opening interface over many authenticated ciphers, some run by OpenSSL, one
 * by libsodium and the rest by implementations made in detail. Aead::New checks the key length
 * against the size table and picks the implementation. Its Seal and Open then check nonce length,
 * message size and output room before each call, and the implementations here rely on that and
 * check none of it again. Sealed data is the ciphertext followed by the tag, and Open splits it at
 * the same place. The OpenSSL implementation changes its own contexts with every message, so calls
 * on one object must not overlap.
 */
#include "lib/crypto/aead.h"

#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include "lib/crypto/aead_impl.h"
#include "lib/crypto/gcm_siv.h"
#include "lib/crypto/lea.h"
#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {
namespace {

// Used for the key size error in Aead::New; EvpCipherOf has its own literals for OpenSSL. With no
// default case, a compiler that checks switches can point out a missing enumerator.
const char* AeadName(AeadAlgorithm alg) {
  switch (alg) {
    case AeadAlgorithm::kAes128Gcm: return "AES-128-GCM";
    case AeadAlgorithm::kAes192Gcm: return "AES-192-GCM";
    case AeadAlgorithm::kAes256Gcm: return "AES-256-GCM";
    case AeadAlgorithm::kChaCha20Poly1305: return "ChaCha20-Poly1305";
    case AeadAlgorithm::kXChaCha20Poly1305: return "XChaCha20-Poly1305";
    case AeadAlgorithm::kAes128Ccm: return "AES-128-CCM";
    case AeadAlgorithm::kAes192Ccm: return "AES-192-CCM";
    case AeadAlgorithm::kAes256Ccm: return "AES-256-CCM";
    case AeadAlgorithm::kAes128GcmSiv: return "AES-128-GCM-SIV";
    case AeadAlgorithm::kAes256GcmSiv: return "AES-256-GCM-SIV";
    case AeadAlgorithm::kChaCha8Poly1305: return "ChaCha8-Poly1305";
    case AeadAlgorithm::kAscon128: return "Ascon-128";
    case AeadAlgorithm::kAscon128a: return "Ascon-128a";
    case AeadAlgorithm::kXChaCha8Poly1305: return "XChaCha8-Poly1305";
    case AeadAlgorithm::kAegis128L: return "AEGIS-128L";
    case AeadAlgorithm::kAegis256: return "AEGIS-256";
    case AeadAlgorithm::kLea128Gcm: return "LEA-128-GCM";
    case AeadAlgorithm::kLea192Gcm: return "LEA-192-GCM";
    case AeadAlgorithm::kLea256Gcm: return "LEA-256-GCM";
    case AeadAlgorithm::kDeoxysII256: return "Deoxys-II-256-128";
    case AeadAlgorithm::kRabbitPoly1305: return "Rabbit128-Poly1305";
    case AeadAlgorithm::kAez384: return "AEZ-384";
  }
  return "?";
}

// Throws instead of returning null, so a null from EvpCipherOf means just one thing: the algorithm
// is not run through EVP. The handle is never freed, as it serves the whole process.
const EVP_CIPHER* FetchCipher(const char* name) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) throw std::runtime_error(fmt::format("OpenSSL cipher {} unavailable", name));
  return c;
}

// Fetched once; the handles are immutable and shared by all threads.
const EVP_CIPHER* EvpCipherOf(AeadAlgorithm alg) {
  // Each static is filled on the first use of its own algorithm, and the language makes that
  // thread-safe. If the fetch throws, the static stays unset and the next call tries again.
  switch (alg) {
    case AeadAlgorithm::kAes128Gcm: { static const EVP_CIPHER* c = FetchCipher("AES-128-GCM"); return c; }
    case AeadAlgorithm::kAes192Gcm: { static const EVP_CIPHER* c = FetchCipher("AES-192-GCM"); return c; }
    case AeadAlgorithm::kAes256Gcm: { static const EVP_CIPHER* c = FetchCipher("AES-256-GCM"); return c; }
    case AeadAlgorithm::kChaCha20Poly1305: {
      static const EVP_CIPHER* c = FetchCipher("ChaCha20-Poly1305");
      return c;
    }
    case AeadAlgorithm::kAes128Ccm: { static const EVP_CIPHER* c = FetchCipher("AES-128-CCM"); return c; }
    case AeadAlgorithm::kAes192Ccm: { static const EVP_CIPHER* c = FetchCipher("AES-192-CCM"); return c; }
    case AeadAlgorithm::kAes256Ccm: { static const EVP_CIPHER* c = FetchCipher("AES-256-CCM"); return c; }
    default: return nullptr;
  }
}

// CCM is singled out because it needs the tag length before the key and the message length before
// any data, and it has no separate final step on opening.
bool IsCcm(AeadAlgorithm alg) {
  return alg == AeadAlgorithm::kAes128Ccm || alg == AeadAlgorithm::kAes192Ccm ||
         alg == AeadAlgorithm::kAes256Ccm;
}

bool IsGcm(AeadAlgorithm alg) {
  return alg == AeadAlgorithm::kAes128Gcm || alg == AeadAlgorithm::kAes192Gcm ||
         alg == AeadAlgorithm::kAes256Gcm;
}

// GCM, ChaCha20-Poly1305 and CCM through EVP. Each direction keeps its own
// context keyed once; a message only sets the nonce. A direction's context is
// made on its first use: most users only seal or only open (a stream
// cipher's two directions have a key each), and a keyed context costs about
// a kilobyte of memory for as long as the key lives.
class EvpAead final : public Aead::Impl {
 public:
  // Both checks come before the constructor, which copies key.size() bytes into a 32-byte array
  // unchecked. No context is made yet, so a key that OpenSSL refuses shows up at the first Seal or
  // Open.
  static Result<std::unique_ptr<EvpAead>> New(AeadAlgorithm alg, std::span<const uint8_t> key) {
    if (EvpCipherOf(alg) == nullptr) return Fail(detail::OpenSslError("cipher init"));
    if (key.size() > sizeof(key_)) return Fail(detail::OpenSslError("cipher key"));
    return std::unique_ptr<EvpAead>(new EvpAead(alg, key));
  }
  // Still needed although Make can wipe the key: an object used in one direction only holds it
  // until here.
  ~EvpAead() override { Cleanse(key_, sizeof key_); }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    // If Make fails, seal_ stays empty and the next call tries again.
    if (!seal_) {
      auto made = Make(1);
      if (!made) return Fail(made.error());
      seal_ = std::move(*made);
    }
    EVP_CIPHER_CTX* c = seal_.get();
    int n = 0;
    if (!SetNonce(c, nonce, {}, 1)) return Failure("seal");
    // A null input and output announce the total length. CCM mixes it into its first block, so
    // this has to come before the associated data.
    if (ccm_ && EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(pt.size())) != 1) {
      return Failure("seal");
    }
    // A null output with real input marks the bytes as associated data.
    if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
      return Failure("seal");
    }
    int written = 0;
    // CCM computes its tag in this update, so it must run even for an empty message. An empty span
    // may hold a null pointer, which EVP would read as something other than data, so out stands in
    // for it.
    if ((!pt.empty() || ccm_) &&
        EVP_EncryptUpdate(c, out, &written, pt.empty() ? out : pt.data(), static_cast<int>(pt.size())) != 1) {
      return Failure("seal");
    }
    if (EVP_EncryptFinal_ex(c, out + written, &n) != 1) return Failure("seal");
    // The ciphertext is as long as the plaintext, so the tag follows directly: for 100 bytes it
    // fills positions 100 to 115. It can be read only after the final call.
    OSSL_PARAM get_tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + pt.size(), 16),
                            OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_get_params(c, get_tag) != 1) return Failure("seal");
    return {};
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct,
            std::span<const uint8_t> tag, std::span<const uint8_t> aad) override {
    if (!open_) {
      auto made = Make(0);
      // A set-up failure is reported like a bad tag, because this method can only answer true or
      // false.
      if (!made) return Reject();
      open_ = std::move(*made);
    }
    EVP_CIPHER_CTX* c = open_.get();
    // The parameter built in SetNonce takes a writable pointer, hence the copy. The 16 bytes are
    // certain because Aead::Open cuts the tag off at that size.
    uint8_t tag_copy[16];
    std::memcpy(tag_copy, tag.data(), 16);
    int n = 0;
    if (!SetNonce(c, nonce, tag_copy, 0)) return Reject();
    if (ccm_) {
      // CCM authenticates inside the one data update.
      if (EVP_DecryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(ct.size())) != 1) return Reject();
      if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
        return Reject();
      }
      // The update's own result is the verdict on the tag, so no final call follows. As in Seal,
      // out replaces a null pointer for empty data.
      return EVP_DecryptUpdate(c, out, &n, ct.empty() ? out : ct.data(), static_cast<int>(ct.size())) == 1 ||
             Reject();
    }
    if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
      return Reject();
    }
    int written = 0;
    // Plaintext reaches out before the tag has been checked, so it must not be used unless this
    // method returns true; Aead::Open wipes it otherwise.
    if (!ct.empty() && EVP_DecryptUpdate(c, out, &written, ct.data(), static_cast<int>(ct.size())) != 1) {
      return Reject();
    }
    // The final call compares the tag passed in through SetNonce.
    return EVP_DecryptFinal_ex(c, out + written, &n) == 1 || Reject();
  }

 private:
  // Members are initialised in the order they are declared, so gcm_ has to stay ahead of
  // whole_iv_param_, which starts from it.
  EvpAead(AeadAlgorithm alg, std::span<const uint8_t> key)
      : alg_(alg), ccm_(IsCcm(alg)), gcm_(IsGcm(alg)), whole_iv_param_(gcm_) {
    std::memcpy(key_, key.data(), key.size());
  }

  // A context keyed for one direction (enc 1 seals, 0 opens).
  Result<detail::CipherCtxPtr> Make(int enc) {
    detail::CipherCtxPtr c(EVP_CIPHER_CTX_new());
    if (!c) throw std::bad_alloc();
    // The cipher is set without a key first, because the nonce and tag lengths below must be in
    // place before the key goes in.
    if (EVP_CipherInit_ex(c.get(), EvpCipherOf(alg_), nullptr, nullptr, nullptr, enc) != 1) {
      return Fail(detail::OpenSslError("cipher init"));
    }
    // The nonce length is set here once; SetNonce relies on it for GCM.
    if ((ccm_ || gcm_) && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) {
      return Fail(detail::OpenSslError("cipher init"));
    }
    // A null pointer sets only the tag length; when opening, the tag itself arrives with each
    // message.
    if (ccm_ && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, nullptr) != 1) {
      return Fail(detail::OpenSslError("cipher init"));
    }
    if (EVP_CipherInit_ex(c.get(), nullptr, nullptr, key_, nullptr, enc) != 1) {
      return Fail(detail::OpenSslError("cipher key"));
    }
    // Both directions keyed: the key itself is no longer needed.
    if (seal_ || open_) Cleanse(key_, sizeof key_);
    // The caller has not stored c yet, so the test above sees the other direction's context. Once
    // both exist Make is not called again, which is why the key can go.
    return c;
  }

  // Starts a message: the nonce, and on opening the expected tag, in as few
  // provider calls as OpenSSL 3.0 allows. Re-initialising with an IV costs
  // a parameter query for the IV length on every call, so for GCM (whose
  // nonce length is fixed at 12 from key set-up) the whole nonce goes in
  // through the fixed-IV parameter's restore-all form (length -1), which
  // does exactly what an IV-only init does: copy it and arm it for the
  // next update. The other ciphers take the nonce through init with the tag
  // riding along in the same call.
  bool SetNonce(EVP_CIPHER_CTX* c, std::span<const uint8_t> nonce, uint8_t* tag, int enc) {
    // Room for the tag, the nonce and the end mark. Opening with GCM uses all three; sealing uses
    // the nonce and the end mark.
    OSSL_PARAM params[3];
    size_t n = 0;
    if (tag != nullptr) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16);
    if (whole_iv_param_) {
      params[n] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                    const_cast<uint8_t*>(nonce.data()), static_cast<size_t>(-1));
      params[n + 1] = OSSL_PARAM_construct_end();
      if (EVP_CIPHER_CTX_set_params(c, params) == 1) return true;
      // A provider without the whole-IV form: take the init path from now on.
      ERR_clear_error();
      // The flag covers both directions for the rest of the object's life. n was not moved, so the
      // end mark below overwrites the refused nonce entry while a tag before it stays.
      whole_iv_param_ = false;
    }
    params[n] = OSSL_PARAM_construct_end();
    // Null for the cipher and key keeps the ones already set, so only the nonce is loaded.
    return EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), enc, n == 0 ? nullptr : params) == 1;
  }

  static Status Failure(const char* what) { return Fail(detail::OpenSslError(what)); }
  // Clears the thread's OpenSSL error queue, so that a rejected message does not surface as the
  // cause of some later, unrelated failure. The fixed false lets callers write "== 1 || Reject()".
  static bool Reject() {
    ERR_clear_error();
    return false;
  }

  AeadAlgorithm alg_;
  bool ccm_;
  bool gcm_;
  bool whole_iv_param_;  // GCM until the provider refuses the whole-IV form
  // Large enough for the longest EVP key, 32 bytes; a shorter one leaves zeros behind it, which
  // are not used.
  uint8_t key_[32] = {};
  detail::CipherCtxPtr seal_;  // made on the first Seal
  detail::CipherCtxPtr open_;  // made on the first Open
};

// Holds nothing but the key, which each call reads afresh, so no state passes from one message to
// the next.
class SodiumXChaCha20Poly1305 final : public Aead::Impl {
 public:
  explicit SodiumXChaCha20Poly1305(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~SodiumXChaCha20Poly1305() override { Cleanse(key_, sizeof key_); }

  Status Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> pt,
              std::span<const uint8_t> aad) override {
    // The detached form takes a separate address for the tag, here right behind the ciphertext,
    // which is the layout Aead::Open expects.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + pt.size(), nullptr, pt.data(), pt.size(),
                                                        aad.data(), aad.size(), nullptr, nonce.data(), key_);
    return {};
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> ct,
            std::span<const uint8_t> tag, std::span<const uint8_t> aad) override {
    // libsodium returns 0 only when the tag matches.
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, ct.data(), ct.size(), tag.data(),
                                                               aad.data(), aad.size(), nonce.data(), key_) == 0;
  }

 private:
  uint8_t key_[32];
};

}  // namespace

// Sizes are in bytes, in the order key, nonce, tag. New, Seal and Open all take their limits from
// here, so an entry must match what its implementation reads.
AeadSizes AeadSizesOf(AeadAlgorithm alg) {
  switch (alg) {
    case AeadAlgorithm::kAes128Gcm: return {16, 12, 16};
    case AeadAlgorithm::kAes192Gcm: return {24, 12, 16};
    case AeadAlgorithm::kAes256Gcm: return {32, 12, 16};
    case AeadAlgorithm::kChaCha20Poly1305: return {32, 12, 16};
    case AeadAlgorithm::kXChaCha20Poly1305: return {32, 24, 16};
    case AeadAlgorithm::kAes128Ccm: return {16, 12, 16};
    case AeadAlgorithm::kAes192Ccm: return {24, 12, 16};
    case AeadAlgorithm::kAes256Ccm: return {32, 12, 16};
    case AeadAlgorithm::kAes128GcmSiv: return {16, 12, 16};
    case AeadAlgorithm::kAes256GcmSiv: return {32, 12, 16};
    case AeadAlgorithm::kChaCha8Poly1305: return {32, 12, 16};
    case AeadAlgorithm::kAscon128:
    case AeadAlgorithm::kAscon128a: return {16, 16, 16};
    case AeadAlgorithm::kXChaCha8Poly1305: return {32, 24, 16};
    case AeadAlgorithm::kAegis128L: return {16, 16, 16};
    case AeadAlgorithm::kAegis256: return {32, 32, 16};
    case AeadAlgorithm::kLea128Gcm: return {16, 12, 16};
    case AeadAlgorithm::kLea192Gcm: return {24, 12, 16};
    case AeadAlgorithm::kLea256Gcm: return {32, 12, 16};
    case AeadAlgorithm::kDeoxysII256: return {32, 15, 16};
    case AeadAlgorithm::kRabbitPoly1305: return {16, 8, 16};
    case AeadAlgorithm::kAez384: return {48, 12, 16};
  }
  // For a value outside the enum a non-empty key fails the size check in New, and an empty one
  // passes it but is then refused by EvpAead::New.
  return {0, 0, 0};
}

const Error& ErrAuthenticationFailed() {
  // The object is never destroyed, so the reference stays valid even while other statics are being
  // torn down at exit.
  static const Error& e = *new Error(Error::Sentinel("cipher: message authentication failed"));
  return e;
}

Result<Aead> Aead::New(AeadAlgorithm alg, std::span<const uint8_t> key) {
  AeadSizes sizes = AeadSizesOf(alg);
  // The implementations shown here copy the key without checking for a short one, so this test has
  // to come first.
  if (key.size() != sizes.key) {
    return Fail(fmt::format("crypto: invalid key size {} for {}", key.size(), AeadName(alg)));
  }
  std::unique_ptr<Impl> impl;
  switch (alg) {
    case AeadAlgorithm::kXChaCha20Poly1305:
      // sodium_init returns 1 when it has already run, so only a negative result is a failure and
      // calling it for each key does no harm.
      if (sodium_init() < 0) return Fail("crypto: libsodium failed to initialise");
      impl = std::make_unique<SodiumXChaCha20Poly1305>(key);
      break;
    case AeadAlgorithm::kChaCha8Poly1305: impl = detail::NewChaCha8Poly1305(key); break;
    case AeadAlgorithm::kXChaCha8Poly1305: impl = detail::NewXChaCha8Poly1305(key); break;
    case AeadAlgorithm::kAegis128L: impl = detail::NewAegis128L(key); break;
    case AeadAlgorithm::kAegis256: impl = detail::NewAegis256(key); break;
    // The three share one call that is not told the algorithm; the key length, already matched to
    // it above, is all that tells them apart.
    case AeadAlgorithm::kLea128Gcm:
    case AeadAlgorithm::kLea192Gcm:
    case AeadAlgorithm::kLea256Gcm: impl = detail::NewLeaGcm(key); break;
    case AeadAlgorithm::kDeoxysII256: impl = detail::NewDeoxysII256(key); break;
    case AeadAlgorithm::kRabbitPoly1305: impl = detail::NewRabbitPoly1305(key); break;
    case AeadAlgorithm::kAez384: impl = detail::NewAez384(key); break;
    case AeadAlgorithm::kAscon128: impl = detail::NewAscon128(key, false); break;
    case AeadAlgorithm::kAscon128a: impl = detail::NewAscon128(key, true); break;
    case AeadAlgorithm::kAes128GcmSiv:
    case AeadAlgorithm::kAes256GcmSiv: {
      auto siv = detail::NewAesGcmSiv(key);
      if (!siv) return Fail(siv.error());
      impl = std::move(*siv);
      break;
    }
    // Reached by AES-GCM, AES-CCM and ChaCha20-Poly1305. An enumerator added without a case also
    // lands here and comes back as an error, since EvpCipherOf knows no cipher for it.
    default: {
      auto evp = EvpAead::New(alg, key);
      if (!evp) return Fail(evp.error());
      impl = std::move(*evp);
    }
  }
  return Aead(alg, std::move(impl));
}

Aead::Aead(AeadAlgorithm alg, std::unique_ptr<Impl> impl) : alg_(alg), impl_(std::move(impl)) {}
// Moving takes the implementation away, so a moved-from Aead may only be destroyed or assigned to:
// Seal and Open would follow a null pointer.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

namespace {
// The length must match exactly, because implementations get only a pointer's worth of trust in it
// and read their fixed count of bytes.
Status CheckNonce(std::span<const uint8_t> nonce, size_t want) {
  if (nonce.size() != want) {
    return Fail(fmt::format("cipher: incorrect nonce length {}, want {}", nonce.size(), want));
  }
  return {};
}
// EVP takes int lengths; larger messages are no record any protocol sends.
constexpr size_t kMaxMessage = INT_MAX - 64;
}  // namespace

Result<size_t> Aead::Seal(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                          std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  const AeadSizes s = AeadSizesOf(alg_);
  if (auto st = CheckNonce(nonce, s.nonce); !st) return Fail(st.error());
  // The limit keeps the int casts in EvpAead from overflowing, and the sum on the next line from
  // wrapping.
  if (plaintext.size() > kMaxMessage || aad.size() > kMaxMessage) return Fail("cipher: message too large");
  // out may be larger than needed; the return value tells how much of it was filled.
  if (out.size() < plaintext.size() + s.tag) return Fail(lib::runtime::ErrShortBuffer());
  if (auto st = impl_->Seal(out.data(), nonce, plaintext, aad); !st) return Fail(st.error());
  return plaintext.size() + s.tag;
}

Result<size_t> Aead::Open(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                          std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad) {
  const AeadSizes s = AeadSizesOf(alg_);
  if (auto st = CheckNonce(nonce, s.nonce); !st) return Fail(st.error());
  // Input shorter than a tag cannot be genuine, so it gets the same error as a wrong tag. The
  // check also keeps the subtraction below from wrapping; input of exactly tag length is an empty
  // message.
  if (ciphertext.size() < s.tag) return Fail(ErrAuthenticationFailed());
  if (ciphertext.size() > kMaxMessage || aad.size() > kMaxMessage) return Fail("cipher: message too large");
  const size_t n = ciphertext.size() - s.tag;
  if (out.size() < n) return Fail(lib::runtime::ErrShortBuffer());
  // With 116 bytes in, the first 100 are ciphertext and the last 16 the tag.
  if (!impl_->Open(out.data(), nonce, ciphertext.first(n), ciphertext.subspan(n), aad)) {
    // The implementation may have written unverified plaintext already, so it is wiped before the
    // error goes back.
    Cleanse(out.first(n));
    return Fail(ErrAuthenticationFailed());
  }
  return n;
}

Result<std::vector<uint8_t>> Aead::SealToVector(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> aad) {
  // Sized exactly for ciphertext and tag, so the returned vector needs no trimming.
  std::vector<uint8_t> out(plaintext.size() + TagSize());
  auto n = Seal(out, nonce, plaintext, aad);
  if (!n) return Fail(n.error());
  return out;
}

Result<std::vector<uint8_t>> Aead::OpenToVector(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                                                std::span<const uint8_t> aad) {
  // Input shorter than the tag gets an empty buffer instead of a wrapped size, and Open then
  // reports the authentication failure.
  std::vector<uint8_t> out(ciphertext.size() >= TagSize() ? ciphertext.size() - TagSize() : 0);
  auto n = Open(out, nonce, ciphertext, aad);
  if (!n) return Fail(n.error());
  return out;
}

}  // namespace tarvok::lib::crypto
