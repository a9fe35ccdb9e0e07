// Peer bytes into everything that opens or agrees: TLS 1.2 CBC records,
// AEAD ciphertexts, HPKE encapsulated keys and messages, key shares. Nothing
// may crash, and no forgery may be reported as authentic (with fixed keys
// a random input passes a 128-bit or longer tag only by a bug).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/crypto/hpke.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/tls_cbc.h"

namespace crypto = tarvok::lib::crypto;

namespace {

// Holds the ciphers and keys that inputs are tried against. The symmetric keys and the HPKE key
// come from constant bytes, so those cases replay identically.
struct Fixture {
  std::vector<crypto::TlsCbcCipher> cbc;
  std::vector<crypto::Aead> aeads;
  crypto::HpkeKeyPair hpke_key;
  std::vector<crypto::KeyShare> shares;

  Fixture() {
    for (auto [key, mac] : {std::pair{16, crypto::HashAlgorithm::kSha1}, std::pair{32, crypto::HashAlgorithm::kSha384}}) {
      cbc.push_back(std::move(crypto::TlsCbcCipher::New(std::vector<uint8_t>(key, 1), mac,
                                                        std::vector<uint8_t>(crypto::HashSize(mac), 2))
                                  .value()));
    }
    // Walks the enumerators by value from 0, so the numbering must stay contiguous and kAez384
    // last, or an algorithm goes untested.
    for (int a = 0; a <= static_cast<int>(crypto::AeadAlgorithm::kAez384); ++a) {
      auto alg = static_cast<crypto::AeadAlgorithm>(a);
      aeads.push_back(std::move(crypto::Aead::New(alg, std::vector<uint8_t>(crypto::AeadSizesOf(alg).key, 3)).value()));
    }
    hpke_key = std::move(crypto::HpkeDeriveKeyPair(crypto::HpkeKem::kX25519Sha256, std::vector<uint8_t>(32, 4)).value());
    for (auto g : {crypto::KexGroup::kX25519, crypto::KexGroup::kP256, crypto::KexGroup::kP384,
                   crypto::KexGroup::kX25519MlKem768}) {
      shares.push_back(std::move(crypto::KeyShare::Generate(g).value()));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built at the first input and never destroyed, so later inputs skip the key setup.
  static Fixture& f = *new Fixture();
  if (size < 1) return 0;
  // The low two bits choose the operation and the upper six the algorithm: 0x09 gives case 1 with
  // index 2, before the modulo by the list size.
  const uint8_t sel = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> out(in.size() + 64);
  switch (sel % 4) {
    case 0: {
      auto& c = f.cbc[(sel >> 2) % f.cbc.size()];
      if (c.Open(out, 1, 23, 0x0303, in)) std::abort();
      break;
    }
    case 1: {
      auto& a = f.aeads[(sel >> 2) % f.aeads.size()];
      std::vector<uint8_t> nonce(a.NonceSize(), 5);
      // The tag fails for any input not sealed under this key, so success means an accepted
      // forgery and aborts.
      if (a.Open(out, nonce, in, {})) std::abort();
      break;
    }
    case 2: {
      // The first 32 bytes serve as the encapsulated X25519 key; first(32) requires that many.
      if (in.size() < 32) return 0;
      // The suite's AEAD takes the values 1 to 3.
      crypto::HpkeSuite suite{crypto::HpkeKem::kX25519Sha256, crypto::HpkeKdf::kHkdfSha256,
                              static_cast<crypto::HpkeAead>(1 + (sel >> 2) % 3)};
      auto ctx = crypto::HpkeSetupRecipient(suite, in.first(32), f.hpke_key.private_key, {});
      if (ctx && ctx->Open({}, in.subspan(32))) std::abort();
      break;
    }
    case 3: {
      // Agreement authenticates nothing, so success is a legitimate outcome here and the results
      // are ignored; this case looks for crashes alone.
      auto& share = f.shares[(sel >> 2) % f.shares.size()];
      (void)share.Agree(in);
      (void)crypto::RespondKeyShare(share.Group(), in);
      break;
    }
  }
  return 0;
}
