/*
 * Puts block and stream ciphers from OpenSSL, libsodium and this library behind two movable
 * classes. Their factories check key and iv sizes, then either EvpInit builds an OpenSSL context
 * from a handle that Fetch caches, or an own implementation takes its place in Impl. Encrypt,
 * Decrypt and Process choose by whether that own object is set, and EvpUpdate feeds OpenSSL in
 * pieces. Bad keys and unavailable ciphers come back as errors, while wrong block cipher buffer
 * sizes and failures during an OpenSSL update throw.
 */
#include "lib/crypto/cipher.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include "lib/crypto/chacha.h"
#include "lib/crypto/openssl_util.h"
#include "lib/crypto/tea.h"
#include "lib/crypto/twofish.h"

namespace tarvok::lib::crypto {
namespace {

using detail::CipherCtxPtr;
using detail::OpenSslError;

// RC4 and Blowfish live in OpenSSL's legacy provider. It is loaded into a
// library context of its own so that the process-wide default context never
// offers legacy algorithms to anything else.
OSSL_LIB_CTX* LegacyContext() {
  // The static is filled once, under the language's own lock, so a failed load is remembered as
  // null and not tried again.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c && !OSSL_PROVIDER_load(c, "legacy")) {
      OSSL_LIB_CTX_free(c);
      return static_cast<OSSL_LIB_CTX*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

// The returned handle belongs to the cache, and callers must not free it. The cache is keyed by
// name alone, so a given name must be asked for with the same legacy flag each time.
Result<const EVP_CIPHER*> Fetch(const char* name, bool legacy) {
  // Each name is fetched once per process; the handles are immutable.
  static std::mutex mu;
  // Allocated and never deleted, so the handles stay valid while other statics are destroyed at
  // exit.
  static auto* cache = new std::vector<std::pair<std::string, const EVP_CIPHER*>>();
  std::lock_guard lock(mu);
  for (auto& [n, c] : *cache) {
    if (n == name) return c;
  }
  OSSL_LIB_CTX* ctx = nullptr;
  if (legacy) {
    ctx = LegacyContext();
    if (!ctx) return Fail(OpenSslError("crypto: OpenSSL legacy provider unavailable"));
  }
  // A null ctx means OpenSSL's default library context. A failed fetch is not cached, so a later
  // call tries again.
  const EVP_CIPHER* c = EVP_CIPHER_fetch(ctx, name, nullptr);
  if (!c) return Fail(OpenSslError(fmt::format("crypto: cipher {} unavailable", name)));
  cache->emplace_back(name, c);
  return c;
}

bool AesKeySize(size_t n) { return n == 16 || n == 24 || n == 32; }

// Any size other than 16 and 24 gives "256", so callers check with AesKeySize first.
const char* KeyBitsName(size_t n) { return n == 16 ? "128" : n == 24 ? "192" : "256"; }

// Builds a context in two steps. The first init sets only the cipher and direction; the key length
// must be set before the second init hands over the key, because OpenSSL reads as many key bytes
// as the context says. set_key_length is for ciphers with variable key length. A failed allocation
// throws, while other failures return an error.
Result<CipherCtxPtr> EvpInit(const char* name, bool legacy, std::span<const uint8_t> key,
                             std::span<const uint8_t> iv, bool encrypt, bool set_key_length) {
  auto cipher = Fetch(name, legacy);
  if (!cipher) return Fail(cipher.error());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  const int enc = encrypt ? 1 : 0;
  // Padding is turned off because a padded decryption holds back the last block, and EvpUpdate
  // expects as many bytes out as in.
  if (EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr, enc) != 1 ||
      (set_key_length && EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc) != 1) {
    return Fail(OpenSslError(fmt::format("crypto: {} init", name)));
  }
  return ctx;
}

// Chunks of at most INT_MAX for EVP's int lengths.
void EvpUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n) {
  // 2^30 is a multiple of both block sizes, 8 and 16, so ECB input is never cut inside a block.
  // The context carries its state from piece to piece: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
  constexpr size_t kChunk = 1 << 30;
  while (n > 0) {
    size_t take = std::min(n, kChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(take)) != 1 ||
        static_cast<size_t>(written) != take) {
      throw std::runtime_error(OpenSslError("crypto: cipher update").Message());
    }
    out += take;
    in += take;
    n -= take;
  }
}

}  // namespace

