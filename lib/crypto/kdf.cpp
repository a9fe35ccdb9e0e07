/*
 * Turns secrets into keys in two ways. HkdfExtract condenses a secret to one hash-sized key and
 * HkdfExpand stretches that to the length asked for; Hkdf, HkdfExpandLabel and DeriveSecret are
 * layers that end in the span form of HkdfExpand, where the loop is. For passwords, Pbkdf2 and
 * Argon2id check their parameters and hand the work to OpenSSL and libsodium. A bad length makes
 * the HKDF side throw, while the password functions return a failed Status.
 */
#include "lib/crypto/kdf.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>
#include <sodium.h>

#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {

SecretBytes HkdfExtract(HashAlgorithm alg, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // Declared outside the if because salt may point at it until h has been keyed.
  uint8_t zeros[kMaxHashSize] = {};
  if (salt.empty()) salt = std::span<const uint8_t>(zeros, HashSize(alg));
  Hmac h(alg, salt);
  h.Update(ikm);
  SecretBytes prk(h.Size());
  h.Final(prk.span());
  return prk;
}

void HkdfExpand(HashAlgorithm alg, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                std::span<uint8_t> out) {
  const size_t n = HashSize(alg);
  // The block counter is one byte and starts at 1, so it can number 255 blocks: 8160 bytes for
  // SHA-256.
  if (out.size() > 255 * n) throw std::length_error("HKDF output too long");
  Hmac h(alg, prk);
  uint8_t t[kMaxHashSize];
  size_t t_len = 0;
  uint8_t counter = 1;
  // For 42 bytes with SHA-256 the first round copies 32 and the second 10. After a full 255 blocks
  // counter wraps to 0, but the loop ends before that value is used. An empty out skips the loop.
  for (size_t off = 0; off < out.size(); ++counter) {
    h.Update({t, t_len});
    h.Update(info);
    h.Update({&counter, 1});
    // h goes into the next round without being rebuilt, so Final must leave it keyed with prk and
    // ready for a new message.
    h.Final({t, n});
    t_len = n;
    size_t take = std::min(n, out.size() - off);
    std::copy_n(t, take, out.data() + off);
    off += take;
  }
  // t still holds the last block, including bytes past the end of out.
  Cleanse(t, sizeof t);
}

SecretBytes HkdfExpand(HashAlgorithm alg, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                       size_t length) {
  SecretBytes out(length);
  HkdfExpand(alg, prk, info, out.span());
  return out;
}

SecretBytes Hkdf(HashAlgorithm alg, std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, size_t length) {
  // HkdfExtract takes the salt first, this function the secret. Both are spans, so a swap would
  // compile and give other keys.
  SecretBytes prk = HkdfExtract(alg, salt, secret);
  return HkdfExpand(alg, prk, info, length);
}

void HkdfExpandLabel(HashAlgorithm alg, std::span<const uint8_t> secret, std::string_view label,
                     std::span<const uint8_t> context, std::span<uint8_t> out) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // Keeps the length fields from overflowing and info within its buffer. A length can pass here
  // and still throw in HkdfExpand: 10000 fits 16 bits but exceeds SHA-256's 8160.
  if (label.size() + kPrefix.size() > 255 || context.size() > 255 || out.size() > 0xffff) {
    throw std::length_error("HKDF-Expand-Label input too long");
  }
  // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; }
  uint8_t info[2 + 1 + 255 + 1 + 255];
  // i is the next free byte and, at the end, the length used. Label "key", no context and 16 bytes
  // out give 00 10, 09, "tls13 key", 00: 13 bytes.
  size_t i = 0;
  info[i++] = static_cast<uint8_t>(out.size() >> 8);
  info[i++] = static_cast<uint8_t>(out.size());
  info[i++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  i = std::copy(kPrefix.begin(), kPrefix.end(), info + i) - info;
  i = std::copy(label.begin(), label.end(), info + i) - info;
  info[i++] = static_cast<uint8_t>(context.size());
  i = std::copy(context.begin(), context.end(), info + i) - info;
  HkdfExpand(alg, secret, {info, i}, out);
}

SecretBytes HkdfExpandLabel(HashAlgorithm alg, std::span<const uint8_t> secret, std::string_view label,
                            std::span<const uint8_t> context, size_t length) {
  SecretBytes out(length);
  HkdfExpandLabel(alg, secret, label, context, out.span());
  return out;
}

SecretBytes DeriveSecret(HashAlgorithm alg, std::span<const uint8_t> secret, std::string_view label,
                         std::span<const uint8_t> transcript_hash) {
  return HkdfExpandLabel(alg, secret, label, transcript_hash, HashSize(alg));
}

Status Pbkdf2(HashAlgorithm alg, std::span<const uint8_t> password, std::span<const uint8_t> salt,
              uint32_t iterations, std::span<uint8_t> out) {
  if (iterations == 0) return Fail("pbkdf2: iteration count must be at least 1");
  // OpenSSL takes these as int, and a larger value would not survive the casts below.
  if (iterations > 0x7fffffff || out.size() > 0x7fffffff || password.size() > 0x7fffffff ||
      salt.size() > 0x7fffffff) {
    return Fail("pbkdf2: input too large");
  }
  static const char kEmpty[1] = {0};
  // An empty span may have a null data pointer. kEmpty gives a valid one, and its byte isn't read
  // because the length passed is still 0.
  const char* pw = password.empty() ? kEmpty : reinterpret_cast<const char*>(password.data());
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), detail::Md(static_cast<int>(alg)),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return Fail(detail::OpenSslError("pbkdf2"));
  }
  return {};
}

Status Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t t,
                uint32_t memory_kib, std::span<uint8_t> out) {
  if (sodium_init() < 0) return Fail("argon2id: libsodium failed to initialise");
  if (salt.size() != crypto_pwhash_SALTBYTES) {
    return Fail(fmt::format("argon2id: salt must be {} bytes", crypto_pwhash_SALTBYTES));
  }
  if (out.size() < crypto_pwhash_BYTES_MIN) return Fail("argon2id: output too short");
  if (t < crypto_pwhash_OPSLIMIT_MIN) return Fail("argon2id: time cost too small");
  // Widened before multiplying: 4194304 KiB is 2^32 bytes, which would wrap to 0 in 32 bits.
  const size_t mem = static_cast<size_t>(memory_kib) * 1024;
  if (mem < crypto_pwhash_MEMLIMIT_MIN || mem > crypto_pwhash_MEMLIMIT_MAX) {
    return Fail("argon2id: memory cost out of range");
  }
  // Naming the algorithm, rather than taking libsodium's default, keeps the output the same if
  // that default changes.
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                    salt.data(), t, mem, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail("argon2id: out of memory");
  }
  return {};
}

}  // namespace tarvok::lib::crypto
