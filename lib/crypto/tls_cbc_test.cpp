#include "lib/crypto/tls_cbc.h"

#include <gtest/gtest.h>

#include "lib/crypto/cipher.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;

constexpr uint8_t kAppData = 23;
constexpr uint16_t kTls12 = 0x0303;

struct Suite {
  size_t key;
  HashAlgorithm mac;
};
const Suite kSuites[] = {{16, HashAlgorithm::kSha1}, {32, HashAlgorithm::kSha1}, {16, HashAlgorithm::kSha256},
                         {32, HashAlgorithm::kSha384}};

TlsCbcCipher Make(const Suite& s) {
  auto c = TlsCbcCipher::New(std::vector<uint8_t>(s.key, 0x21), s.mac, std::vector<uint8_t>(HashSize(s.mac), 0x43));
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

TEST(TlsCbc, RoundTripsAndRefusesEveryChange) {
  for (const auto& suite : kSuites) {
    SCOPED_TRACE(HashSize(suite.mac));
    TlsCbcCipher sealer = Make(suite), opener = Make(suite);
    for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{31}, size_t{300}, size_t{16384}}) {
      std::vector<uint8_t> plain(len);
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i);
      std::vector<uint8_t> record(sealer.SealedSize(len));
      auto n = sealer.Seal(record, 7, kAppData, kTls12, plain);
      ASSERT_TRUE(n);
      ASSERT_EQ(*n, record.size());
      ASSERT_EQ((record.size() - 16) % 16, 0u);

      std::vector<uint8_t> out(record.size());
      auto m = opener.Open(out, 7, kAppData, kTls12, record);
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + *m), plain);
      // In place.
      auto copy = record;
      ASSERT_TRUE(opener.Open(copy, 7, kAppData, kTls12, copy));

      // Another sequence number, type or version; a flipped bit in the IV,
      // the first block and the last block (padding).
      EXPECT_FALSE(opener.Open(out, 8, kAppData, kTls12, record));
      EXPECT_FALSE(opener.Open(out, 7, 22, kTls12, record));
      EXPECT_FALSE(opener.Open(out, 7, kAppData, 0x0302, record));
      for (size_t pos : {size_t{0}, size_t{16}, record.size() - 1}) {
        auto bad = record;
        bad[pos] ^= 0x80;
        auto r = opener.Open(out, 7, kAppData, kTls12, bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrBadRecordMac()));
      }
    }
  }
}

// Builds a record by hand: plaintext || mac || padding as given, then CBC.
std::vector<uint8_t> Craft(const Suite& s, std::span<const uint8_t> plain, std::span<const uint8_t> padding,
                           bool good_mac) {
  std::vector<uint8_t> body(plain.begin(), plain.end());
  uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 7, kAppData, 3, 3, static_cast<uint8_t>(plain.size() >> 8),
                        static_cast<uint8_t>(plain.size())};
  Hmac mac(s.mac, std::vector<uint8_t>(HashSize(s.mac), 0x43));
  mac.Update(header);
  mac.Update(plain);
  auto tag = mac.Final();
  if (!good_mac) tag[0] ^= 1;
  body.insert(body.end(), tag.begin(), tag.end());
  body.insert(body.end(), padding.begin(), padding.end());
  EXPECT_EQ(body.size() % 16, 0u);
  auto aes = BlockCipher::New(BlockAlgorithm::kAes, std::vector<uint8_t>(s.key, 0x21));
  EXPECT_TRUE(aes);
  std::vector<uint8_t> record(16, 0x99);  // IV
  for (size_t off = 0; off < body.size(); off += 16) {
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = body[off + i] ^ record[record.size() - 16 + i];
    aes->Encrypt(block, block);
    record.insert(record.end(), block, block + 16);
  }
  return record;
}

TEST(TlsCbc, PaddingRules) {
  const Suite s{16, HashAlgorithm::kSha1};  // 20-byte MAC
  TlsCbcCipher opener = Make(s);
  std::vector<uint8_t> out(1024);
  auto plain = Bytes("0123456789a");  // 11 + 20 = 31 bytes before padding
  struct Case {
    std::vector<uint8_t> padding;
    bool mac_ok;
    bool want;
  } cases[] = {
      {{0}, true, true},                                        // one byte, value 0
      {std::vector<uint8_t>(17, 16), true, true},               // more than one block of padding
      {std::vector<uint8_t>(225, 224), true, true},             // long padding
      {std::vector<uint8_t>(17, 16), false, false},             // good padding, wrong MAC
      // A padding byte that differs from the length byte, inside and at the
      // far edge of the padding.
      {[] { std::vector<uint8_t> p(17, 16); p[3] = 15; return p; }(), true, false},
      {[] { std::vector<uint8_t> p(17, 16); p[0] = 0; return p; }(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding.size());
    auto record = Craft(s, plain, c.padding, c.mac_ok);
    auto r = opener.Open(out, 7, kAppData, kTls12, record);
    EXPECT_EQ(r.has_value(), c.want) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + *r), plain);
    }
  }
  // A padding length that reaches past the start of the record.
  auto record = Craft(s, Bytes("0123456789a"), std::vector<uint8_t>(1, 200), true);
  EXPECT_FALSE(opener.Open(out, 7, kAppData, kTls12, record));
  // Lengths that are no whole number of blocks, or too short for a MAC.
  EXPECT_FALSE(opener.Open(out, 7, kAppData, kTls12, std::vector<uint8_t>(47)));
  EXPECT_FALSE(opener.Open(out, 7, kAppData, kTls12, std::vector<uint8_t>(32)));
}

}  // namespace
}  // namespace tarvok::lib::crypto