// ---- BlockCipher

struct BlockCipher::Impl {
  // Either enc and dec are both set or soft is. Two contexts are needed because each is
  // initialised for one direction.
  CipherCtxPtr enc;
  CipherCtxPtr dec;
  std::unique_ptr<detail::SoftBlock> soft;  // ciphers OpenSSL lacks
};

Result<BlockCipher> BlockCipher::NewTea(std::span<const uint8_t> key, unsigned rounds) {
  if (key.size() != 16) return Fail(fmt::format("crypto/tea: invalid key size {}", key.size()));
  // Two rounds make a cycle, so 7 is refused, as are 0 and 66, while 64 means 32 cycles.
  if (rounds < 2 || rounds > 64 || rounds % 2 != 0) return Fail(fmt::format("crypto/tea: invalid rounds {}", rounds));
  auto impl = std::make_unique<Impl>();
  impl->soft = detail::NewTea(key, rounds);
  return BlockCipher(8, std::move(impl));
}

// The OpenSSL algorithms only choose a name and flags in the switch and share the code after it;
// TEA, XTEA and Twofish return from inside it. Each key size is checked before use, since the
// ciphers take a bare pointer and rely on the length being right.
Result<BlockCipher> BlockCipher::New(BlockAlgorithm alg, std::span<const uint8_t> key) {
  std::string name;
  bool legacy = false;
  bool var_key = false;
  size_t block = 16;
  switch (alg) {
    case BlockAlgorithm::kAes:
      if (!AesKeySize(key.size())) return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
      name = fmt::format("AES-{}-ECB", KeyBitsName(key.size()));
      break;
    case BlockAlgorithm::kCamellia:
      if (!AesKeySize(key.size())) return Fail(fmt::format("crypto/camellia: invalid key size {}", key.size()));
      name = fmt::format("CAMELLIA-{}-ECB", KeyBitsName(key.size()));
      break;
    case BlockAlgorithm::kBlowfish:
      if (key.size() < 4 || key.size() > 56) {
        return Fail(fmt::format("crypto/blowfish: invalid key size {}", key.size()));
      }
      name = "BF-ECB";
      // Without var_key OpenSSL would use its default of 16 key bytes, whatever the length of the
      // key given.
      legacy = var_key = true;
      block = 8;
      break;
    case BlockAlgorithm::kCast5:
      if (key.size() < 5 || key.size() > 16) return Fail(fmt::format("crypto/cast5: invalid key size {}", key.size()));
      name = "CAST5-ECB";
      legacy = var_key = true;
      block = 8;
      break;
    case BlockAlgorithm::kTripleDes:
      if (key.size() != 24) return Fail(fmt::format("crypto/des: invalid key size {}", key.size()));
      // Triple DES is in OpenSSL's default provider, so legacy stays false. The 24 bytes are three
      // 8-byte DES keys.
      name = "DES-EDE3-ECB";
      block = 8;
      break;
    case BlockAlgorithm::kTea:
      return NewTea(key, 64);
    case BlockAlgorithm::kXtea: {
      if (key.size() != 16) return Fail(fmt::format("crypto/xtea: invalid key size {}", key.size()));
      auto impl = std::make_unique<Impl>();
      impl->soft = detail::NewXtea(key);
      return BlockCipher(8, std::move(impl));
    }
    case BlockAlgorithm::kTwofish: {
      if (!AesKeySize(key.size())) return Fail(fmt::format("crypto/twofish: invalid key size {}", key.size()));
      auto impl = std::make_unique<Impl>();
      impl->soft = detail::NewTwofish(key);
      return BlockCipher(16, std::move(impl));
    }
  }
  // Both directions are set up now, so an unavailable cipher shows here and not at the first
  // Decrypt.
  auto enc = EvpInit(name.c_str(), legacy, key, {}, true, var_key);
  if (!enc) return Fail(enc.error());
  auto dec = EvpInit(name.c_str(), legacy, key, {}, false, var_key);
  if (!dec) return Fail(dec.error());
  auto impl = std::make_unique<Impl>();
  impl->enc = std::move(*enc);
  impl->dec = std::move(*dec);
  return BlockCipher(block, std::move(impl));
}

