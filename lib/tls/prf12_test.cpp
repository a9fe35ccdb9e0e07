/*
 * Checks the TLS 1.2 PRF against a known output, then sends records through a seal, frame and open
 * round trip for several cipher suites. Sealer and opener get the same derived client keys, while
 * a third cipher gets the server keys and must fail.
 */
#include "lib/tls/prf12.h"

#include <gtest/gtest.h>

#include "lib/tls/record_cipher12.h"

namespace tarvok::lib::tls {
namespace {

// Reads two digits per byte; an odd last digit is dropped.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The published TLS 1.2 PRF vector (SHA-256), checked against OpenSSL's
// TLS1-PRF.
TEST(PRF12, KnownAnswer) {
  // 100 bytes is no multiple of the 32-byte SHA-256 block, so this covers three whole blocks and a
  // fourth cut to 4 bytes.
  Bytes out(100);
  PRF12(crypto::HashAlgorithm::kSha256, Hex("9bbe436ba940f017b17652849a71db35"), "test label",
        Hex("a0ba9f936cda311827a6f796ffd5198c"), out);
  EXPECT_EQ(out, Hex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9"
                     "c9a46b4e14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789"
                     "baa48082d122ee42c5a72e5a5110fff70187347b66"));
}

TEST(RecordCipher12, SealsAndOpensEachBulkKind) {
  for (uint16_t id : {kTLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, kTLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                      kTLS_ECDHE_RSA_WITH_CHACHA20_POLY1305, kTLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,
                      kTLS_RSA_WITH_AES_256_CBC_SHA}) {
    SCOPED_TRACE(CipherSuiteName(id));
    const SuiteInfo* suite = LookupSuite(id);
    ASSERT_NE(suite, nullptr);
    Bytes master(48, 7), cr(32, 1), sr(32, 2);
    KeyBlock12 kb = DeriveKeyBlock12(*suite, master, cr, sr);
    auto sealer = RecordCipher12::New(*suite, kb.client).value();
    auto opener = RecordCipher12::New(*suite, kb.client).value();
    auto other = RecordCipher12::New(*suite, kb.server).value();
    for (size_t n : {size_t{0}, size_t{1}, size_t{16}, kMaxPlaintext}) {
      Bytes data(n, 0x61);
      Bytes wire;
      ASSERT_TRUE(sealer->Seal(&wire, ContentType::kApplicationData, data));
      RecordReader rr;
      rr.Feed(wire);
      ProtocolError err;
      auto rec = rr.Next(kMaxCiphertext12, &err);
      ASSERT_TRUE(rec);
      // Open puts the plaintext into the record it is given, so the copy for the wrong-key attempt
      // is taken first.
      Record copy = *rec;
      auto type = opener->Open(&*rec, &err);
      ASSERT_TRUE(type) << type.error().Message();
      EXPECT_EQ(*type, ContentType::kApplicationData);
      EXPECT_EQ(rec->fragment, data);
      // The other direction's keys, or a changed byte, fail the record.
      auto wrong = other->Open(&copy, &err);
      EXPECT_FALSE(wrong);
      EXPECT_EQ(err.alert, Alert::kBadRecordMac);
    }
    // A record replayed out of order fails too: the sequence number is in it.
    Bytes a, b;
    // The opener has read four records, numbered 0 to 3, and expects number 4. That is a, which it
    // never sees; b was sealed as number 5, so its check fails.
    ASSERT_TRUE(sealer->Seal(&a, ContentType::kApplicationData, Bytes{1}));
    ASSERT_TRUE(sealer->Seal(&b, ContentType::kApplicationData, Bytes{2}));
    RecordReader rr;
    rr.Feed(b);
    ProtocolError err;
    auto rec = rr.Next(kMaxCiphertext12, &err);
    EXPECT_FALSE(opener->Open(&*rec, &err));
  }
}

}  // namespace
}  // namespace tarvok::lib::tls
