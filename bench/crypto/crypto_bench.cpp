// AEAD seal throughput of lib/crypto against the same cipher driven
// directly through OpenSSL's EVP interface (the baseline, measured in the
// same run), plus the costs of a TLS 1.3 key exchange.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/sign.h"

namespace {

using tarvok::lib::crypto::Aead;
using tarvok::lib::crypto::AeadAlgorithm;
using tarvok::lib::crypto::AeadSizesOf;

// Times record sealing and opening, hashing, key exchange, P-256 signatures and key derivation,
// with OpenSSL and libsodium baselines registered next to several of them. The AEAD functions key
// their objects and size their buffers before the loop and then work in place on one buffer, so
// the loop holds the per-record work alone. The signature functions share a single P-256 key,
// which the OpenSSL side imports from its PKCS#8 form, so both sides work with equal key material.
// Where a benchmark takes a range argument, it is the payload length in bytes.
void Seal(benchmark::State& state, AeadAlgorithm alg) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto sizes = AeadSizesOf(alg);
  auto aead = Aead::New(alg, std::vector<uint8_t>(sizes.key, 7));
  // The buffer has room for the tag behind the payload: with a 16-byte tag and n = 1350 it holds
  // 1366 bytes. Tag and nonce lengths come from the algorithm, so one function serves ciphers with
  // different sizes.
  std::vector<uint8_t> buf(n + sizes.tag, 1), nonce(sizes.nonce, 0), aad(13, 2);
  uint64_t seq = 0;
  for (auto _ : state) {
    nonce[sizes.nonce - 1] = static_cast<uint8_t>(++seq);
    // Input and output overlap on purpose: the plaintext is the first n bytes of the same buffer
    // that receives ciphertext and tag. Each pass therefore encrypts the ciphertext the previous
    // one left, which costs the same since the content does not affect the work.
    auto r = aead->Seal(buf, nonce, std::span(buf).first(n), aad);
    benchmark::DoNotOptimize(r);
  }
  // Payload bytes alone are counted, without tag or associated data, so the rate can be compared
  // with EvpSeal, which counts the same way.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The baseline: the work an OpenSSL caller does per record with a context
// keyed once.
void EvpSeal(benchmark::State& state, const char* name, size_t key_len) {
  const size_t n = static_cast<size_t>(state.range(0));
  // A fetched cipher is a counted reference and has to be released with EVP_CIPHER_free. Fetching
  // once, outside the loop, keeps the by-name look-up out of the timing.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 16-byte tag and 12-byte nonce are fixed here, so this function fits only ciphers with
  // those sizes, such as AES-GCM and ChaCha20-Poly1305.
  std::vector<uint8_t> key(key_len, 7), buf(n + 16, 1), nonce(12, 0), aad(13, 2);
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  uint64_t seq = 0;
  for (auto _ : state) {
    nonce[11] = static_cast<uint8_t>(++seq);
    int len = 0;
    // A null cipher and a null key leave both as they were set above; this call changes just the
    // nonce and readies the context for another record.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    // A null output pointer marks the input as associated data. It has to go in before the
    // payload.
    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(n));
    // After the payload update len equals n, so the output position is the end of the ciphertext.
    // These ciphers emit no bytes here, but the call completes the tag, which can be read only
    // afterwards.
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + n);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// Seal then open of one record on a pair of long-lived objects, as a
// connection's two ends do it.
void SealOpen(benchmark::State& state, AeadAlgorithm alg) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto sizes = AeadSizesOf(alg);
  auto sealer = Aead::New(alg, std::vector<uint8_t>(sizes.key, 7));
  auto opener = Aead::New(alg, std::vector<uint8_t>(sizes.key, 7));
  std::vector<uint8_t> buf(n + sizes.tag, 1), nonce(sizes.nonce, 0), aad(13, 2);
  uint64_t seq = 0;
  for (auto _ : state) {
    nonce[sizes.nonce - 1] = static_cast<uint8_t>(++seq);
    auto r = sealer->Seal(buf, nonce, std::span(buf).first(n), aad);
    // Opening in place puts the plaintext back at the front of the buffer, so the next pass seals
    // the same bytes again. The opener has its own object with the same key, and must be given the
    // same nonce and associated data or the tag will not match.
    auto o = opener->Open(buf, nonce, buf, aad);
    if (!r || !o) state.SkipWithError("seal or open failed");
    benchmark::DoNotOptimize(o);
  }
  // A pass handles the payload twice, once in each direction, but n is counted once. The rate is
  // therefore that of a full round trip and not comparable with the Seal rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The baseline for SealOpen: the steps lib/crypto took per record before,
// kept here only: re-initialise with the IV, then the tag through
// EVP_CIPHER_CTX_ctrl (each a parameter translation and look-up in OpenSSL 3).
void EvpSealOpenPerCallInit(benchmark::State& state, const char* name, size_t key_len) {
  const size_t n = static_cast<size_t>(state.range(0));
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> key(key_len, 7), buf(n + 16, 1), nonce(12, 0), aad(13, 2);
  EVP_EncryptInit_ex(enc, cipher, nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, cipher, nullptr, key.data(), nullptr);
  uint64_t seq = 0;
  for (auto _ : state) {
    nonce[11] = static_cast<uint8_t>(++seq);
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + n);
    uint8_t tag[16];
    std::memcpy(tag, buf.data() + n, 16);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
    // The expected tag is handed over before the final call, which compares it with the computed
    // one. The updates below already write plaintext, so the result of EVP_DecryptFinal_ex alone
    // tells whether the record was authentic.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), static_cast<int>(n));
    if (EVP_DecryptFinal_ex(dec, buf.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
}

void Blake3Hash(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(tarvok::lib::crypto::Blake3Hash(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// One pass covers both ends: the client makes a share, the responder answers it, and the client
// derives the secret from the answer. The responder takes the client's public key as input because
// a KEM group such as ML-KEM encapsulates to that key and cannot prepare its reply independently.
void KeyShareRound(benchmark::State& state, tarvok::lib::crypto::KexGroup group) {
  for (auto _ : state) {
    auto client = tarvok::lib::crypto::KeyShare::Generate(group);
    auto reply = tarvok::lib::crypto::RespondKeyShare(group, client->PublicKey());
    auto secret = client->Agree(reply->public_key);
    benchmark::DoNotOptimize(secret);
  }
}

// A key share's public key: ours against libsodium's Montgomery ladder, the
// baseline.
void X25519PublicKey(benchmark::State& state) {
  std::vector<uint8_t> key(32, 0x5a);
  for (auto _ : state) {
    auto pub = tarvok::lib::crypto::X25519PublicKey(key);
    // Feeding the result back gives each pass a new scalar that depends on the one before, so
    // passes cannot be merged or overlapped. Byte 1 is used because X25519 clamping overrides bits
    // in bytes 0 and 31 and could swallow a change there.
    key[1] ^= (*pub)[0];
  }
}

void X25519PublicKeyLadder(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  std::vector<uint8_t> key(32, 0x5a);
  uint8_t pub[32];
  for (auto _ : state) {
    if (crypto_scalarmult_curve25519_base(pub, key.data()) != 0) state.SkipWithError("ladder");
    key[1] ^= pub[0];
  }
}

// A handshake's signature costs: the server signs with a key loaded once;
// the client reads the certificate's key and checks one signature.
const tarvok::lib::crypto::PrivateKey& P256Key() {
  static const auto key = *tarvok::lib::crypto::PrivateKey::Generate(tarvok::lib::crypto::KeyType::kEcdsaP256);
  return key;
}
// The OpenSSL functions below name the digest as "SHA256", which has to stay in step with this
// scheme: EvpEcdsaP256Verify checks a signature made with it.
constexpr auto kP256Sha256 = tarvok::lib::crypto::SignatureScheme::kEcdsaSecp256r1Sha256;
const std::vector<uint8_t> kSigned(130, 0x20);

void EcdsaP256Sign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(P256Key().Sign(kP256Sha256, kSigned));
}

void EcdsaP256Verify(benchmark::State& state) {
  auto spki = *P256Key().Public().SpkiDer();
  auto sig = *P256Key().Sign(kP256Sha256, kSigned);
  for (auto _ : state) {
    // The key is parsed inside the loop because a client meets a new certificate in each
    // handshake; the signature itself is prepared outside.
    auto key = tarvok::lib::crypto::PublicKey::FromSpki(spki);
    benchmark::DoNotOptimize(key->Verify(kP256Sha256, kSigned, sig));
  }
}

// The same two through OpenSSL's by-name interface, set up per call: the
// baseline.
EVP_PKEY* P256Evp() {
  // Imported once and owned by the static for the life of the process, so callers must not free
  // the pointer.
  static EVP_PKEY* key = [] {
    auto der = *P256Key().Pkcs8Der();
    // d2i functions advance the pointer they are given, so a separate variable is passed and der
    // keeps its own start.
    const unsigned char* p = der.data();
    return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  }();
  return key;
}

void EvpEcdsaP256Sign(benchmark::State& state) {
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A DER-encoded P-256 signature takes at most 72 bytes: two integers of up to 33 bytes, each
    // with a 2-byte header, inside a 2-byte sequence header.
    uint8_t sig[80];
    // Goes in as the buffer's capacity and comes out as the signature's length, so it is set again
    // on each pass.
    size_t n = sizeof sig;
    EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, P256Evp(), nullptr);
    EVP_DigestSign(ctx, sig, &n, kSigned.data(), kSigned.size());
    benchmark::DoNotOptimize(sig);
    EVP_MD_CTX_free(ctx);
  }
}

void EvpEcdsaP256Verify(benchmark::State& state) {
  auto spki = *P256Key().Public().SpkiDer();
  auto sig = *P256Key().Sign(kP256Sha256, kSigned);
  for (auto _ : state) {
    // Parsing moves this pointer past the key, hence it is reset to the start for each pass.
    const unsigned char* p = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr);
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig.data(), sig.size(), kSigned.data(), kSigned.size()));
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
}

// One TLS 1.3 Derive-Secret: a handshake makes about twenty.
void DeriveSecret(benchmark::State& state) {
  std::vector<uint8_t> secret(32, 1), hash(32, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvok::lib::crypto::DeriveSecret(tarvok::lib::crypto::HashAlgorithm::kSha256,
                                                               secret, "c hs traffic", hash));
  }
}

}  // namespace