BlockCipher::BlockCipher(size_t block_size, std::unique_ptr<Impl> impl)
    : block_size_(block_size), impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from cipher has a null impl_ and may only be assigned to or destroyed.
BlockCipher::BlockCipher(BlockCipher&&) noexcept = default;
BlockCipher& BlockCipher::operator=(BlockCipher&&) noexcept = default;
BlockCipher::~BlockCipher() = default;

void BlockCipher::Encrypt(std::span<uint8_t> out, std::span<const uint8_t> in) {
  // With 8-byte blocks, 24 bytes run as blocks at offsets 0, 8 and 16, and 20 bytes throw. Empty
  // input passes and does nothing.
  if (in.size() % block_size_ != 0 || out.size() < in.size()) throw std::length_error("block cipher: bad sizes");
  if (impl_->soft) {
    for (size_t i = 0; i < in.size(); i += block_size_) impl_->soft->Encrypt(out.data() + i, in.data() + i);
    return;
  }
  EvpUpdate(impl_->enc.get(), out.data(), in.data(), in.size());
}

void BlockCipher::Decrypt(std::span<uint8_t> out, std::span<const uint8_t> in) {
  if (in.size() % block_size_ != 0 || out.size() < in.size()) throw std::length_error("block cipher: bad sizes");
  if (impl_->soft) {
    for (size_t i = 0; i < in.size(); i += block_size_) impl_->soft->Decrypt(out.data() + i, in.data() + i);
    return;
  }
  EvpUpdate(impl_->dec.get(), out.data(), in.data(), in.size());
}

// hp must be an AES cipher: one with 8-byte blocks would pass the size check too, since 16 is a
// multiple of 8, but give a different mask.
void AesHeaderMask(BlockCipher& hp, std::span<const uint8_t, 16> sample, std::span<uint8_t, 5> mask) {
  uint8_t block[16];
  hp.Encrypt(block, sample);
  std::memcpy(mask.data(), block, 5);
}

void ChaCha20HeaderMask(std::span<const uint8_t, 32> hp_key, std::span<const uint8_t, 16> sample,
                        std::span<uint8_t, 5> mask) {
  // Sample bytes 02 01 00 00 give counter 0x0102 = 258. The other 12 bytes select the IETF form of
  // ChaChaStream by their length.
  uint32_t counter = uint32_t{sample[0]} | uint32_t{sample[1]} << 8 | uint32_t{sample[2]} << 16 |
                     uint32_t{sample[3]} << 24;
  detail::ChaChaStream stream(hp_key, sample.subspan<4, 12>(), 20, counter);
  const uint8_t zeros[5] = {};
  // XOR with zeros yields the bare keystream, whose first five bytes are the mask.
  stream.Xor(mask.data(), zeros, 5);
}

// ---- StreamCipher

const Error& ErrKeystreamExhausted() {
  // Made on the first call and never destroyed, so the reference stays valid during exit.
  static const Error& e = *new Error(Error::Sentinel("crypto: keystream exhausted"));
  return e;
}

// The fields are key_min, key_max and iv. For AES and Camellia the range 16 to 32 still admits
// sizes such as 17, which Make refuses with AesKeySize.
StreamSizes StreamSizesOf(StreamAlgorithm alg) {
  switch (alg) {
    case StreamAlgorithm::kAesCtr:
    case StreamAlgorithm::kAesCfb:
    case StreamAlgorithm::kCamelliaCfb: return {16, 32, 16};
    case StreamAlgorithm::kChaCha20Ietf:
    case StreamAlgorithm::kChaCha8Ietf: return {32, 32, 12};
    case StreamAlgorithm::kChaCha20: return {32, 32, 8};
    case StreamAlgorithm::kXChaCha20:
    case StreamAlgorithm::kXChaCha8: return {32, 32, 24};
    case StreamAlgorithm::kRc4: return {1, 256, 0};
    case StreamAlgorithm::kBlowfishCfb: return {4, 56, 8};
  }
  return {0, 0, 0};
}

struct StreamCipher::Impl {
  // Exactly one of evp and own is set once Make succeeds.
  CipherCtxPtr evp;                           // the OpenSSL-backed algorithms
  std::unique_ptr<detail::ChaChaStream> own;  // ChaCha8, XChaCha8
  // Bytes left before a 32-bit block counter wraps; UINT64_MAX when the
  // counter cannot wrap in practice.
  uint64_t remaining = UINT64_MAX;
};

