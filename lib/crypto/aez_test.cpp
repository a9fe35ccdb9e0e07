/*
 * Checks the AEZ v5 cipher against known answers, part by part (key extraction, tweakable block
 * cipher, hash, PRF) and then as a whole. Vectors loads a JSON fixture, the hex helpers turn its
 * fields into bytes, and results are mostly compared as hex strings, so that a mismatch is
 * readable. The last two tests need no fixture: one opens sealed messages under changed inputs,
 * the other matches the Aead interface against the general cipher. Tests share no cipher object;
 * each builds its own from the key at hand.
 */
#include "lib/crypto/aez.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <sstream>

#include "lib/crypto/aead.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// The known answers of the AEZ v5 reference implementation, converted from
// its test-vector tool's listing by tools/aez-vectors/convert.py.
boost::json::array Vectors(const char* stem) {
  std::ifstream in(std::string(TARVOK_SOURCE_DIR) + "/lib/crypto/testdata/aez/" + stem + ".json");
  std::stringstream text;
  // A file that cannot be opened leaves the text empty, and parse throws on empty text, so a
  // missing fixture fails the test.
  text << in.rdbuf();
  auto parsed = boost::json::parse(text.str());
  // An empty array would let a test's loop run zero times and pass, so it counts as a failure
  // here.
  EXPECT_FALSE(parsed.as_array().empty()) << stem;
  return parsed.as_array();
}

std::vector<uint8_t> HexOf(const boost::json::value& v) { return Hex(std::string_view(v.as_string())); }

std::vector<std::vector<uint8_t>> HexList(const boost::json::value& v) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& s : v.as_array()) out.push_back(HexOf(s));
  return out;
}

// The spans point into v, so v must outlive the result and its strings must stay unchanged
// meanwhile.
std::vector<std::span<const uint8_t>> Spans(const std::vector<std::vector<uint8_t>>& v) {
  return {v.begin(), v.end()};
}

