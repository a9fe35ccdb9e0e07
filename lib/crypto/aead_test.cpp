/*
 * Drives Aead through New, sealing and opening, first against published vectors and then by
 * properties that must hold for each listed algorithm. The vector test fixes the exact bytes; the
 * loops over kAll check round trips, refusal of changed input, use of one object in both
 * directions, and that earlier records leave no trace on later ones. Smaller tests cover size
 * errors, the starting block of ChaCha8-Poly1305, separation of keys, and the Polyval hash
 * directly. Tests share only constants and build their own objects, so they can run in any order.
 */
#include "lib/crypto/aead.h"

#include <gtest/gtest.h>

#include "lib/crypto/cipher.h"
#include "lib/crypto/gcm_siv.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// The plaintext of both the RFC 8439 and the XChaCha20 vectors below, so changing one character
// breaks their expected tags. It is 114 bytes long, seven 16-byte blocks and 2 bytes over, so it
// also exercises a partial last block.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.";

// One vector. The key, nonce, aad, prefix and tag are hex text, with two digits per byte, while
// plaintext holds raw bytes, so short binary inputs and long text fit the same table.
struct Known {
  AeadAlgorithm alg;
  const char* key;
  const char* nonce;
  const char* aad;
  std::vector<uint8_t> plaintext;
  const char* ciphertext_prefix;  // the first bytes of the ciphertext
  const char* tag;
};

