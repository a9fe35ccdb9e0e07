// Known answers from RFC 8448 for our client. Its hello is swapped for the
// trace's (with the trace's private keys), so the server's recorded answers
// fit it: the client must then derive the trace's secrets, check the
// trace's server flight and send the trace's records.
#include <gtest/gtest.h>

#include "lib/crypto/kex.h"
#include "lib/crypto/sign.h"
#include "lib/tls/client.h"
#include "lib/tls/key_schedule.h"
#include "lib/tls/pair_testing.h"
#include "lib/tls/record_cipher.h"
#include "lib/tls/rfc8448_testing.h"
#include "lib/tls/signature.h"

namespace tarvok::lib::tls {
namespace {

using namespace rfc8448;  // NOLINT: the trace's names
using testing::kNow;

constexpr uint16_t kRecord10 = 0x0301;
constexpr uint16_t kRecord12 = 0x0303;

std::shared_ptr<Config> TraceConfig() {
  auto cfg = std::make_shared<Config>();
  cfg->server_name = "server";
  // The trace's certificate is self-signed; the signature over the
  // handshake is still checked.
  cfg->insecure_skip_verify = true;
  cfg->client_session_cache = NewLRUClientSessionCache();
  return cfg;
}

// Opens one record under secret and returns its content.
Bytes OpenRecord(Record r, ByteView secret, ContentType want) {
  auto cipher = RecordCipher13::New(*LookupSuite(0x1301), secret).value();
  ProtocolError err;
  auto type = cipher->Open(&r, &err);
  EXPECT_TRUE(type) << err.message;
  if (type) {
    EXPECT_EQ(*type, want);
  }
  return r.fragment;
}

// The ticket the resumed hello offers.
Bytes TraceTicket() {
  auto hello = ParseClientHello(ByteView(kResumedClientHello).subspan(4)).value();
  return ParseOfferedPSKs(FindExtension(hello.extensions, kExtPreSharedKey)->data)
      .value()
      .identities.front()
      .identity;
}

Bytes ServerShare(ByteView server_hello) {
  auto sh = ParseServerHello(server_hello.subspan(4)).value();
  return ParseServerKeyShare(FindExtension(sh.extensions, kExtKeyShare)->data).value().key_exchange;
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
  Inject(client->Hello(), kClientHello,
         {KeyShareKey{kGroupX25519, crypto::SecretBytes(kClientPrivate), nullptr}});
  ASSERT_TRUE(client->Start(kNow));
  // The trace's first record: the hello in a record marked TLS 1.0.
  EXPECT_EQ(client->TakeOutput(), HandshakeRecord(kRecord10, kClientHello));

  ASSERT_TRUE(client->Feed(HandshakeRecord(kRecord12, kServerHello), kNow));

  // A flight of our own under the trace's server handshake secret: the
  // handshake secrets do not depend on the certificate.
  auto cert = testing::MakeCert(crypto::KeyType::kEcdsaP256, 1);
  CertificateMsg cm;
  cm.entries.push_back({cert.chain[0], {}});
  Bytes certificate = Marshal(cm, true);
  Bytes content = SignedContent13(
      false, Digest({kClientHello, kServerHello, kEncryptedExtensions, certificate}));
  auto sig = cert.key->Sign(crypto::SignatureScheme::kEcdsaSecp256r1Sha256, content);
  ASSERT_TRUE(sig);
  Bytes verify = Marshal(CertificateVerifyMsg{0x0403, Bytes(sig->begin(), sig->end())});
  Bytes server_finished = MarshalFinished(
      FinishedMAC(crypto::HashAlgorithm::kSha256, kServerHandshakeSecret,
                  Digest({kClientHello, kServerHello, kEncryptedExtensions, certificate, verify})));
  auto seal = RecordCipher13::New(*suite, kServerHandshakeSecret).value();
  Bytes flight;
  ASSERT_TRUE(seal->Seal(&flight, ContentType::kHandshake,
                         Cat({kEncryptedExtensions, certificate, verify, server_finished})));
  ASSERT_TRUE(client->Feed(flight, kNow)) << client->Failed().Message();
  EXPECT_TRUE(client->HandshakeComplete());

  // The client's Finished opens under the trace's client handshake secret.
  auto records = Records(client->TakeOutput());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(OpenRecord(records[0], kClientHandshakeSecret, ContentType::kHandshake),
            MarshalFinished(FinishedMAC(crypto::HashAlgorithm::kSha256, kClientHandshakeSecret,
                                        Digest({kClientHello, kServerHello, kEncryptedExtensions,
                                                certificate, verify, server_finished}))));
  EXPECT_EQ(client->State().cipher_suite, 0x1301);
  EXPECT_EQ(client->State().group, kGroupX25519);
}

// Section 3 with the trace's own server flight; the client keeps the ticket.
void RunSimpleTrace(const std::shared_ptr<Config>& cfg, std::unique_ptr<ClientEngine>* out) {
  auto client = ClientEngine::New(cfg, {}).value();
  ASSERT_TRUE(client->BuildHandshakeState(kNow));
  Inject(client->Hello(), kClientHello,
         {KeyShareKey{kGroupX25519, crypto::SecretBytes(kClientPrivate), nullptr}});
  ASSERT_TRUE(client->Start(kNow));
  ASSERT_EQ(client->TakeOutput(), HandshakeRecord(kRecord10, kClientHello));
  ASSERT_TRUE(client->Feed(HandshakeRecord(kRecord12, kServerHello), kNow))
      << client->Failed().Message();
  // The RSA-PSS signature and the server Finished are checked here.
  ASSERT_TRUE(client->Feed(kServerFlight, kNow)) << client->Failed().Message();
  ASSERT_TRUE(client->HandshakeComplete());
  EXPECT_EQ(client->TakeOutput(), kClientFinished);
  ASSERT_TRUE(client->Feed(kNewSessionTicket, kNow)) << client->Failed().Message();
  *out = std::move(client);
}

TEST(RFC8448, ClientRunsTheSimpleHandshakeTrace) {
  auto cfg = TraceConfig();
  std::unique_ptr<ClientEngine> client;
  ASSERT_NO_FATAL_FAILURE(RunSimpleTrace(cfg, &client));
  ASSERT_EQ(client->State().peer_certificates.size(), 1u);
  EXPECT_EQ(client->State().peer_certificates[0],
            Bytes(ServerCertificateDer().begin(), ServerCertificateDer().end()));
  // The application traffic secret is the trace's: the first data record
  // comes out byte for byte.
  ASSERT_TRUE(client->WriteApp(AppData()));
  EXPECT_EQ(client->TakeOutput(), kClientAppData);

  // The ticket's PSK comes from the resumption master secret of this
  // transcript and the ticket's nonce.
  auto session = cfg->client_session_cache->Get("server");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->suite, 0x1301);
  EXPECT_EQ(Bytes(session->psk.span().begin(), session->psk.span().end()), kTicketPSK);
  EXPECT_EQ(session->ticket, TraceTicket());
  EXPECT_EQ(session->lifetime_s, 30u);
  EXPECT_EQ(session->age_add, 0xfad6aac5u);
  EXPECT_EQ(session->max_early_data, 1024u);
  EXPECT_EQ(session->received, kNow);
}

TEST(RFC8448, ClientResumesWithTheTraceTicket) {
  auto cfg = TraceConfig();
  std::unique_ptr<ClientEngine> first;
  ASSERT_NO_FATAL_FAILURE(RunSimpleTrace(cfg, &first));
  auto session = cfg->client_session_cache->Get("server");
  ASSERT_TRUE(session);
  crypto::SecretBytes psk = session->psk;
  cfg->client_session_cache->Put("server", std::move(*session));

  // The trace's hello is sent 6 ms after the ticket came: the obfuscated
  // age and the binder are ours to fill in, so they start zeroed.
  const TimePoint at = kNow + std::chrono::milliseconds(6);
  auto client = ClientEngine::New(cfg, {}).value();
  ASSERT_TRUE(client->BuildHandshakeState(at));
  Bytes blank = kResumedClientHello;
  size_t age_at = blank.size() - BindersSize({Bytes(32)}) - 4;
  std::fill(blank.begin() + static_cast<ptrdiff_t>(age_at), blank.end() - 35, 0);
  std::fill(blank.end() - 32, blank.end(), 0);
  ASSERT_NE(blank, kResumedClientHello);
  Inject(client->Hello(), blank,
         {KeyShareKey{kGroupX25519, crypto::SecretBytes(kResumedClientPrivate), nullptr}});
  ASSERT_TRUE(client->Start(at));
  EXPECT_EQ(client->TakeOutput(), HandshakeRecord(kRecord10, kResumedClientHello));

  // The early traffic secret of that hello opens the trace's early data.
  KeySchedule schedule(crypto::HashAlgorithm::kSha256, psk);
  SecretBytes early = schedule.ClientEarlyTrafficSecret(Digest({kResumedClientHello}));
  auto early_cipher = RecordCipher13::New(*LookupSuite(0x1301), early).value();
  Record early_record = Records(kEarlyAppData).at(0);
  ProtocolError err;
  auto early_type = early_cipher->Open(&early_record, &err);
  ASSERT_TRUE(early_type) << err.message;
  EXPECT_EQ(*early_type, ContentType::kApplicationData);
  EXPECT_EQ(early_record.fragment, Bytes({'A', 'B', 'C', 'D', 'E', 'F'}));

  // The server takes the PSK; our client follows into its handshake keys.
  ASSERT_TRUE(client->Feed(HandshakeRecord(kRecord12, kResumedServerHello), at))
      << client->Failed().Message();
  EXPECT_EQ(client->State().cipher_suite, 0x1301);

  // The rest of the trace with the same key schedule: the server's
  // Finished, then EndOfEarlyData under the early keys (after the early
  // data record) and the client's Finished under its handshake keys.
  schedule.SetSharedSecret(
      crypto::X25519(kResumedClientPrivate, ServerShare(kResumedServerHello)).value());
  Bytes th = Digest({kResumedClientHello, kResumedServerHello});
  SecretBytes server_hs = schedule.ServerHandshakeTrafficSecret(th);
  SecretBytes client_hs = schedule.ClientHandshakeTrafficSecret(th);
  EXPECT_EQ(kResumedServerFinished,
            MarshalFinished(FinishedMAC(
                crypto::HashAlgorithm::kSha256, server_hs,
                Digest({kResumedClientHello, kResumedServerHello, kResumedEncryptedExtensions}))));
  const Bytes end_of_early_data = Hex("05 00 00 00");
  Bytes records;
  ASSERT_TRUE(early_cipher->Seal(&records, ContentType::kHandshake, end_of_early_data));
  auto finish = RecordCipher13::New(*LookupSuite(0x1301), client_hs).value();
  ASSERT_TRUE(finish->Seal(
      &records, ContentType::kHandshake,
      MarshalFinished(
          FinishedMAC(crypto::HashAlgorithm::kSha256, client_hs,
                      Digest({kResumedClientHello, kResumedServerHello, kResumedEncryptedExtensions,
                              kResumedServerFinished, end_of_early_data})))));
  EXPECT_EQ(records, kResumedClientFinished);

  // Over TCP our client sends no early data, so it refuses the server's
  // acceptance of it; that the refusal comes from EncryptedExtensions
  // shows the flight opened under the handshake keys it derived.
  Bytes flight;
  auto seal = RecordCipher13::New(*LookupSuite(0x1301), server_hs).value();
  ASSERT_TRUE(seal->Seal(&flight, ContentType::kHandshake,
                         Cat({kResumedEncryptedExtensions, kResumedServerFinished})));
  EXPECT_FALSE(client->Feed(flight, at));
  EXPECT_EQ(client->SentAlert(), Alert::kIllegalParameter);
  EXPECT_NE(client->Failed().Message().find("early data"), std::string::npos)
      << client->Failed().Message();
}

TEST(RFC8448, ClientAnswersTheTraceRetryRequest) {
  auto client = ClientEngine::New(TraceConfig(), {}).value();
  ASSERT_TRUE(client->BuildHandshakeState(kNow));
  Inject(client->Hello(), kRetryClientHello1,
         {KeyShareKey{kGroupX25519, crypto::SecretBytes(kRetryClientPrivateX25519), nullptr}});
  ASSERT_TRUE(client->Start(kNow));
  EXPECT_EQ(client->TakeOutput(), HandshakeRecord(kRecord10, kRetryClientHello1));

  // Our own second hello answers the retry: the cookie back and one P-256
  // share. The trace's client orders and pads its hello its own way, so
  // the trace's second hello (with its P-256 key) goes out instead.
  bool retried = false;
  testing::EngineAccess::OnRetryHello(*client, [&](BuiltHello* hello) {
    retried = true;
    const Extension* cookie = FindExtension(hello->msg.extensions, kExtCookie);
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(cookie->data, Cat({Hex("00 72"), kRetryCookie}));
    auto shares =
        ParseClientKeyShares(FindExtension(hello->msg.extensions, kExtKeyShare)->data).value();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].group, kGroupSecp256r1);
    EXPECT_EQ(shares[0].key_exchange.size(), 65u);
    ASSERT_EQ(hello->keys.size(), 1u);
    EXPECT_EQ(hello->keys[0].group, kGroupSecp256r1);
    EXPECT_EQ(hello->msg.random, ParseClientHello(ByteView(kRetryClientHello1).subspan(4))->random);
    Inject(hello, kRetryClientHello2,
           {KeyShareKey{kGroupSecp256r1, crypto::SecretBytes(kRetryClientPrivateP256), nullptr}});
  });
  ASSERT_TRUE(client->Feed(HandshakeRecord(kRecord12, kRetryRequest), kNow))
      << client->Failed().Message();
  EXPECT_TRUE(retried);
  EXPECT_EQ(client->TakeOutput(), HandshakeRecord(kRecord12, kRetryClientHello2));

  // The transcript starts with the message_hash of the first hello and the
  // retry: the trace's secrets follow only from that.
  ASSERT_TRUE(client->Feed(HandshakeRecord(kRecord12, kRetryServerHello), kNow))
      << client->Failed().Message();
  ASSERT_TRUE(client->Feed(kRetryServerFlight, kNow)) << client->Failed().Message();
  EXPECT_TRUE(client->HandshakeComplete());
  EXPECT_EQ(client->TakeOutput(), kRetryClientFinished);
  EXPECT_EQ(client->State().group, kGroupSecp256r1);
}

}  // namespace
}  // namespace tarvok::lib::tls