// v must hold at most 16 bytes, as the copy has no bound of its own; a shorter v is padded with
// zeros.
std::array<uint8_t, 16> Block(const std::vector<uint8_t>& v) {
  std::array<uint8_t, 16> b{};
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

TEST(Aez, ExtractKnownAnswers) {
  for (const auto& v : Vectors("extract")) {
    const auto key = HexOf(v.at("key"));
    SCOPED_TRACE(key.size());
    EXPECT_EQ(ToHex(Aez::Extract(key)), v.at("result").as_string());
  }
}

TEST(Aez, TweakableBlockCipherKnownAnswers) {
  for (const auto& v : Vectors("e")) {
    const int j = static_cast<int>(v.at("j").as_int64());
    const uint64_t i = static_cast<uint64_t>(v.at("i").as_int64());
    SCOPED_TRACE(::testing::Message() << "j=" << j << " i=" << i);
    Aez aez(HexOf(v.at("key")));
    const auto x = Block(HexOf(v.at("input")));
    EXPECT_EQ(ToHex(aez.E(j, i, x)), v.at("result").as_string());
  }
}

TEST(Aez, HashKnownAnswers) {
  for (const auto& v : Vectors("hash")) {
    // The vector is ([tau]_128, N, A...) with tau in bits.
    std::vector<std::vector<uint8_t>> vec{std::vector<uint8_t>(16)};
    const uint64_t tau = static_cast<uint64_t>(v.at("tau").as_int64());
    // Writes tau big-endian into the last 8 of the 16 bytes: tau 128 sets vec[0][15] to 0x80 and
    // leaves the others zero.
    for (int k = 0; k < 8; ++k) vec[0][15 - k] = static_cast<uint8_t>(tau >> (8 * k));
    for (auto& s : HexList(v.at("ad"))) vec.push_back(std::move(s));
    SCOPED_TRACE(vec.size());
    Aez aez(HexOf(v.at("key")));
    // Taken only now because the spans are views into vec, which has to be complete first.
    const auto spans = Spans(vec);
    EXPECT_EQ(ToHex(aez.Hash(spans)), v.at("result").as_string());
  }
}

TEST(Aez, PrfKnownAnswers) {
  for (const auto& v : Vectors("prf")) {
    Aez aez(HexOf(v.at("key")));
    // Here tau is the output length in bytes, unlike the bit count in the hash vectors; Prf learns
    // it from the size of out.
    std::vector<uint8_t> out(static_cast<size_t>(v.at("tau").as_int64()));
    SCOPED_TRACE(out.size());
    aez.Prf(Block(HexOf(v.at("delta"))), out);
    EXPECT_EQ(ToHex(out), v.at("result").as_string());
  }
}

// Every vector both ways: the known ciphertext, its decryption back to the
// message, and refusal once any bit of it changes (with tau 0 there is no
// redundancy, so a change only gives another message).
TEST(Aez, EncryptKnownAnswersRoundTripAndRefuseChanges) {
  // Counts of the vectors per mode, split by message plus tau in bytes: a 10-byte message with tau
  // 16 gives 26 and is tiny, a 16-byte one gives 32 and is core. An empty message is counted
  // apart, whatever tau is.
  size_t tiny = 0, core = 0, empty = 0;
  for (const auto& v : Vectors("encrypt")) {
    Aez aez(HexOf(v.at("key")));
    const auto nonce = HexOf(v.at("nonce"));
    const auto ad_list = HexList(v.at("ad"));
    const auto ad = Spans(ad_list);
    const size_t tau = static_cast<size_t>(v.at("tau").as_int64());
    const auto message = HexOf(v.at("message"));
    SCOPED_TRACE(::testing::Message() << "message " << message.size() << " tau " << tau);
    (message.empty() ? empty : message.size() + tau < 32 ? tiny : core)++;

    const auto sealed = aez.Encrypt(nonce, ad, tau, message);
    // Fatal on a mismatch, since decrypting or altering a wrong ciphertext would only add
    // misleading failures.
    ASSERT_EQ(ToHex(sealed), v.at("result").as_string());
    auto opened = aez.Decrypt(nonce, ad, tau, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, message);

    // Empty message and tau 0: there is no bit to flip, and the modulo below would divide by zero.
    if (sealed.empty()) continue;
    auto flipped = sealed;
    // The message length picks the byte and bit, so the change moves around between vectors. A
    // 20-byte message with tau 16 seals to 36 bytes: 140 % 36 is byte 32, and 20 % 8 is bit 4.
    flipped[(message.size() * 7) % flipped.size()] ^= uint8_t(1u << (message.size() % 8));
    auto forged = aez.Decrypt(nonce, ad, tau, flipped);
    if (tau == 0) {
      ASSERT_TRUE(forged);
      EXPECT_NE(*forged, message);
    } else {
      ASSERT_FALSE(forged);
      EXPECT_TRUE(Is(forged.error(), ErrAuthenticationFailed()));
    }
  }
  // The fixture reaches every mode: PRF only, AEZ-tiny and AEZ-core.
  EXPECT_GT(empty, 0u);
  EXPECT_GT(tiny, 0u);
  EXPECT_GT(core, 0u);
}

// Processors without AES-NI take the portable round; a sample of the
// vectors (it is slow) through every block size and mode.
TEST(Aez, PortableRoundGivesTheSameAnswers) {
  const auto e = Vectors("e");
  for (size_t n = 0; n < e.size(); n += 8) {
    const auto& v = e[n];
    auto aez = Aez::NewPortable(HexOf(v.at("key")));
    const auto x = Block(HexOf(v.at("input")));
    EXPECT_EQ(ToHex(aez->E(static_cast<int>(v.at("j").as_int64()), static_cast<uint64_t>(v.at("i").as_int64()), x)),
              v.at("result").as_string());
  }
  const auto enc = Vectors("encrypt");
  // Takes vectors 0, 37, 74 and so on; the n printed on failure is the index in the full list.
  for (size_t n = 0; n < enc.size(); n += 37) {
    const auto& v = enc[n];
    auto aez = Aez::NewPortable(HexOf(v.at("key")));
    const auto ad_list = HexList(v.at("ad"));
    const auto sealed = aez->Encrypt(HexOf(v.at("nonce")), Spans(ad_list), static_cast<size_t>(v.at("tau").as_int64()),
                                     HexOf(v.at("message")));
    EXPECT_EQ(ToHex(sealed), v.at("result").as_string()) << n;
  }
}

TEST(Aez, DecryptRefusesShortCiphertextsAndOtherTweaks) {
  Aez aez(std::vector<uint8_t>(48, 1));
  const auto nonce = Bytes("nonce");
  const std::vector<std::vector<uint8_t>> ad_list{Bytes("a"), Bytes("b")};
  const auto ad = Spans(ad_list);
  // 15 bytes cannot even hold the 16 bytes of redundancy, so this must be refused whatever the key
  // is.
  EXPECT_FALSE(aez.Decrypt(nonce, ad, 16, std::vector<uint8_t>(15)));
  // With tau 16 these lengths cover the modes: 0 is PRF only, 5 gives 21 bytes and is tiny, 31 and
  // 200 are core.
  for (size_t len : {size_t{0}, size_t{5}, size_t{31}, size_t{200}}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> message(len, 0x5a);
    const auto sealed = aez.Encrypt(nonce, ad, 16, message);
    EXPECT_FALSE(aez.Decrypt(Bytes("nonce!"), ad, 16, sealed));
    const std::vector<std::vector<uint8_t>> swapped_list{Bytes("b"), Bytes("a")};
    EXPECT_FALSE(aez.Decrypt(nonce, Spans(swapped_list), 16, sealed));
    // tau is itself hashed as part of the tweak, so a ciphertext made with 16 does not open with
    // 15.
    EXPECT_FALSE(aez.Decrypt(nonce, ad, 15, sealed));
    // The control: the same ciphertext opens with the right inputs, so the refusals above come
    // from the changed one.
    EXPECT_TRUE(aez.Decrypt(nonce, ad, 16, sealed));
  }
}

// The AEAD form is the general one with the data as the only AD string and
// tau 16, in place or not, through every size boundary of the modes.
TEST(Aez, Aez384AeadIsTheGeneralCipherWithOneAdString) {
  std::vector<uint8_t> key(48);
  for (size_t k = 0; k < key.size(); ++k) key[k] = static_cast<uint8_t>(k * 3 + 1);
  Aez aez(key);
  auto aead = Aead::New(AeadAlgorithm::kAez384, key);
  ASSERT_TRUE(aead) << aead.error().Message();
  EXPECT_FALSE(Aead::New(AeadAlgorithm::kAez384, std::vector<uint8_t>(32)));
  const auto nonce = Hex("000102030405060708090a0b");
  for (const char* aad : {"", "header"}) {
    // With tau 16 the switch from tiny to core lies between 15 (31 bytes in all) and 16 (32
    // bytes).
    for (size_t len : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 255, 256, 257, 300, 16383}) {
      SCOPED_TRACE(::testing::Message() << "len " << len << " aad '" << aad << "'");
      std::vector<uint8_t> message(len);
      for (size_t k = 0; k < len; ++k) message[k] = static_cast<uint8_t>(k * 11 + len);
      const std::vector<std::vector<uint8_t>> ad_list{Bytes(aad)};
      const auto want = aez.Encrypt(nonce, Spans(ad_list), 16, message);

      auto sealed = aead->SealToVector(nonce, message, Bytes(aad));
      ASSERT_TRUE(sealed);
      EXPECT_EQ(ToHex(*sealed), ToHex(want));
      std::vector<uint8_t> buf = message;
      // Room for the 16 extra bytes; the plaintext stays in the first len bytes, where Seal reads
      // it while writing over it.
      buf.resize(len + 16);
      ASSERT_TRUE(aead->Seal(buf, nonce, std::span(buf).first(len), Bytes(aad)));
      EXPECT_EQ(ToHex(buf), ToHex(want));

      auto opened = aead->Open(buf, nonce, buf, Bytes(aad));
      ASSERT_TRUE(opened);
      // The value in opened is the plaintext length; the 16 bytes after it in buf are not
      // compared.
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *opened), message);
    }
  }
}

}  // namespace
}  // namespace tarvok::lib::crypto