// Seals each vector, compares the start and the tag with the published values, then opens the
// result again. The round trip matters where the prefix is shorter than the ciphertext, since it
// is what exercises the bytes between prefix and tag.
TEST(Aead, KnownAnswers) {
  const Known cases[] = {
      // The GCM paper's test cases 1 and 2.
      {AeadAlgorithm::kAes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "", {}, "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {AeadAlgorithm::kAes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "",
       std::vector<uint8_t>(16, 0), "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      // Test case 13 (AES-256, empty).
      {AeadAlgorithm::kAes256Gcm, "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", {}, "", "530f8afbc74536b9a963b4f1c4cb738b"},
      // RFC 8439 2.8.2.
      {AeadAlgorithm::kChaCha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7", Bytes(kSunscreen), "d31a8d34648e60db7b86afbc53ef7ec2",
       "1ae10b594f09e26a7e902ecbd0600691"},
      // draft-irtf-cfrg-xchacha A.3.1.
      {AeadAlgorithm::kXChaCha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "404142434445464748494a4b4c4d4e4f5051525354555657", "50515253c0c1c2c3c4c5c6c7", Bytes(kSunscreen),
       "bd6d179d3e83d43b9576579493c0e939", "c0875924c1c7987947deafd8780acf49"},
      // RFC 8452 C.1 and C.2.
      {AeadAlgorithm::kAes128GcmSiv, "01000000000000000000000000000000", "030000000000000000000000", "", {}, "",
       "dc20e2d83f25705bb49e439eca56de25"},
      {AeadAlgorithm::kAes128GcmSiv, "01000000000000000000000000000000", "030000000000000000000000", "",
       Hex("0100000000000000"), "b5d839330ac7b786", "578782fff6013b815b287c22493a364c"},
      {AeadAlgorithm::kAes256GcmSiv, "0100000000000000000000000000000000000000000000000000000000000000",
       "030000000000000000000000", "", {}, "", "07f5f4169bbf55a8400cd47ea6fd400f"},
      {AeadAlgorithm::kAes256GcmSiv, "0100000000000000000000000000000000000000000000000000000000000000",
       "030000000000000000000000", "", Hex("0100000000000000"), "c2ef328e5c71c83b", "843122130f7364b761e0b97427e3df28"},
      // The Ascon v1.2 reference KATs (counts 1, 2 and 34 of Ascon-128, count 1
      // of Ascon-128a): key and nonce 00 01 .. 0f.
      {AeadAlgorithm::kAscon128, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "", {}, "",
       "e355159f292911f794cb1432a0103a8a"},
      {AeadAlgorithm::kAscon128, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "00", {}, "",
       "944df887cd4901614c5dedbc42fc0da0"},
      {AeadAlgorithm::kAscon128, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "",
       Hex("00"), "bc", "18c3f4e39eca7222490d967c79bffc92"},
      {AeadAlgorithm::kAscon128a, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "", {},
       "", "7a834e6f09210957067b10fd831f0078"},
      // The CFRG AEGIS draft's test vectors 1 to 3 of each variant.
      {AeadAlgorithm::kAegis128L, "10010000000000000000000000000000", "10000200000000000000000000000000", "",
       std::vector<uint8_t>(16, 0), "c1c0e58bd913006feba00f4b3cc3594e", "abe0ece80c24868a226a35d16bdae37a"},
      {AeadAlgorithm::kAegis128L, "10010000000000000000000000000000", "10000200000000000000000000000000", "", {},
       "", "c2b879a67def9d74e6c14f708bbcc9b4"},
      {AeadAlgorithm::kAegis128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
       "0001020304050607", Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84", "cc6f3372f6aa1bb82388d695c3962d9a"},
      {AeadAlgorithm::kAegis256, "1001000000000000000000000000000000000000000000000000000000000000",
       "1000020000000000000000000000000000000000000000000000000000000000", "", std::vector<uint8_t>(16, 0),
       "754fc3d8c973246dcc6d741412a4b236", "3fe91994768b332ed7f570a19ec5896e"},
      {AeadAlgorithm::kAegis256, "1001000000000000000000000000000000000000000000000000000000000000",
       "1000020000000000000000000000000000000000000000000000000000000000", "", {}, "",
       "e3def978a0f054afd1e761d7553afba3"},
      {AeadAlgorithm::kAegis256, "1001000000000000000000000000000000000000000000000000000000000000",
       "1000020000000000000000000000000000000000000000000000000000000000", "0001020304050607",
       Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec711", "8d86f91ee606e9ff26a01b64ccbdd91d"},
      // The Deoxys-II-256-128 submission's vectors: nothing, 32 bytes of
      // data, 32 bytes of message.
      {AeadAlgorithm::kDeoxysII256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
       "202122232425262728292a2b2c2d2e", "", {}, "", "2b97bd77712f0cde975309959dfe1d7c"},
      {AeadAlgorithm::kDeoxysII256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
       "202122232425262728292a2b2c2d2e", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", {},
       "", "54708ae5565a71f147bdb94d7ba3aed7"},
      {AeadAlgorithm::kDeoxysII256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
       "202122232425262728292a2b2c2d2e", "", Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       "9da20db1c2781f6669257d87e2a4d9be1970f7581bef2c995e1149331e5e8cc1", "92ce3aec3a4b72ff9eab71c2a93492fa"},
  };
  for (const auto& c : cases) {
    // A failure inside the loop then prints the enumerator's position, for example 2 for
    // kAes256Gcm. Several cases share an algorithm, so the number narrows the search but does not
    // name the row.
    SCOPED_TRACE(static_cast<int>(c.alg));
    auto aead = Aead::New(c.alg, Hex(c.key));
    // ASSERT leaves the whole test, not just this round, so a failure here skips the remaining
    // cases. It is needed because the result is dereferenced next.
    ASSERT_TRUE(aead) << aead.error().Message();
    auto sealed = aead->SealToVector(Hex(c.nonce), c.plaintext, Hex(c.aad));
    ASSERT_TRUE(sealed);
    // The fixed 16 holds because each algorithm in the table has a 16-byte tag. It also guarantees
    // at least 32 hex digits, which the substr from the end below relies on.
    ASSERT_EQ(sealed->size(), c.plaintext.size() + 16);
    std::string hex = ToHex(*sealed);
    // Lengths here count hex digits, not bytes: a prefix of 32 digits covers the first 16 bytes.
    // An empty prefix compares two empty strings and passes, which suits the cases without
    // plaintext.
    EXPECT_EQ(hex.substr(0, std::string_view(c.ciphertext_prefix).size()), c.ciphertext_prefix);
    EXPECT_EQ(hex.substr(hex.size() - 32), c.tag);
    auto opened = aead->OpenToVector(Hex(c.nonce), *sealed, Hex(c.aad));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.plaintext);
  }
}

// Written out by hand, so a new enumerator reaches the three loop tests only once it is added here
// as well.
const AeadAlgorithm kAll[] = {
    AeadAlgorithm::kAes128Gcm,        AeadAlgorithm::kAes192Gcm, AeadAlgorithm::kAes256Gcm,
    AeadAlgorithm::kChaCha20Poly1305, AeadAlgorithm::kXChaCha20Poly1305, AeadAlgorithm::kAes128Ccm,
    AeadAlgorithm::kAes192Ccm,        AeadAlgorithm::kAes256Ccm,        AeadAlgorithm::kAes128GcmSiv,
    AeadAlgorithm::kAes256GcmSiv,     AeadAlgorithm::kChaCha8Poly1305,  AeadAlgorithm::kAscon128,
    AeadAlgorithm::kAscon128a,        AeadAlgorithm::kXChaCha8Poly1305, AeadAlgorithm::kAegis128L,
    AeadAlgorithm::kAegis256,         AeadAlgorithm::kLea128Gcm,        AeadAlgorithm::kLea192Gcm,
    AeadAlgorithm::kLea256Gcm,        AeadAlgorithm::kDeoxysII256,      AeadAlgorithm::kRabbitPoly1305,
    AeadAlgorithm::kAez384,
};

TEST(Aead, InPlaceRoundTripsAndEveryChangeIsRefused) {
  for (AeadAlgorithm alg : kAll) {
    SCOPED_TRACE(static_cast<int>(alg));
    const AeadSizes s = AeadSizesOf(alg);
    std::vector<uint8_t> key(s.key, 0x42), nonce(s.nonce, 0x07);
    auto aead = Aead::New(alg, key);
    ASSERT_TRUE(aead);
    // The lengths sit around a 16-byte block: nothing, one byte, one short of a block, exactly
    // one, one over, and a long message that ends in a partial block (1000 is 62 blocks and 8
    // bytes).
    for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}}) {
      std::vector<uint8_t> plain(len);
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7);
      const auto aad = Bytes("header");
      std::vector<uint8_t> buf = plain;
      // The buffer must grow before the span over it is taken, since resizing can move the
      // storage. The plaintext stays at the front and the new tail makes room for the tag.
      buf.resize(len + s.tag);
      // Output and plaintext start at the same address, the one overlap that Seal allows.
      auto n = aead->Seal(buf, nonce, std::span(buf).first(len), aad);
      ASSERT_TRUE(n);
      ASSERT_EQ(*n, len + s.tag);
      // Copied now because the in-place Open below overwrites buf, and the forgeries need the
      // intact message.
      const std::vector<uint8_t> sealed = buf;

      auto m = aead->Open(buf, nonce, buf, aad);
      ASSERT_TRUE(m) << m.error().Message();
      ASSERT_EQ(*m, len);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), plain);

      // Flip each region once: ciphertext, tag, aad, nonce.
      std::vector<uint8_t> out(sealed.size());
      // With plaintext present, these are the first ciphertext byte and the last tag byte. At
      // length 0 the message is the tag alone, so positions 0 and 15 both fall in the tag.
      for (size_t pos : {size_t{0}, sealed.size() - 1}) {
        auto bad = sealed;
        bad[pos] ^= 1;
        auto r = aead->Open(out, nonce, bad, aad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrAuthenticationFailed()));
        // Compares just the first len bytes, the range a successful Open would fill. The buffer
        // starts as zeros and no Open has succeeded on it yet, so decrypted bytes left behind
        // would show up.
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), std::vector<uint8_t>(len, 0))
            << "plaintext of a forged message left in the buffer";
      }
      // Same length as the sealed header with one letter changed, so the refusal must come from
      // the content and not from the length.
      EXPECT_FALSE(aead->Open(out, nonce, sealed, Bytes("headex")));
      auto other_nonce = nonce;
      other_nonce[0] ^= 1;
      EXPECT_FALSE(aead->Open(out, other_nonce, sealed, aad));
      // The object stays usable after a refusal.
      EXPECT_TRUE(aead->Open(out, nonce, sealed, aad));
    }
  }
}

