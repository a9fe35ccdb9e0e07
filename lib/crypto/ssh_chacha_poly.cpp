#include "lib/crypto/ssh_chacha_poly.h"

#include <sodium.h>

#include "lib/crypto/aead.h"
#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {

struct SshChaChaPoly::Impl {
  detail::CipherCtxPtr header;
  detail::CipherCtxPtr body;

  // OpenSSL's ChaCha20 takes a 16-byte IV: the block counter, little-endian,
  // then the nonce. With a 64-bit counter and an 8-byte nonce that is the
  // original ChaCha20 state layout.
  static void Iv(uint64_t seq, uint64_t counter, uint8_t iv[16]) {
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
    for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  }
  static bool Run(EVP_CIPHER_CTX* ctx, uint64_t seq, uint64_t counter, uint8_t* out, const uint8_t* in, size_t n) {
    uint8_t iv[16];
    Iv(seq, counter, iv);
    int len = 0;
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
           (n == 0 || EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1);
  }
  bool PolyKey(uint64_t seq, uint8_t key[32]) {
    uint8_t zero[32] = {};
    return Run(body.get(), seq, 0, key, zero, sizeof zero);
  }
};

Result<SshChaChaPoly> SshChaChaPoly::New(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) return Fail(Errorf("crypto: invalid key size {} for chacha20-poly1305@openssh.com", key.size()));
  if (sodium_init() < 0) return Fail("crypto: libsodium failed to initialise");
  auto impl = std::make_unique<Impl>();
  impl->header.reset(EVP_CIPHER_CTX_new());
  impl->body.reset(EVP_CIPHER_CTX_new());
  uint8_t iv[16] = {};
  if (!impl->header || !impl->body ||
      EVP_EncryptInit_ex(impl->header.get(), EVP_chacha20(), nullptr, key.data() + 32, iv) != 1 ||
      EVP_EncryptInit_ex(impl->body.get(), EVP_chacha20(), nullptr, key.data(), iv) != 1) {
    return Fail(detail::OpenSslError("crypto: chacha20"));
  }
  return SshChaChaPoly(std::move(impl));
}

SshChaChaPoly::SshChaChaPoly(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshChaChaPoly::SshChaChaPoly(SshChaChaPoly&&) noexcept = default;
SshChaChaPoly& SshChaChaPoly::operator=(SshChaChaPoly&&) noexcept = default;
SshChaChaPoly::~SshChaChaPoly() = default;

uint32_t SshChaChaPoly::Length(uint64_t seq, std::span<const uint8_t, 4> encrypted) {
  uint8_t plain[4] = {};
  if (!Impl::Run(impl_->header.get(), seq, 0, plain, encrypted.data(), 4)) return UINT32_MAX;
  return (uint32_t{plain[0]} << 24) | (uint32_t{plain[1]} << 16) | (uint32_t{plain[2]} << 8) | plain[3];
}

Status SshChaChaPoly::Open(uint64_t seq, std::span<uint8_t> packet, std::span<const uint8_t, kTagSize> tag) {
  if (packet.size() < 4) return Fail(ErrAuthenticationFailed());
  uint8_t poly_key[32];
  if (!impl_->PolyKey(seq, poly_key)) return Fail(detail::OpenSslError("crypto: chacha20"));
  int bad = crypto_onetimeauth_poly1305_verify(tag.data(), packet.data(), packet.size(), poly_key);
  sodium_memzero(poly_key, sizeof poly_key);
  if (bad != 0) return Fail(ErrAuthenticationFailed());
  if (!Impl::Run(impl_->body.get(), seq, 1, packet.data() + 4, packet.data() + 4, packet.size() - 4)) {
    return Fail(detail::OpenSslError("crypto: chacha20"));
  }
  return {};
}

Status SshChaChaPoly::Seal(uint64_t seq, std::span<uint8_t> packet, std::span<uint8_t, kTagSize> tag) {
  if (packet.size() < 4) return Fail("crypto: packet too short");
  uint8_t poly_key[32];
  if (!Impl::Run(impl_->header.get(), seq, 0, packet.data(), packet.data(), 4) ||
      !Impl::Run(impl_->body.get(), seq, 1, packet.data() + 4, packet.data() + 4, packet.size() - 4) ||
      !impl_->PolyKey(seq, poly_key)) {
    return Fail(detail::OpenSslError("crypto: chacha20"));
  }
  crypto_onetimeauth_poly1305(tag.data(), packet.data(), packet.size(), poly_key);
  sodium_memzero(poly_key, sizeof poly_key);
  return {};
}

}  // namespace tarvok::lib::crypto