Result<StreamCipher> StreamCipher::New(StreamAlgorithm alg, std::span<const uint8_t> key,
                                       std::span<const uint8_t> iv, CipherDirection direction) {
  return Make(alg, key, iv, direction, 0);
}

Result<StreamCipher> StreamCipher::NewChaCha(StreamAlgorithm alg, std::span<const uint8_t> key,
                                             std::span<const uint8_t> iv, uint64_t counter) {
  switch (alg) {
    case StreamAlgorithm::kChaCha20Ietf:
    case StreamAlgorithm::kChaCha8Ietf:
      // A larger counter would not fit the one state word it has, and it would make the
      // subtraction that sets remaining wrap around. UINT32_MAX itself is allowed and leaves a
      // single block of 64 bytes.
      if (counter > UINT32_MAX) return Fail("crypto: counter out of range");
      break;
    case StreamAlgorithm::kChaCha20:
    case StreamAlgorithm::kXChaCha20:
    case StreamAlgorithm::kXChaCha8: break;
    default: return Fail("crypto: not a ChaCha cipher");
  }
  return Make(alg, key, iv, CipherDirection::kEncrypt, counter);
}

Result<StreamCipher> StreamCipher::Make(StreamAlgorithm alg, std::span<const uint8_t> key,
                                        std::span<const uint8_t> iv, CipherDirection direction, uint64_t counter) {
  const StreamSizes sizes = StreamSizesOf(alg);
  if (key.size() < sizes.key_min || key.size() > sizes.key_max ||
      ((alg == StreamAlgorithm::kAesCtr || alg == StreamAlgorithm::kAesCfb || alg == StreamAlgorithm::kCamelliaCfb) &&
       !AesKeySize(key.size()))) {
    return Fail(fmt::format("crypto: invalid key size {}", key.size()));
  }
  if (iv.size() != sizes.iv) return Fail(fmt::format("crypto: invalid iv size {}, want {}", iv.size(), sizes.iv));
  const bool encrypt = direction == CipherDirection::kEncrypt;
  auto impl = std::make_unique<Impl>();
  // Starts as a failure, so an algorithm value outside the switch ends in an error and not in a
  // cipher without a context. The cases that set own leave it as it is, and it is then not looked
  // at.
  Result<CipherCtxPtr> ctx = Fail("unset");
  uint8_t chacha_iv[16] = {};
  // The counter goes in little-endian, so 1 becomes 01 followed by seven zeros. The IETF case then
  // overwrites bytes 4-7 with nonce, which loses nothing because its counter fits in four bytes.
  for (int i = 0; i < 8; ++i) chacha_iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  uint8_t subkey[32];
  switch (alg) {
    case StreamAlgorithm::kAesCtr:
      ctx = EvpInit(fmt::format("AES-{}-CTR", KeyBitsName(key.size())).c_str(), false, key, iv, true, false);
      break;
    case StreamAlgorithm::kAesCfb:
      // The direction matters here: CFB feeds the ciphertext back, which is the output when
      // encrypting and the input when decrypting.
      ctx = EvpInit(fmt::format("AES-{}-CFB", KeyBitsName(key.size())).c_str(), false, key, iv, encrypt, false);
      break;
    case StreamAlgorithm::kCamelliaCfb:
      ctx = EvpInit(fmt::format("CAMELLIA-{}-CFB", KeyBitsName(key.size())).c_str(), false, key, iv, encrypt, false);
      break;
    case StreamAlgorithm::kBlowfishCfb: ctx = EvpInit("BF-CFB", true, key, iv, encrypt, true); break;
    // The empty iv reaches OpenSSL as a null pointer. Both directions are the same XOR, so the
    // flag is fixed to encrypt.
    case StreamAlgorithm::kRc4: ctx = EvpInit("RC4", true, key, {}, true, true); break;
    // OpenSSL's ChaCha20 takes 16 bytes: the 32-bit counter word, then the
    // three nonce words; a wrapping counter carries into the next word, so
    // the original 64-bit-counter form is counter 0, 0 and the 8-byte nonce.
    case StreamAlgorithm::kChaCha20Ietf:
      std::memcpy(chacha_iv + 4, iv.data(), 12);
      ctx = EvpInit("ChaCha20", false, key, chacha_iv, true, false);
      // From counter 0 this is 2^32 * 64 = 2^38 bytes, or 256 GiB; each higher start leaves 64
      // bytes less. Past that point the carry would run into the nonce word.
      impl->remaining = ((uint64_t{1} << 32) - counter) * 64;
      break;
    case StreamAlgorithm::kChaCha20:
      std::memcpy(chacha_iv + 8, iv.data(), 8);
      ctx = EvpInit("ChaCha20", false, key, chacha_iv, true, false);
      break;
    case StreamAlgorithm::kXChaCha20:
      // libsodium's XChaCha20: HChaCha20 subkey, then the original form
      // with the last 8 nonce bytes.
      if (sodium_init() < 0) return Fail("crypto: libsodium failed to initialise");
      // HChaCha20 reads only the first 16 iv bytes; the null argument selects the standard
      // constants.
      crypto_core_hchacha20(subkey, iv.data(), key.data(), nullptr);
      std::memcpy(chacha_iv + 8, iv.data() + 16, 8);
      ctx = EvpInit("ChaCha20", false, subkey, chacha_iv, true, false);
      // EvpInit has already handed the subkey to the context, so the local copy can go, also when
      // the init failed.
      Cleanse(subkey, sizeof subkey);
      break;
    case StreamAlgorithm::kChaCha8Ietf:
      impl->own = std::make_unique<detail::ChaChaStream>(key.first<32>(), iv, 8, counter);
      impl->remaining = ((uint64_t{1} << 32) - counter) * 64;
      break;
    case StreamAlgorithm::kXChaCha8:
      // As the deployed Go implementation of XChaCha8 does: an HChaCha20
      // subkey, then 8 rounds with a 64-bit counter.
      detail::HChaCha(key.first<32>(), iv.first<16>(), 20, subkey);
      // The 8-byte nonce selects the 64-bit counter form. The subkey above comes from 20 rounds,
      // while XChaCha8Poly1305 derives its own with 8, so the two give different keystreams for
      // the same key and nonce.
      impl->own = std::make_unique<detail::ChaChaStream>(std::span<const uint8_t, 32>(subkey), iv.subspan(16, 8), 8,
                                                         counter);
      Cleanse(subkey, sizeof subkey);
      break;
  }
  if (!impl->own) {
    if (!ctx) return Fail(ctx.error());
    impl->evp = std::move(*ctx);
  }
  return StreamCipher(alg, std::move(impl));
}

