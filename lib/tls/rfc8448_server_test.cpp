// Known answers from RFC 8448 for our server: given the trace's hellos, its
// random and its ephemeral key, it must answer with the trace's ServerHello
// (and HelloRetryRequest) and derive the trace's handshake secrets. Its
// EncryptedExtensions and its RSA-PSS signature differ from the trace's,
// so what follows them is checked against the secrets instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "lib/crypto/sign.h"
#include "lib/tls/client.h"
#include "lib/tls/key_schedule.h"
#include "lib/tls/pair_testing.h"
#include "lib/tls/record_cipher.h"
#include "lib/tls/rfc8448_testing.h"
#include "lib/tls/server.h"
#include "lib/tls/signature.h"

namespace tarvok::lib::tls {
namespace {

using namespace rfc8448;  // NOLINT: the trace's names
using testing::EngineAccess;
using testing::kNow;

constexpr uint16_t kRecord10 = 0x0301;
constexpr uint16_t kRecord12 = 0x0303;

// Hands out the recorded random bytes in order, then zeros.
RandFunc Recorded(Bytes pool) {
  auto left = std::make_shared<Bytes>(std::move(pool));
  return [left](std::span<uint8_t> out) {
    size_t n = std::min(out.size(), left->size());
    std::copy_n(left->begin(), n, out.begin());
    std::fill(out.begin() + static_cast<ptrdiff_t>(n), out.end(), 0);
    left->erase(left->begin(), left->begin() + static_cast<ptrdiff_t>(n));
  };
}

// The server of section 3: the RFC's RSA certificate and key.
std::shared_ptr<Config> TraceServerConfig(Bytes random) {
  auto cfg = std::make_shared<Config>();
  auto key = crypto::PrivateKey::FromPem(kServerKeyPem);
  EXPECT_TRUE(key) << key.error().Message();
  Bytes der(ServerCertificateDer().begin(), ServerCertificateDer().end());
  cfg->certificates.push_back(
      Certificate{{der}, std::make_shared<const crypto::PrivateKey>(std::move(*key)), {}, {}, {}});
  cfg->rand = Recorded(std::move(random));
  return cfg;
}

// Splits concatenated handshake messages.
std::vector<Bytes> Messages(ByteView data) {
  std::vector<Bytes> out;
  while (data.size() >= 4) {
    size_t n = 4 + (size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3]);
    if (n > data.size()) break;
    out.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    data = data.subspan(n);
  }
  return out;
}

TEST(RFC8448Server, AnswersTheSimpleHandshakeTrace) {
  auto server = ServerEngine::New(TraceServerConfig(kServerRandom)).value();
  EngineAccess::FixKeyShare(*server, kGroupX25519, kServerPrivate);
  ASSERT_TRUE(server->Feed(HandshakeRecord(kRecord10, kClientHello), kNow))
      << server->Failed().Message();

  auto records = Records(server->TakeOutput());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].type, ContentType::kHandshake);
  EXPECT_EQ(records[0].fragment, kServerHello);

  // Everything after the ServerHello opens under the trace's server
  // handshake secret.
  auto open = RecordCipher13::New(*LookupSuite(0x1301), kServerHandshakeSecret).value();
  Bytes flight;
  for (size_t i = 1; i < records.size(); ++i) {
    ProtocolError err;
    auto type = open->Open(&records[i], &err);
    ASSERT_TRUE(type) << err.message;
    ASSERT_EQ(*type, ContentType::kHandshake);
    flight.insert(flight.end(), records[i].fragment.begin(), records[i].fragment.end());
  }
  auto msgs = Messages(flight);
  ASSERT_EQ(msgs.size(), 4u);
  const Bytes& ee = msgs[0];
  EXPECT_EQ(msgs[1], kServerCertificate);
  auto cv = ParseCertificateVerify(ByteView(msgs[2]).subspan(4));
  ASSERT_TRUE(cv);
  EXPECT_EQ(cv->scheme, 0x0804);
  EXPECT_FALSE(VerifyHandshakeSignature(
      Bytes(ServerCertificateDer().begin(), ServerCertificateDer().end()), cv->scheme,
      SignedContent13(false, Digest({kClientHello, kServerHello, ee, kServerCertificate})),
      cv->signature));
  EXPECT_EQ(msgs[3], MarshalFinished(FinishedMAC(
                         crypto::HashAlgorithm::kSha256, kServerHandshakeSecret,
                         Digest({kClientHello, kServerHello, ee, kServerCertificate, msgs[2]}))));

  // A client Finished made with the trace's client handshake secret over
  // this transcript completes the handshake; a wrong one would not.
  Bytes fin = MarshalFinished(
      FinishedMAC(crypto::HashAlgorithm::kSha256, kClientHandshakeSecret,
                  Digest({kClientHello, kServerHello, ee, kServerCertificate, msgs[2], msgs[3]})));
  auto seal = RecordCipher13::New(*LookupSuite(0x1301), kClientHandshakeSecret).value();
  Bytes client_flight;
  ASSERT_TRUE(seal->Seal(&client_flight, ContentType::kHandshake, fin));
  ASSERT_TRUE(server->Feed(client_flight, kNow)) << server->Failed().Message();
  EXPECT_TRUE(server->HandshakeComplete());
  EXPECT_EQ(server->State().group, kGroupX25519);
}