// Each direction is keyed on its first use: an object that only opens, or
// that opens before it ever seals (and a forgery met first), works with the
// same key as one that sealed, and moved objects keep both directions.
TEST(Aead, OpensFirstAndSealsLaterWithTheSameKey) {
  for (AeadAlgorithm alg : kAll) {
    SCOPED_TRACE(static_cast<int>(alg));
    const AeadSizes s = AeadSizesOf(alg);
    std::vector<uint8_t> key(s.key, 0x5a), nonce(s.nonce, 0x03);
    auto sealer = Aead::New(alg, key);
    // Two objects from one key: the sealer has not opened and the opener has not sealed until the
    // later steps, so each direction is first used at a different point.
    auto opener = Aead::New(alg, key);
    ASSERT_TRUE(sealer && opener);
    const auto plain = Bytes(kSunscreen);
    auto sealed = sealer->SealToVector(nonce, plain, Bytes("aad"));
    ASSERT_TRUE(sealed);
    auto forged = *sealed;
    forged[0] ^= 1;
    EXPECT_FALSE(opener->OpenToVector(nonce, forged, Bytes("aad")));
    auto opened = opener->OpenToVector(nonce, *sealed, Bytes("aad"));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, std::vector<uint8_t>(plain.begin(), plain.end()));

    // The opener has opened but not sealed, so the Seal below is the first one on the moved
    // object. The key material must survive the move for it to work.
    Aead moved = std::move(*opener);
    auto back = moved.SealToVector(nonce, plain, Bytes("aad"));
    ASSERT_TRUE(back);
    // Sealing is deterministic: equal key, nonce, plaintext and aad must give equal bytes,
    // whichever object did the work.
    EXPECT_EQ(*back, *sealed);
    auto again = sealer->OpenToVector(nonce, *back, Bytes("aad"));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, std::vector<uint8_t>(plain.begin(), plain.end()));
  }
}

