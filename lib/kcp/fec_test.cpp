/*
 * Checks the erasure code alone, then the FEC encoder against the decoder, then whole links with
 * every cipher kind. Each layer is driven through its public calls, with losses and altered bytes
 * made by hand on the buffers in between. The last tests compare the cipher and the checksum with
 * independent references, so that an error made equally on both sides would still show.
 */
#include "lib/kcp/fec.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/kcp/datagram.h"
#include "lib/crypto/cipher.h"
#include "lib/kcp/reedsolomon.h"

namespace tarvok::lib::kcp {
namespace {

TEST(ReedSolomon, AnyDataCountOfShardsRebuildsTheData) {
  // The pairs cover more data than parity, equal counts, the smallest group and more parity than
  // data.
  for (auto [d, p] : {std::pair<size_t, size_t>{10, 3}, {1, 1}, {4, 4}, {3, 7}}) {
    auto rs = ReedSolomon::New(d, p);
    ASSERT_TRUE(rs);
    // The seed depends only on the shard counts, so a failure repeats with the same bytes.
    std::mt19937 rng(static_cast<unsigned>(d * 100 + p));
    std::vector<std::vector<uint8_t>> shards(d + p, std::vector<uint8_t>(50));
    for (size_t i = 0; i < d; ++i) {
      for (auto& b : shards[i]) b = static_cast<uint8_t>(rng());
    }
    // The spans view the vectors' buffers, so Encode fills the parity vectors, and later damage to
    // shards is what ReconstructData sees.
    std::vector<std::span<uint8_t>> spans(shards.begin(), shards.end());
    rs->Encode(spans);
    auto original = shards;
    // Lose p shards, data ones first.
    std::vector<uint8_t> present(d + p, 1);
    for (size_t i = 0; i < p; ++i) {
      // 3 shares no factor with the totals 13, 2, 8 and 10, so the p indexes are distinct: 3+7
      // loses 0, 3, 6, 9, 2, 5 and 8.
      size_t lost = (i * 3) % (d + p);
      present[lost] = 0;
      // Overwrites the lost bytes, so that a reconstruction that does nothing cannot pass on
      // leftovers.
      std::fill(shards[lost].begin(), shards[lost].end(), 0xaa);
    }
    ASSERT_TRUE(rs->ReconstructData(spans, present));
    for (size_t i = 0; i < d; ++i) EXPECT_EQ(shards[i], original[i]) << d << "+" << p << " shard " << i;
    // One more loss is too many.
    present[(p * 3 + 1) % (d + p)] = 0;
    // The extra index may already be lost, as index 0 is for 1+1 and index 2 for 3+7. Counting
    // again limits the check to groups that really fall below d.
    size_t have = 0;
    for (auto x : present) have += x;
    if (have < d) {
      EXPECT_FALSE(rs->ReconstructData(spans, present));
    }
  }
  EXPECT_FALSE(ReedSolomon::New(0, 3));
  // 200 and 57 make 257 shards, one more than a byte can number.
  EXPECT_FALSE(ReedSolomon::New(200, 57));
}

TEST(ReedSolomon, OneDataShardMakesCopies) {
  // Row r of a Vandermonde matrix with one column is r^0 = 1.
  auto rs = ReedSolomon::New(1, 2);
  std::vector<uint8_t> a = {1, 2, 3}, b(3), c(3);
  std::vector<std::span<uint8_t>> spans = {a, b, c};
  rs->Encode(spans);
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a);
}

// Builds a packet as Encode expects it: zeroed room for the lower layer and the 8 FEC bytes, then
// len payload bytes set to fill.
std::vector<uint8_t> Packet(size_t offset, size_t len, uint8_t fill) {
  std::vector<uint8_t> p(offset + kFecHeaderSizePlus2 + len, fill);
  std::fill(p.begin(), p.begin() + static_cast<ptrdiff_t>(offset + kFecHeaderSizePlus2), 0);
  return p;
}

TEST(Fec, LostDataShardsComeBackFromParity) {
  auto enc = FecEncoder::New(4, 2, 0);
  auto dec = FecDecoder::New(4, 2);
  ASSERT_TRUE(enc && dec);
  std::vector<std::vector<uint8_t>> wire;
  for (int i = 0; i < 4; ++i) {
    // Payloads of 10, 17, 24 and 31 bytes make the encoder pad three of the four shards.
    auto p = Packet(0, 10 + i * 7, static_cast<uint8_t>(i + 1));
    auto parity = enc->Encode(p);
    // Stored after Encode, which writes the header into p. Parity follows the data, so an index in
    // wire equals the sequence number.
    wire.push_back(p);
    for (auto& q : parity) wire.push_back(q);
  }
  ASSERT_EQ(wire.size(), 6u);
  EXPECT_EQ(DecodeFecHeader(wire[0])->flag, kFecTypeData);
  EXPECT_EQ(DecodeFecHeader(wire[5])->seqid, 5u);
  EXPECT_EQ(DecodeFecHeader(wire[5])->flag, kFecTypeParity);
  // Shards 1 and 3 lost; they come back when the group has four shards.
  std::vector<std::vector<uint8_t>> got;
  // The first three calls leave the group one shard short; shard 5 is the fourth and rebuilds both
  // losses in that one call.
  for (int i : {0, 2, 4, 5}) {
    for (auto& r : dec->Decode(wire[i])) got.push_back(r);
  }
  ASSERT_EQ(got.size(), 2u);
  // Shard 1 carried 10 + 7 bytes of value 2, and shard 3 carried 10 + 21 bytes of value 4. Equal
  // vectors show that header, size and padding are gone.
  EXPECT_EQ(got[0], std::vector<uint8_t>(17, 2));
  EXPECT_EQ(got[1], std::vector<uint8_t>(31, 4));
  // The group is finished: a late shard brings nothing twice.
  EXPECT_TRUE(dec->Decode(wire[1]).empty());
}

TEST(Fec, RefusesShardsWhoseFlagDisagreesWithTheirPlace) {
  auto dec = FecDecoder::New(2, 1);
  // seqid 2 is the parity place of a 2+1 group.
  std::vector<uint8_t> bogus = {2, 0, 0, 0, 0xf1, 0, 4, 0, 'x', 'y'};
  EXPECT_TRUE(dec->Decode(bogus).empty());
  // Index 0 would suit a data shard, but 0x33 is neither flag.
  std::vector<uint8_t> unknown = {0, 0, 0, 0, 0x33, 0, 4, 0, 'x', 'y'};
  EXPECT_TRUE(dec->Decode(unknown).empty());
}

// Sends one packet through a pair of links for each cipher, with and without FEC, and expects the
// same KCP bytes back and a changed copy to be refused.
TEST(DatagramLink, EveryCipherRoundTripsAndRefusesTampering) {
  struct Case {
    const char* name;
    CryptKind kind;
    size_t key;
  } cases[] = {
      {"none", CryptKind::kNone, 0},         {"aes", CryptKind::kAes, 32},
      {"aes-128", CryptKind::kAes, 16},      {"blowfish", CryptKind::kBlowfish, 32},
      {"cast5", CryptKind::kCast5, 16},      {"3des", CryptKind::kTripleDes, 24},
      {"tea", CryptKind::kTea, 16},          {"xtea", CryptKind::kXtea, 16},
      {"salsa20", CryptKind::kSalsa20, 32},  {"xor", CryptKind::kXor, 1500},
      {"twofish", CryptKind::kTwofish, 32},
  };
  for (const auto& c : cases) {
    for (bool fec : {false, true}) {
      std::vector<uint8_t> key(c.key, 0x5a);
      auto cipher = DatagramCipher::New(c.kind, key);
      ASSERT_TRUE(cipher) << c.name;
      std::shared_ptr<DatagramCipher> shared(std::move(*cipher));
      // With three data shards per group, one Seal completes no group, so exactly one datagram
      // comes out in both modes.
      auto tx = DatagramLink::New(shared, fec ? 3 : 0, fec ? 1 : 0);
      auto rx = DatagramLink::New(shared, fec ? 3 : 0, fec ? 1 : 0);
      ASSERT_TRUE(tx && rx);
      EXPECT_EQ(tx->Reserved(), 20u + (fec ? 8 : 0));
      std::vector<uint8_t> packet(tx->Reserved(), 0);
      for (int i = 0; i < 37; ++i) packet.push_back(static_cast<uint8_t>(i));
      std::vector<std::vector<uint8_t>> out;
      tx->Seal(packet, out);
      ASSERT_EQ(out.size(), 1u);
      if (c.kind != CryptKind::kNone) {
        // KCP bytes start at 28 with FEC and at 20 without, so comparing from 28 stays within the
        // payload in both cases.
        EXPECT_NE(std::vector<uint8_t>(out[0].begin() + 28, out[0].end()),
                  std::vector<uint8_t>(packet.begin() + 28, packet.end()))
            << c.name;
      }
      // A copy is damaged because Open deciphers in place and out[0] is still needed intact.
      // Flipping the last byte flips the same plaintext bit in these ciphers, so the checksum
      // fails.
      auto tampered = out[0];
      tampered.back() ^= 1;
      EXPECT_TRUE(rx->Open(tampered).empty()) << c.name << " fec " << fec;
      auto got = rx->Open(out[0]);
      ASSERT_EQ(got.size(), 1u) << c.name << " fec " << fec;
      EXPECT_TRUE(got[0].regular);
      EXPECT_EQ(got[0].bytes, std::vector<uint8_t>(packet.begin() + static_cast<ptrdiff_t>(tx->Reserved()), packet.end()))
          << c.name;
    }
  }
}

TEST(DatagramLink, WithoutCipherTheDatagramIsTheFecLayerAlone) {
  auto link = DatagramLink::New(nullptr, 0, 0);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Reserved(), 0u);
  std::vector<std::vector<uint8_t>> out;
  // With nothing reserved and no layer active, the packet must pass through unchanged.
  link->Seal({1, 2, 3}, out);
  EXPECT_EQ(out[0], (std::vector<uint8_t>{1, 2, 3}));
}

TEST(DatagramCipher, CfbMatchesTheStandardModeFromTheFixedVector) {
  // The datagram cipher is CFB with full-block feedback: OpenSSL's CFB128
  // over the same key and starting vector must give the same bytes.
  std::vector<uint8_t> key(32, 3);
  auto ours = DatagramCipher::New(CryptKind::kAes, key);
  std::vector<uint8_t> iv = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};
  auto ref = lib::crypto::StreamCipher::New(lib::crypto::StreamAlgorithm::kAesCfb, key, iv);
  ASSERT_TRUE(ours && ref);
  // 45 bytes are two full AES blocks and a 13-byte tail, so both branches of the CFB loop are
  // compared.
  std::vector<uint8_t> a(45), b(45);
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<uint8_t>(i);
  (*ours)->Encrypt(a);
  ASSERT_TRUE(ref->Process(b, b));
  EXPECT_EQ(a, b);
  // The published check value of CRC-32 for these nine digits.
  EXPECT_EQ(Crc32(std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xcbf43926u);
}

}  // namespace
}  // namespace tarvok::lib::kcp