// Section 5's server prefers P-256 and asks for it, with a cookie.
std::unique_ptr<ServerEngine> RetryServer() {
  auto cfg = TraceServerConfig(kRetryServerRandom);
  cfg->curve_preferences = {kGroupSecp256r1};
  auto server = ServerEngine::New(cfg).value();
  EngineAccess::FixKeyShare(*server, kGroupSecp256r1, kRetryServerPrivate);
  EngineAccess::SetRetryCookie(*server, kRetryCookie);
  return server;
}

TEST(RFC8448Server, RetryNeedsTheCookieBack) {
  auto server = RetryServer();
  ASSERT_TRUE(server->Feed(HandshakeRecord(kRecord10, kRetryClientHello1), kNow));
  server->TakeOutput();
  Bytes changed = kRetryClientHello2;
  auto at = std::search(changed.begin(), changed.end(), kRetryCookie.begin(), kRetryCookie.end());
  ASSERT_NE(at, changed.end());
  *at ^= 1;
  EXPECT_FALSE(server->Feed(HandshakeRecord(kRecord12, changed), kNow));
  EXPECT_EQ(server->SentAlert(), Alert::kIllegalParameter);
}

// Our client, replaying the trace's hellos, against our server replaying
// the trace's answers: both ends meet the trace's bytes up to the
// ServerHello, and the handshake that follows completes, so the server
// derived the secrets the client derives from those bytes (which the
// client's own trace test holds to the trace's).
TEST(RFC8448Server, RetryTraceMeetsOurClient) {
  auto cfg = std::make_shared<Config>();
  cfg->server_name = "server";
  cfg->insecure_skip_verify = true;
  auto client = ClientEngine::New(cfg, {}).value();
  ASSERT_TRUE(client->BuildHandshakeState(kNow));
  Inject(client->Hello(), kRetryClientHello1,
         {KeyShareKey{kGroupX25519, crypto::SecretBytes(kRetryClientPrivateX25519), nullptr}});
  EngineAccess::OnRetryHello(*client, [](BuiltHello* hello) {
    Inject(hello, kRetryClientHello2,
           {KeyShareKey{kGroupSecp256r1, crypto::SecretBytes(kRetryClientPrivateP256), nullptr}});
  });
  auto server = RetryServer();

  ASSERT_TRUE(client->Start(kNow));
  ASSERT_TRUE(server->Feed(client->TakeOutput(), kNow)) << server->Failed().Message();
  Bytes retry = server->TakeOutput();
  EXPECT_EQ(retry, HandshakeRecord(kRecord12, kRetryRequest));
  ASSERT_TRUE(client->Feed(retry, kNow)) << client->Failed().Message();
  ASSERT_TRUE(server->Feed(client->TakeOutput(), kNow)) << server->Failed().Message();
  Bytes answer = server->TakeOutput();
  auto records = Records(answer);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].fragment, kRetryServerHello);
  ASSERT_TRUE(client->Feed(answer, kNow)) << client->Failed().Message();
  ASSERT_TRUE(client->HandshakeComplete());
  ASSERT_TRUE(server->Feed(client->TakeOutput(), kNow)) << server->Failed().Message();
  EXPECT_TRUE(server->HandshakeComplete());
  EXPECT_EQ(server->State().group, kGroupSecp256r1);
  EXPECT_EQ(client->State().group, kGroupSecp256r1);
}

}  // namespace
}  // namespace tarvok::lib::tls