StreamCipher::StreamCipher(StreamAlgorithm alg, std::unique_ptr<Impl> impl) : alg_(alg), impl_(std::move(impl)) {}
StreamCipher::StreamCipher(StreamCipher&&) noexcept = default;
StreamCipher& StreamCipher::operator=(StreamCipher&&) noexcept = default;
StreamCipher::~StreamCipher() = default;

// Both checks come before any change, so a refused call consumes no keystream. With 64 bytes
// remaining, 65 fail and 64 succeed; after that only empty input passes.
Status StreamCipher::Process(std::span<uint8_t> out, std::span<const uint8_t> in) {
  if (out.size() < in.size()) return Fail(lib::runtime::ErrShortBuffer());
  if (in.size() > impl_->remaining) return Fail(ErrKeystreamExhausted());
  // UINT64_MAX marks a cipher without a limit and must not be counted down, or it would turn into
  // an ordinary budget.
  if (impl_->remaining != UINT64_MAX) impl_->remaining -= in.size();
  if (in.empty()) return {};
  if (impl_->own) {
    impl_->own->Xor(out.data(), in.data(), in.size());
  } else {
    EvpUpdate(impl_->evp.get(), out.data(), in.data(), in.size());
  }
  return {};
}

void Salsa20Xor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 8> nonce, std::span<uint8_t> out,
                std::span<const uint8_t> in) {
  if (out.size() < in.size()) throw std::length_error("salsa20: bad sizes");
  // Every call starts again at block 0, so a message must be passed whole: a second call with the
  // same key and nonce would repeat the keystream. libsodium takes the nonce before the key.
  crypto_stream_salsa20_xor(out.data(), in.data(), in.size(), nonce.data(), key.data());
}

}  // namespace tarvok::lib::crypto
