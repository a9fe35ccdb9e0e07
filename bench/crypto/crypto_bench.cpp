// AEAD seal throughput of lib/crypto against the same cipher driven
// directly through OpenSSL's EVP interface (the baseline, measured in the
// same run), plus the costs of a TLS 1.3 key exchange.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/kex.h"

namespace {

using tarvok::lib::crypto::Aead;
using tarvok::lib::crypto::AeadAlgorithm;
using tarvok::lib::crypto::AeadSizesOf;

void Seal(benchmark::State& state, AeadAlgorithm alg) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto sizes = AeadSizesOf(alg);
  auto aead = Aead::New(alg, std::vector<uint8_t>(sizes.key, 7));
  std::vector<uint8_t> buf(n + sizes.tag, 1), nonce(sizes.nonce, 0), aad(13, 2);
  uint64_t seq = 0;
  for (auto _ : state) {
    nonce[sizes.nonce - 1] = static_cast<uint8_t>(++seq);
    auto r = aead->Seal(buf, nonce, std::span(buf).first(n), aad);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The baseline: the work an OpenSSL caller does per record with a context
// keyed once.
void EvpSeal(benchmark::State& state, const char* name, size_t key_len) {
  const size_t n = static_cast<size_t>(state.range(0));
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> key(key_len, 7), buf(n + 16, 1), nonce(12, 0), aad(13, 2);
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  uint64_t seq = 0;
  for (auto _ : state) {
    nonce[11] = static_cast<uint8_t>(++seq);
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(n));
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
    auto o = opener->Open(buf, nonce, buf, aad);
    if (!r || !o) state.SkipWithError("seal or open failed");
    benchmark::DoNotOptimize(o);
  }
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

void KeyShareRound(benchmark::State& state, tarvok::lib::crypto::KexGroup group) {
  for (auto _ : state) {
    auto client = tarvok::lib::crypto::KeyShare::Generate(group);
    auto reply = tarvok::lib::crypto::RespondKeyShare(group, client->PublicKey());
    auto secret = client->Agree(reply->public_key);
    benchmark::DoNotOptimize(secret);
  }
}

}  // namespace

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
BENCHMARK_CAPTURE(EvpSealOpenPerCallInit, old_aes_128_gcm, "AES-128-GCM", 16)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(SealOpen, aes_128_gcm, AeadAlgorithm::kAes128Gcm)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(EvpSealOpenPerCallInit, old_aes_256_gcm, "AES-256-GCM", 32)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(SealOpen, aes_256_gcm, AeadAlgorithm::kAes256Gcm)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(EvpSealOpenPerCallInit, old_chacha20_poly1305, "ChaCha20-Poly1305", 32)->Arg(1420)->Arg(16384);
BENCHMARK_CAPTURE(SealOpen, chacha20_poly1305, AeadAlgorithm::kChaCha20Poly1305)->Arg(1420)->Arg(16384);
BENCHMARK(Blake3Hash)->Arg(16384);
BENCHMARK_CAPTURE(KeyShareRound, x25519, tarvok::lib::crypto::KexGroup::kX25519);
BENCHMARK_CAPTURE(KeyShareRound, p256, tarvok::lib::crypto::KexGroup::kP256);
BENCHMARK_CAPTURE(KeyShareRound, x25519mlkem768, tarvok::lib::crypto::KexGroup::kX25519MlKem768);

BENCHMARK_MAIN();