// A connection seals and opens thousands of records on one object, each with
// its own nonce: every record must come out as a fresh object would make it,
// and a forgery met in the middle must not disturb the records after it.
TEST(Aead, ManyRecordsOnOneObjectMatchFreshObjects) {
  for (AeadAlgorithm alg : kAll) {
    SCOPED_TRACE(static_cast<int>(alg));
    const AeadSizes s = AeadSizesOf(alg);
    std::vector<uint8_t> key(s.key, 0x21);
    auto sealer = Aead::New(alg, key);
    auto opener = Aead::New(alg, key);
    ASSERT_TRUE(sealer && opener);
    for (uint8_t seq = 0; seq < 24; ++seq) {
      std::vector<uint8_t> nonce(s.nonce, 0);
      // The last byte makes each nonce unique within the loop. The first byte varies too, wrapping
      // at 256 (record 7 gives 259, stored as 3), so changes at both ends of the nonce are
      // covered.
      nonce[s.nonce - 1] = seq;
      nonce[0] = static_cast<uint8_t>(seq * 37);
      // Lengths jump up and down instead of only growing: record 0 is empty, record 11 has 1441
      // bytes, record 12 has 72. State left over from a longer record would then show in a shorter
      // one.
      std::vector<uint8_t> plain(static_cast<size_t>(seq) * 131 % 1500);
      for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i ^ seq);
      // Every third record has no aad and the others have 13 bytes, so the object keeps switching
      // between the two cases.
      const std::vector<uint8_t> aad(seq % 3 == 0 ? 0 : 13, seq);
      auto sealed = sealer->SealToVector(nonce, plain, aad);
      auto fresh = Aead::New(alg, key);
      ASSERT_TRUE(sealed && fresh);
      auto expect = fresh->SealToVector(nonce, plain, aad);
      ASSERT_TRUE(expect);
      ASSERT_EQ(*sealed, *expect) << "record " << int{seq};
      // Picks records 2, 7, 12, 17 and 22. Their plaintexts are long enough that the middle byte
      // lies in the ciphertext: record 12 seals to 88 bytes and byte 44 is changed.
      if (seq % 5 == 2) {
        auto forged = *sealed;
        forged[forged.size() / 2] ^= 0x80;
        EXPECT_FALSE(opener->OpenToVector(nonce, forged, aad));
      }
      auto opened = opener->OpenToVector(nonce, *sealed, aad);
      ASSERT_TRUE(opened) << "record " << int{seq} << ": " << opened.error().Message();
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(Aead, RefusesBadSizes) {
  EXPECT_FALSE(Aead::New(AeadAlgorithm::kAes128Gcm, std::vector<uint8_t>(32)));
  EXPECT_FALSE(Aead::New(AeadAlgorithm::kChaCha20Poly1305, std::vector<uint8_t>(16)));
  auto aead = Aead::New(AeadAlgorithm::kAes128Gcm, std::vector<uint8_t>(16));
  ASSERT_TRUE(aead);
  // A 10-byte plaintext needs 26 bytes with its tag, so 25 is one too few, and the resize to 26
  // below is an exact fit.
  std::vector<uint8_t> plain(10), out(25), nonce(12);
  auto r = aead->Seal(out, nonce, plain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), lib::runtime::ErrShortBuffer()));
  out.resize(26);
  // The output is now large enough, so the 8-byte nonce is the only reason left to refuse.
  EXPECT_FALSE(aead->Seal(out, std::vector<uint8_t>(8), plain));
  ASSERT_TRUE(aead->Seal(out, nonce, plain));
  // Shorter than a tag: a forgery, not a crash.
  auto short_open = aead->Open(out, nonce, std::span(out).first(15));
  ASSERT_FALSE(short_open);
  EXPECT_TRUE(Is(short_open.error(), ErrAuthenticationFailed()));
}