// The last argument is the key length in bytes and must match the named cipher, 16 for AES-128,
// since OpenSSL reads as many key bytes as the cipher needs. The short payload brings out the
// fixed cost per record, the long one the bulk rate.
BENCHMARK_CAPTURE(EvpSeal, evp_aes_128_gcm, "AES-128-GCM", 16)->Arg(1350)->Arg(16384);
BENCHMARK_CAPTURE(Seal, aes_128_gcm, AeadAlgorithm::kAes128Gcm)->Arg(1350)->Arg(16384);
BENCHMARK_CAPTURE(EvpSeal, evp_aes_256_gcm, "AES-256-GCM", 32)->Arg(1350)->Arg(16384);
BENCHMARK_CAPTURE(Seal, aes_256_gcm, AeadAlgorithm::kAes256Gcm)->Arg(1350)->Arg(16384);
BENCHMARK_CAPTURE(EvpSeal, evp_chacha20_poly1305, "ChaCha20-Poly1305", 32)->Arg(1350)->Arg(16384);
BENCHMARK_CAPTURE(Seal, chacha20_poly1305, AeadAlgorithm::kChaCha20Poly1305)->Arg(1350)->Arg(16384);
BENCHMARK_CAPTURE(Seal, xchacha20_poly1305, AeadAlgorithm::kXChaCha20Poly1305)->Arg(16384);
BENCHMARK_CAPTURE(Seal, chacha8_poly1305, AeadAlgorithm::kChaCha8Poly1305)->Arg(16384);
BENCHMARK_CAPTURE(Seal, aes_128_ccm, AeadAlgorithm::kAes128Ccm)->Arg(16384);
BENCHMARK_CAPTURE(Seal, aes_128_gcm_siv, AeadAlgorithm::kAes128GcmSiv)->Arg(16384);
BENCHMARK_CAPTURE(Seal, aez_384, AeadAlgorithm::kAez384)->Arg(1350)->Arg(16384);
// Each of these rows is the baseline for the SealOpen row after it and must use the same payload
// sizes for the two to be comparable.
BENCHMARK_CAPTURE(EvpSealOpenPerCallInit, old_aes_128_gcm, "AES-128-GCM", 16)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(SealOpen, aes_128_gcm, AeadAlgorithm::kAes128Gcm)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(EvpSealOpenPerCallInit, old_aes_256_gcm, "AES-256-GCM", 32)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(SealOpen, aes_256_gcm, AeadAlgorithm::kAes256Gcm)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(EvpSealOpenPerCallInit, old_chacha20_poly1305, "ChaCha20-Poly1305", 32)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(SealOpen, chacha20_poly1305, AeadAlgorithm::kChaCha20Poly1305)->Arg(1420)->Arg(16384);
BENCHMARK(Blake3Hash)->Arg(16384);
BENCHMARK(X25519PublicKey);
BENCHMARK(X25519PublicKeyLadder);
BENCHMARK_CAPTURE(KeyShareRound, x25519, tarvok::lib::crypto::KexGroup::kX25519);
BENCHMARK_CAPTURE(KeyShareRound, p256, tarvok::lib::crypto::KexGroup::kP256);
BENCHMARK_CAPTURE(KeyShareRound, x25519mlkem768, tarvok::lib::crypto::KexGroup::kX25519MlKem768);

BENCHMARK(EcdsaP256Sign);
BENCHMARK(EvpEcdsaP256Sign);
BENCHMARK(EcdsaP256Verify);
BENCHMARK(EvpEcdsaP256Verify);
BENCHMARK(DeriveSecret);

BENCHMARK_MAIN();
