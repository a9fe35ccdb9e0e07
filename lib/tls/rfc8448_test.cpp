// Known answers from RFC 8448's simple 1-RTT handshake: our client, sent
// with the trace's ClientHello and X25519 key and answered with the trace's
// ServerHello, must derive the trace's handshake secrets. The server's
// encrypted flight is sealed here under the trace's server handshake
// secret (with a certificate of our own, as the trace's RSA key does not
// matter to these values), and the client's Finished must open under the
// trace's client handshake secret and carry the MAC that secret gives.
#include <gtest/gtest.h>

#include "lib/crypto/sign.h"
#include "lib/tls/client.h"
#include "lib/tls/key_schedule.h"
#include "lib/tls/pair_testing.h"
#include "lib/tls/record_cipher.h"
#include "lib/tls/signature.h"

namespace tarvok::lib::tls {
namespace {

using testing::kNow;

Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

const Bytes kClientHello = Hex(
    "01 00 00 c0 03 03 cb 34 ec b1 e7 81 63 ba 1c 38 c6 da cb 19 6a 6d ff a2 1a 8d 99 12 ec 18"
    "a2 ef 62 83 02 4d ec e7 00 00 06 13 01 13 03 13 02 01 00 00 91 00 00 00 0b 00 09 00 00 06"
    "73 65 72 76 65 72 ff 01 00 01 00 00 0a 00 14 00 12 00 1d 00 17 00 18 00 19 01 00 01 01 01"
    "02 01 03 01 04 00 23 00 00 00 33 00 26 00 24 00 1d 00 20 99 38 1d e5 60 e4 bd 43 d2 3d 8e"
    "43 5a 7d ba fe b3 c0 6e 51 c1 3c ae 4d 54 13 69 1e 52 9a af 2c 00 2b 00 03 02 03 04 00 0d"
    "00 20 00 1e 04 03 05 03 06 03 02 03 08 04 08 05 08 06 04 01 05 01 06 01 02 01 04 02 05 02"
    "06 02 02 02 00 2d 00 02 01 01 00 1c 00 02 40 01");
const Bytes kClientPrivate =
    Hex("49 af 42 ba 7f 79 94 85 2d 71 3e f2 78 4b cb ca a7 91 1d e2 6a dc 56 42 cb 63 45 40 e7 ea 50 05");
const Bytes kServerHello = Hex(
    "02 00 00 56 03 03 a6 af 06 a4 12 18 60 dc 5e 6e 60 24 9c d3 4c 95 93 0c 8a c5 cb 14 34 da"
    "c1 55 77 2e d3 e2 69 28 00 13 01 00 00 2e 00 33 00 24 00 1d 00 20 c9 82 88 76 11 20 95 fe"
    "66 76 2b db f7 c6 72 e1 56 d6 cc 25 3b 83 3d f1 dd 69 b1 b0 4e 75 1f 0f 00 2b 00 02 03 04");
const Bytes kServerHandshakeSecret =
    Hex("b6 7b 7d 69 0c c1 6c 4e 75 e5 42 13 cb 2d 37 b4 e9 c9 12 bc de d9 10 5d 42 be fd 59 d3 91 ad 38");
const Bytes kClientHandshakeSecret =
    Hex("b3 ed db 12 6e 06 7f 35 a7 80 b3 ab f4 5e 2d 8f 3b 1a 95 07 38 f5 2e 96 00 74 6a 0e 27 a5 5a 21");
// The trace's EncryptedExtensions: supported_groups, record_size_limit and
// the empty server_name acknowledgement.
const Bytes kEncryptedExtensions = Hex(
    "08 00 00 24 00 22 00 0a 00 14 00 12 00 1d 00 17 00 18 00 19 01 00 01 01 01 02 01 03 01 04"
    "00 1c 00 02 40 01 00 00 00 00");

Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Digest(std::initializer_list<ByteView> msgs) {
  Transcript t(crypto::HashAlgorithm::kSha256);
  for (ByteView m : msgs) t.Add(m);
  return t.Sum();
}

TEST(RFC8448, TraceKeysOfTheSimpleHandshake) {
  const SuiteInfo* suite = LookupSuite(0x1301);
  ASSERT_NE(suite, nullptr);
  // The derived record keys are the trace's too.
  auto server_keys = DeriveTrafficKeys(*suite, kServerHandshakeSecret);
  EXPECT_EQ(Bytes(server_keys.key.span().begin(), server_keys.key.span().end()),
            Hex("3f ce 51 60 09 c2 17 27 d0 f2 e4 e8 6e e4 03 bc"));
  EXPECT_EQ(Bytes(server_keys.iv.span().begin(), server_keys.iv.span().end()),
            Hex("5d 31 3e b2 67 12 76 ee 13 00 0b 30"));
  auto client_keys = DeriveTrafficKeys(*suite, kClientHandshakeSecret);
  EXPECT_EQ(Bytes(client_keys.key.span().begin(), client_keys.key.span().end()),
            Hex("db fa a6 93 d1 76 2c 5b 66 6a f5 d9 50 25 8d 01"));
  EXPECT_EQ(Bytes(client_keys.iv.span().begin(), client_keys.iv.span().end()),
            Hex("5b d3 c7 1b 83 6e 0b 76 bb 73 26 5f"));

  auto cfg = std::make_shared<Config>();
  cfg->server_name = "server";
  cfg->insecure_skip_verify = true;
  auto client = ClientEngine::New(cfg, {}).value();
  ASSERT_TRUE(client->BuildHandshakeState(kNow));
  BuiltHello* hello = client->Hello();
  hello->raw = kClientHello;
  hello->msg = ParseClientHello(ByteView(kClientHello).subspan(4)).value();
  hello->keys = {KeyShareKey{kGroupX25519, crypto::SecretBytes(kClientPrivate)}};
  ASSERT_TRUE(client->Start(kNow));
  // The trace's first record: the hello in a record marked TLS 1.0.
  EXPECT_EQ(client->TakeOutput(), Cat({Hex("16 03 01 00 c4"), kClientHello}));

  ASSERT_TRUE(client->Feed(Cat({Hex("16 03 03 00 5a"), kServerHello}), kNow));

  auto cert = testing::MakeCert(crypto::KeyType::kEcdsaP256, 1);
  CertificateMsg cm;
  cm.entries.push_back({cert.chain[0], {}});
  Bytes certificate = Marshal(cm, true);
  Bytes content = SignedContent13(false, Digest({kClientHello, kServerHello, kEncryptedExtensions, certificate}));
  auto sig = cert.key->Sign(crypto::SignatureScheme::kEcdsaSecp256r1Sha256, content);
  ASSERT_TRUE(sig);
  Bytes verify = Marshal(CertificateVerifyMsg{0x0403, Bytes(sig->begin(), sig->end())});
  Bytes server_finished = MarshalFinished(FinishedMAC(
      crypto::HashAlgorithm::kSha256, kServerHandshakeSecret,
      Digest({kClientHello, kServerHello, kEncryptedExtensions, certificate, verify})));
  auto seal = RecordCipher13::New(*suite, kServerHandshakeSecret).value();
  Bytes flight;
  ASSERT_TRUE(seal->Seal(&flight, ContentType::kHandshake,
                         Cat({kEncryptedExtensions, certificate, verify, server_finished})));
  ASSERT_TRUE(client->Feed(flight, kNow)) << client->Failed().Message();
  EXPECT_TRUE(client->HandshakeComplete());

  // The client's Finished opens under the trace's client handshake secret.
  Bytes out = client->TakeOutput();
  RecordReader reader;
  reader.Feed(out);
  ProtocolError err;
  auto record = reader.Next(kMaxCiphertext13, &err);
  ASSERT_TRUE(record) << err.message;
  auto open = RecordCipher13::New(*suite, kClientHandshakeSecret).value();
  auto type = open->Open(&*record, &err);
  ASSERT_TRUE(type) << err.message;
  EXPECT_EQ(*type, ContentType::kHandshake);
  EXPECT_EQ(record->fragment,
            MarshalFinished(FinishedMAC(crypto::HashAlgorithm::kSha256, kClientHandshakeSecret,
                                        Digest({kClientHello, kServerHello, kEncryptedExtensions,
                                                certificate, verify, server_finished}))));
  EXPECT_EQ(client->State().cipher_suite, 0x1301);
  EXPECT_EQ(client->State().group, kGroupX25519);
}

}  // namespace
}  // namespace tarvok::lib::tls