TEST(Polyval, Rfc8452AppendixA) {
  detail::Polyval pv;
  auto h = Hex("25629347589242761d31f826ba4b757b");
  // A span of fixed length is not made implicitly from a vector, so the pointer and the count are
  // given; the count must equal 16.
  pv.Init(std::span<const uint8_t, 16>(h.data(), 16));
  // Two 16-byte blocks in a single call.
  pv.Update(Hex("4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362"));
  std::array<uint8_t, 16> out;
  pv.Final(out);
  EXPECT_EQ(ToHex(out), "f7a3b47b846119fae5b7866cf5e5b77e");
}

// As in RFC 8439, block 0 supplies the Poly1305 key and the data starts at block 1. A plaintext of
// zeros turns the ciphertext into the bare keystream, which is compared with a stream started at
// block 1. The 150 bytes span blocks 1 to 3, so the counter's advance is checked too.
TEST(Aead, ChaCha8Poly1305EncryptsFromBlockOne) {
  std::vector<uint8_t> key(32, 9), nonce(12, 3), plain(150, 0);
  auto aead = Aead::New(AeadAlgorithm::kChaCha8Poly1305, key);
  auto stream = StreamCipher::NewChaCha(StreamAlgorithm::kChaCha8Ietf, key, nonce, 1);
  ASSERT_TRUE(aead && stream);
  auto sealed = aead->SealToVector(nonce, plain);
  ASSERT_TRUE(sealed);
  std::vector<uint8_t> keystream(plain.size());
  ASSERT_TRUE(stream->Process(keystream, plain));
  EXPECT_EQ(ToHex(std::span(*sealed).first(plain.size())), ToHex(keystream));
  // Not the 20-round AEAD.
  auto chacha20 = Aead::New(AeadAlgorithm::kChaCha20Poly1305, key);
  ASSERT_TRUE(chacha20);
  // Key and nonce sizes match, so only the round count differs, and that must be enough for the
  // tag to be refused.
  EXPECT_FALSE(chacha20->OpenToVector(nonce, *sealed));
}

TEST(Aead, KeysAreIndependent) {
  auto a = Aead::New(AeadAlgorithm::kAes256Gcm, std::vector<uint8_t>(32, 1));
  auto b = Aead::New(AeadAlgorithm::kAes256Gcm, std::vector<uint8_t>(32, 2));
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> nonce(12);
  auto sealed = a->SealToVector(nonce, Bytes("hello"));
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(b->OpenToVector(nonce, *sealed));
  // Opening with the right key shows that the refusal above came from the other key and not from a
  // damaged message.
  EXPECT_TRUE(a->OpenToVector(nonce, *sealed));
}

}  // namespace
}  // namespace tarvok::lib::crypto
