// ECDSA checks as a table: RFC 6979's P-256 vectors, and the malformed and
// out-of-range signatures a verifier must refuse; signing and checking with
// one key from many threads at once.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "lib/crypto/sign.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using S = SignatureScheme;

// The group order n of P-256; a valid r and s both lie in 1 to n - 1.
constexpr const char* kOrderP256 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// a - b or a + b as big-endian magnitudes.
std::vector<uint8_t> Arith(const char* a_hex, std::span<const uint8_t> b, bool add) {
  auto a = Hex(a_hex);
  BIGNUM* x = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr);
  BIGNUM* y = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
  if (add) {
    BN_add(x, x, y);
  } else {
    // BN_bn2bin writes the magnitude without a sign, so a must not be smaller than b.
    BN_sub(x, x, y);
  }
  // Sized to the result, without leading zeros: n - s fits in 32 bytes, while n + r for the r used
  // below carries into a 33rd.
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(x)));
  BN_bn2bin(x, out.data());
  BN_free(x);
  BN_free(y);
  return out;
}

std::vector<uint8_t> Der(std::span<const uint8_t> r, std::span<const uint8_t> s) {
  auto der = EcdsaSignatureToDer(r, s);
  // A failed encoding has to be reported here, as the empty result would be refused by the
  // verifier and let a row that expects a refusal pass for the wrong reason.
  EXPECT_TRUE(der);
  return der ? *der : std::vector<uint8_t>{};
}

TEST(Ecdsa, P256VerificationTable) {
  // RFC 6979 A.2.5: the P-256 key and its SHA-256 signatures of "sample"
  // and "test".
  auto pub = PublicKey::FromEcPoint(KeyType::kEcdsaP256,
                                    Hex("04 60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                                        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299"));
  ASSERT_TRUE(pub) << pub.error().Message();
  const auto r = Hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
  const auto s = Hex("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  const auto good = Der(r, s);
  auto r_plus_one = r;
  // The last byte goes from 0x16 to 0x17, which is r + 1 without a carry.
  r_plus_one.back() ^= 1;
  auto long_form = good;  // the same signature with a non-minimal length
  // The header 30 46 becomes 30 81 46. BER allows that, but DER demands the shortest length form,
  // so one signature cannot be written in two ways.
  long_form.insert(long_form.begin() + 1, 0x81);
  auto trailing = good;
  trailing.push_back(0);
  const std::vector<uint8_t> zero{0};

  struct Case {
    const char* what;
    std::string message;
    std::vector<uint8_t> signature;
    bool valid;
  };
  // The pair r, n - s satisfies the same equation as r, s and is accepted, so low s is not
  // demanded. r + n is equal to r modulo n and would pass the equation too, so only a range check
  // can refuse it.
  const Case cases[] = {
      {"sample", "sample", good, true},
      {"test", "test",
       Der(Hex("f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"),
           Hex("019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083")),
       true},
      {"s replaced by n - s", "sample", Der(r, Arith(kOrderP256, s, false)), true},
      {"another message", "samplf", good, false},
      {"r changed", "sample", Der(r_plus_one, s), false},
      {"r = 0", "sample", Der(zero, s), false},
      {"s = 0", "sample", Der(r, zero), false},
      {"r = n", "sample", Der(Hex(kOrderP256), s), false},
      {"s = n", "sample", Der(r, Hex(kOrderP256)), false},
      {"r + n", "sample", Der(Arith(kOrderP256, r, true), s), false},
      {"long-form length", "sample", long_form, false},
      {"trailing byte", "sample", trailing, false},
      {"truncated", "sample", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"empty", "sample", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = pub->Verify(S::kEcdsaSecp256r1Sha256, Bytes(c.message), c.signature);
    EXPECT_EQ(static_cast<bool>(st), c.valid);
    if (!st) {
      // Bad encoding, bad range and a plain mismatch give the same message, so a caller cannot
      // tell them apart by it.
      EXPECT_EQ(st.error().Message(), "crypto: verification failed");
    }
  }
}

TEST(Ecdsa, OneKeyFromManyThreads) {
  for (KeyType type : {KeyType::kEcdsaP256, KeyType::kEcdsaP384}) {
    auto key = PrivateKey::Generate(type);
    ASSERT_TRUE(key);
    const S scheme = type == KeyType::kEcdsaP256 ? S::kEcdsaSecp256r1Sha256 : S::kEcdsaSecp384r1Sha384;
    const PublicKey pub = key->Public();
    std::atomic<int> good{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run; the key, the
      // scheme and the counters are shared by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          auto msg = Bytes(fmt::format("message {} {}", t, i));
          auto sig = key->Sign(scheme, msg);
          // If signing fails, neither counter moves and the totals below come out short, so
          // failures inside the threads still reach the test.
          if (sig && pub.Verify(scheme, msg, *sig)) good++;
          msg.push_back('!');
          if (sig && !pub.Verify(scheme, msg, *sig)) refused++;
        }
      });
    }
    // The threads use locals of this loop body, so they have to end before the counters are read
    // and those locals go away.
    for (auto& th : threads) th.join();
    // 4 threads times 25 messages.
    EXPECT_EQ(good.load(), 100);
    EXPECT_EQ(refused.load(), 100);
  }
}

TEST(Ecdsa, KnownKeysAreToldApart) {
  // More keys than a thread remembers, read again and again from their
  // SubjectPublicKeyInfo: each checks its own signatures and no other's.
  struct Entry {
    std::vector<uint8_t> spki;
    std::vector<uint8_t> sig;
  };
  std::vector<Entry> keys;
  for (int i = 0; i < 12; ++i) {
    // Entries 2, 5, 8 and 11 are Ed25519 keys, the other eight P-256.
    auto key = PrivateKey::Generate(i % 3 == 2 ? KeyType::kEd25519 : KeyType::kEcdsaP256);
    ASSERT_TRUE(key);
    S scheme = key->Type() == KeyType::kEd25519 ? S::kEd25519 : S::kEcdsaSecp256r1Sha256;
    keys.push_back({*key->Public().SpkiDer(), *key->Sign(scheme, Bytes("m"))});
  }
  // From the second round on, each key has been read before, with eleven others in between.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      auto pub = PublicKey::FromSpki(keys[i].spki);
      ASSERT_TRUE(pub);
      S scheme = pub->Type() == KeyType::kEd25519 ? S::kEd25519 : S::kEcdsaSecp256r1Sha256;
      EXPECT_TRUE(pub->Verify(scheme, Bytes("m"), keys[i].sig)) << i;
      // A step of 3 keeps the key type: entry 11 is paired with entry 2, both Ed25519. The
      // signature thus suits the scheme and only the key is wrong, since every entry signed the
      // same message.
      const auto& other = keys[(i + 3) % keys.size()];
      EXPECT_FALSE(pub->Verify(scheme, Bytes("m"), other.sig)) << i;
      // A damaged copy of a remembered key is still read afresh and refused.
      auto damaged = keys[i].spki;
      damaged.back() ^= 1;
      auto bad = PublicKey::FromSpki(damaged);
      // The last byte belongs to the public key itself. A changed P-256 point is off the curve and
      // refused on reading, but a changed Ed25519 key may still be read, and then the signature
      // must fail under it.
      if (bad) {
        EXPECT_FALSE(bad->Verify(scheme, Bytes("m"), keys[i].sig)) << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarvok::lib::crypto
