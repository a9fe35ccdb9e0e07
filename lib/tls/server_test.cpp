// Our client against our server, both sans-I/O, bytes moved by hand.
#include "lib/tls/server.h"

#include <gtest/gtest.h>

#include "lib/crypto/kex.h"
#include "lib/tls/client.h"
#include "lib/tls/pair_testing.h"

namespace tarvok::lib::tls {
namespace {

using namespace testing;  // NOLINT: the pair helpers

// The key types matter to the tests: Ed25519 is a type some clients don't offer, and the server
// and client keys are both P-256, so one can stand in for the other in the test of a wrong
// signature.
struct Pki {
  Certificate server = MakeCert(crypto::KeyType::kEcdsaP256, 1);
  Certificate other = MakeCert(crypto::KeyType::kEcdsaP384, 2);
  Certificate ed25519 = MakeCert(crypto::KeyType::kEd25519, 4);
  Certificate client = MakeCert(crypto::KeyType::kEcdsaP256, 3);
};
// Made on first use, shared by the tests and never destroyed, so pointers to these certificates,
// like the one the hook test returns, stay valid while an engine holds them.
const Pki& P() {
  static const Pki* p = new Pki();
  return *p;
}

// Each call makes a new Config, so a test can change its copy without touching others. The
// protocol order is the reverse of the client's, which lets the tests see whose preference wins.
std::shared_ptr<Config> ServerCfg() {
  auto c = std::make_shared<Config>();
  c->certificates = {P().server};
  c->next_protos = {"h2", "http/1.1"};
  return c;
}

std::shared_ptr<Config> ClientCfg() {
  auto c = std::make_shared<Config>();
  c->server_name = "pair.test";
  // The client accepts just this certificate under this name. Tests that serve another certificate
  // must replace the verifier, or the client refuses it.
  c->root_verifier = std::make_shared<AcceptOnly>(P().server.chain[0], "pair.test");
  c->next_protos = {"http/1.1", "h2"};
  return c;
}

// Runs a new client and server against each other. A handshake that fails is left in client_st or
// server_st and not asserted, so tests of refusals use it too; callers look at these before they
// rely on the connection. The configs are shared with the engines, not copied, so a ticket cache
// in one carries over to the next call with it.
Pair Handshake(std::shared_ptr<Config> client_cfg, std::shared_ptr<Config> server_cfg,
               HelloID id = {"Chrome", "133", {}, {}}) {
  Pair p{ClientEngine::New(client_cfg, id).value(), ServerEngine::New(server_cfg).value(), {}, {}};
  p.client_st = p.client->Start(kNow);
  p.Pump();
  return p;
}

// Moves text one way and returns what the receiver has buffered. Everything queued at the sender
// goes along, such as a KeyUpdate from before, but output the receiver produces stays queued until
// a call in the other direction.
std::string Exchange(Engine& from, Engine& to, std::string text) {
  EXPECT_TRUE(from.WriteApp(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  EXPECT_TRUE(to.Feed(from.TakeOutput(), kNow));
  std::string out(to.AppBuffered(), '\0');
  to.ReadApp(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return out;
}

TEST(ServerEngine, HandshakesWithEveryClientShape) {
  std::vector<HelloID> ids = KnownHelloIDs();
  // An empty HelloID stands for the client's plain hello, which copies no browser.
  ids.push_back({});
  for (const auto& id : ids) {
    if (id.client == "360Browser") continue;  // TLS 1.2 only
    SCOPED_TRACE(id.client + " " + id.version);
    auto p = Handshake(ClientCfg(), ServerCfg(), id);
    ASSERT_TRUE(p.client_st) << p.client_st.error().Message();
    ASSERT_TRUE(p.server_st) << p.server_st.error().Message();
    ASSERT_TRUE(p.client->HandshakeComplete());
    ASSERT_TRUE(p.server->HandshakeComplete());
    // The server has the name only from the hello, so this checks that server_name was parsed and
    // stored.
    EXPECT_EQ(p.server->State().server_name, "pair.test");
    EXPECT_EQ(p.client->State().cipher_suite, p.server->State().cipher_suite);
    EXPECT_EQ(p.client->State().group, p.server->State().group);
    if (!id.Empty()) {
      EXPECT_EQ(p.client->State().negotiated_protocol, "h2") << "server's choice";
    }
    EXPECT_EQ(Exchange(*p.client, *p.server, "ping"), "ping");
    EXPECT_EQ(Exchange(*p.server, *p.client, "pong"), "pong");
  }
}

TEST(ServerEngine, PostQuantumAndRetries) {
  // An empty server_groups leaves the server on its default list, and group is what both a direct
  // share and a retry must end in.
  struct Case {
    const char* name;
    std::vector<uint16_t> server_groups;
    HelloID id;
    uint16_t group;
  };
  const Case cases[] = {
      {"hybrid share taken", {}, {"Chrome", "133", {}, {}}, kGroupX25519MLKEM768},
      {"X25519 when the hybrid is not offered", {}, {"Chrome", "120", {}, {}}, kGroupX25519},
      {"retry for P-256", {kGroupSecp256r1}, {"Chrome", "120", {}, {}}, kGroupSecp256r1},
      {"retry for P-384", {kGroupSecp384r1}, {"Safari", "16.0", {}, {}}, kGroupSecp384r1},
      {"Firefox's P-256 share without retry", {kGroupSecp256r1}, {"Firefox", "120", {}, {}},
       kGroupSecp256r1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ServerCfg();
    // With a single group here, a client that has no share for it but lists it can only get
    // through by a retry, while one that sends the share at once needs none.
    server->curve_preferences = c.server_groups;
    auto p = Handshake(ClientCfg(), server, c.id);
    ASSERT_TRUE(p.client_st) << p.client_st.error().Message();
    ASSERT_TRUE(p.server_st) << p.server_st.error().Message();
    EXPECT_EQ(p.client->State().group, c.group);
    EXPECT_EQ(Exchange(*p.client, *p.server, "x"), "x");
    for (const auto& k : p.client->KeyShareKeys()) {
      EXPECT_FALSE(k.share) << "a spent share is let go";
      EXPECT_TRUE(k.private_key.empty()) << "and its private key wiped";
    }
  }
  // No group in common at all.
  auto server = ServerCfg();
  // The server knows only the hybrid group and this client doesn't list it, so there is nothing to
  // ask for in a retry either and the server ends with handshake_failure.
  server->curve_preferences = {kGroupX25519MLKEM768};
  auto p = Handshake(ClientCfg(), server, {"Android", "11", {}, {}});
  EXPECT_FALSE(p.server_st);
  EXPECT_EQ(*p.server->SentAlert(), Alert::kHandshakeFailure);
  EXPECT_FALSE(p.client_st);
  EXPECT_TRUE(Is(p.client_st.error(), ErrRemoteAlert()));
}

TEST(ServerEngine, TicketsResumeUnlessSwitchedOff) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "tickets off" : "tickets on");
    auto server = ServerCfg();
    server->session_tickets_disabled = disabled;
    // Each handshake has a new ServerEngine, so what is needed to resume must come back in the
    // ticket itself, opened with this key from the shared config.
    server->ticket_key = crypto::SecretBytes(Bytes(32, 9));
    for (const char* shape : {"100_PSK", "114_PSK"}) {
      auto client = ClientCfg();
      // A new cache for each shape keeps a ticket from one shape from being used by the next,
      // which would make the first handshake resume.
      client->client_session_cache = NewLRUClientSessionCache();
      auto first = Handshake(client, server, {"Chrome", shape, {}, {}});
      ASSERT_TRUE(first.client_st) << first.client_st.error().Message();
      EXPECT_FALSE(first.client->State().did_resume);
      auto second = Handshake(client, server, {"Chrome", shape, {}, {}});
      ASSERT_TRUE(second.client_st) << second.client_st.error().Message();
      ASSERT_TRUE(second.server_st) << second.server_st.error().Message();
      // With tickets off SendTickets returns before it seals one, so the second handshake has
      // nothing to offer and must be a full one that still succeeds.
      EXPECT_EQ(second.client->State().did_resume, !disabled);
      EXPECT_EQ(second.server->State().did_resume, !disabled);
      // A resumed handshake carries no Certificate message, so the client must have kept the chain
      // from the first one.
      EXPECT_EQ(second.client->State().peer_certificates.size(), 1u);
      EXPECT_EQ(Exchange(*second.client, *second.server, "again"), "again");
    }
  }
  // The client's own switch: no ticket kept, none offered, and no
  // session_ticket extension in the hello.
  {
    auto server = ServerCfg();
    // Tickets are on at the server in this block, so the missing resumption can come only from the
    // client's setting.
    server->ticket_key = crypto::SecretBytes(Bytes(32, 9));
    auto client = ClientCfg();
    client->client_session_cache = NewLRUClientSessionCache();
    client->session_tickets_disabled = true;
    const HelloID chrome{"Chrome", "100_PSK", {}, {}};
    auto first = Handshake(client, server, chrome);
    ASSERT_TRUE(first.client_st) << first.client_st.error().Message();
    EXPECT_EQ(FindExtension(first.client->Hello()->msg.extensions, kExtSessionTicket), nullptr);
    EXPECT_FALSE(client->client_session_cache->Get(client->server_name));
    auto second = Handshake(client, server, chrome);
    ASSERT_TRUE(second.client_st) << second.client_st.error().Message();
    EXPECT_FALSE(second.client->State().did_resume);
    EXPECT_EQ(FindExtension(second.client->Hello()->msg.extensions, kExtPreSharedKey), nullptr);
  }
  // A ticket sealed under another key is ignored: a full handshake.
  auto client = ClientCfg();
  client->client_session_cache = NewLRUClientSessionCache();
  auto a = ServerCfg();
  a->ticket_key = crypto::SecretBytes(Bytes(32, 1));
  auto b = ServerCfg();
  b->ticket_key = crypto::SecretBytes(Bytes(32, 2));
  // This first handshake is there to fill the cache with a ticket sealed under the key of a; the
  // next one shows it to b, whose key can't open it.
  ASSERT_TRUE(Handshake(client, a).client_st);
  auto other = Handshake(client, b);
  ASSERT_TRUE(other.client_st) << other.client_st.error().Message();
  EXPECT_FALSE(other.client->State().did_resume);
}

TEST(ServerEngine, ClientAuthModes) {
  // One row is a mode, whether the client has a certificate, whether the verifier would accept it,
  // and the alert the server must end with, or none for success.
  struct Case {
    ClientAuth mode;
    bool send_cert;
    bool trusted;
    std::optional<Alert> alert;
  };
  // The rows with an untrusted certificate separate the modes: asking for one or requiring any
  // lets it through, since the verifier is not called there, while both verifying modes answer
  // bad_certificate. A missing certificate fails only in the two requiring modes.
  const Case cases[] = {
      {ClientAuth::kNoClientCert, true, true, std::nullopt},
      {ClientAuth::kRequestClientCert, false, true, std::nullopt},
      {ClientAuth::kRequestClientCert, true, false, std::nullopt},
      {ClientAuth::kRequireAnyClientCert, false, true, Alert::kCertificateRequired},
      {ClientAuth::kRequireAnyClientCert, true, false, std::nullopt},
      {ClientAuth::kVerifyClientCertIfGiven, false, true, std::nullopt},
      {ClientAuth::kVerifyClientCertIfGiven, true, false, Alert::kBadCertificate},
      {ClientAuth::kVerifyClientCertIfGiven, true, true, std::nullopt},
      {ClientAuth::kRequireAndVerifyClientCert, false, true, Alert::kCertificateRequired},
      {ClientAuth::kRequireAndVerifyClientCert, true, false, Alert::kBadCertificate},
      {ClientAuth::kRequireAndVerifyClientCert, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << " cert " << c.send_cert
                                      << " trusted " << c.trusted);
    auto client = ClientCfg();
    if (c.send_cert) client->certificates = {P().client};
    auto server = ServerCfg();
    server->client_auth = c.mode;
    // For an untrusted case the verifier is set to accept the single byte 1, which no real
    // certificate equals, so it refuses whatever the client sends.
    server->client_verifier =
        std::make_shared<AcceptOnly>(c.trusted ? P().client.chain[0] : Bytes{1}, "");
    auto p = Handshake(client, server);
    if (c.alert) {
      // Only the server's status is checked, because in TLS 1.3 the client sends its certificate
      // and Finished together and can be done before the server has judged them.
      ASSERT_FALSE(p.server_st);
      EXPECT_EQ(*p.server->SentAlert(), *c.alert) << AlertName(*p.server->SentAlert());
      continue;
    }
    ASSERT_TRUE(p.server_st) << p.server_st.error().Message();
    ASSERT_TRUE(p.client_st) << p.client_st.error().Message();
    // A client that has a certificate sends it only when asked, so under kNoClientCert the
    // server's list stays empty.
    bool expect_chain = c.send_cert && c.mode != ClientAuth::kNoClientCert;
    EXPECT_EQ(p.server->State().peer_certificates.size(), expect_chain ? 1u : 0u);
  }
}

TEST(ServerEngine, HookSeesTheRawHelloAndPicksTheCertificate) {
  auto server = ServerCfg();
  Bytes seen;
  std::string seen_name;
  server->get_certificate = [&](const ClientHelloInfo& info) -> Result<const Certificate*> {
    // The bytes and the name are copied out because the info object lives only as long as the
    // hook's call.
    seen.assign(info.raw.begin(), info.raw.end());
    seen_name = info.server_name;
    if (info.server_name == "refused.test") return Fail(Error::New("no such site"));
    // The engine keeps this pointer until it has signed, so it refers to the long-lived set and
    // not to a local.
    return &P().other;
  };
  auto client = ClientCfg();
  // The client now accepts only the hook's certificate, so a server that served its configured one
  // would fail the handshake.
  client->root_verifier = std::make_shared<AcceptOnly>(P().other.chain[0], "pair.test");
  auto p = Handshake(client, server);
  ASSERT_TRUE(p.client_st) << p.client_st.error().Message();
  EXPECT_EQ(seen, p.client->Hello()->raw);
  EXPECT_EQ(seen_name, "pair.test");
  EXPECT_EQ(p.client->State().peer_certificates.front(), P().other.chain[0]);

  client->server_name = "refused.test";
  auto refused = Handshake(client, server);
  ASSERT_FALSE(refused.server_st);
  // The hook's own error text comes back unchanged as the server's status, while the client gets
  // just the handshake_failure alert.
  EXPECT_EQ(refused.server_st.error().Message(), "no such site");
  EXPECT_EQ(*refused.server->SentAlert(), Alert::kHandshakeFailure);
}

TEST(ServerEngine, SignsWithWhatTheClientOffers) {
  // The plain hello offers Ed25519; Chrome's does not.
  auto server = ServerCfg();
  // An Ed25519 key can sign with a single scheme, so the outcome depends only on whether the hello
  // lists it: the plain one gets through, and Chrome's leaves the server with no usable scheme
  // before it sends a ServerHello.
  server->certificates = {P().ed25519};
  auto client = ClientCfg();
  client->root_verifier = std::make_shared<AcceptOnly>(P().ed25519.chain[0], "pair.test");
  auto plain = Handshake(client, server, {});
  ASSERT_TRUE(plain.client_st) << plain.client_st.error().Message();
  auto chrome = Handshake(client, server);
  ASSERT_FALSE(chrome.server_st);
  EXPECT_EQ(chrome.server_st.error().Message(), "tls: no signature scheme in common");
}

TEST(ServerEngine, ClientRefusesAWrongCertificateOrSignature) {
  auto client = ClientCfg();
  // The verifier from ClientCfg still expects pair.test, so the certificate itself matches and
  // only the name is wrong.
  client->server_name = "other.test";
  auto p = Handshake(client, ServerCfg());
  ASSERT_FALSE(p.client_st);
  EXPECT_EQ(p.client_st.error().Message(), "tls: failed to verify certificate: x509: hostname mismatch");
  EXPECT_EQ(*p.client->SentAlert(), Alert::kBadCertificate);
  EXPECT_FALSE(p.server_st) << "the server hears the alert";

  // A certificate whose key is not the one that signs.
  auto server = ServerCfg();
  Certificate mismatched = P().server;
  // Both keys are P-256, so the server finds a scheme and signs without complaint; the fault shows
  // only when the client checks the signature against the key in the certificate, hence
  // decrypt_error.
  mismatched.key = P().client.key;
  server->certificates = {mismatched};
  auto forged = Handshake(ClientCfg(), server);
  ASSERT_FALSE(forged.client_st);
  EXPECT_EQ(*forged.client->SentAlert(), Alert::kDecryptError);
}

TEST(ServerEngine, ALPNWithoutOverlapIsRefused) {
  auto client = ClientCfg();
  // The server has h2 and http/1.1, so no protocol matches. Both sides did name some, which is
  // what makes this an error and not a connection without ALPN.
  client->next_protos = {"spdy/3"};
  auto p = Handshake(client, ServerCfg(), {});
  ASSERT_FALSE(p.server_st);
  EXPECT_EQ(*p.server->SentAlert(), Alert::kNoApplicationProtocol);
}

TEST(ServerEngine, KeyUpdatesAndCloseNotify) {
  auto p = Handshake(ClientCfg(), ServerCfg());
  ASSERT_TRUE(p.client_st && p.server_st);
  // Tickets the server sent are read by the client first.
  ASSERT_TRUE(p.client->Feed(p.server->TakeOutput(), kNow));
  // Each round derives new keys from the last ones, so repeating it shows that both sides stay in
  // step beyond the first update.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.client->KeyUpdate(/*request_peer=*/true));
    EXPECT_EQ(Exchange(*p.client, *p.server, "after update"), "after update");
    // The server answered with its own update; the client follows it.
    EXPECT_EQ(Exchange(*p.server, *p.client, "answer"), "answer");
  }
  // Here the server updates alone and asks for nothing back, so only its own sending key changes.
  ASSERT_TRUE(p.server->KeyUpdate(false));
  EXPECT_EQ(Exchange(*p.server, *p.client, "server side"), "server side");

  ASSERT_TRUE(p.client->CloseNotify());
  // After close_notify the client may not send any more, though it can still receive, as the end
  // of the test shows.
  EXPECT_FALSE(p.client->WriteApp(Bytes{1}));
  ASSERT_TRUE(p.server->Feed(p.client->TakeOutput(), kNow));
  EXPECT_TRUE(p.server->PeerClosed());
  // Half closed: the server may still send.
  EXPECT_EQ(Exchange(*p.server, *p.client, "last words"), "last words");
}

TEST(ServerEngine, LargeWritesFillWholeRecords) {
  auto p = Handshake(ClientCfg(), ServerCfg());
  ASSERT_TRUE(p.client_st && p.server_st);
  Bytes big(100000, 0x42);
  ASSERT_TRUE(p.client->WriteApp(big));
  Bytes wire = p.client->TakeOutput();
  // Six full records and one for the rest, each with a 5-byte header, one
  // type byte and a 16-byte tag.
  EXPECT_EQ(wire.size(), big.size() + 7 * (5 + 1 + 16));
  // Bytes 3 and 4 of a record header are its length, which counts the type byte and the tag but
  // not the header: 16384 + 17 = 16401.
  EXPECT_EQ(GetU16(&wire[3]), kMaxPlaintext + 17);
  ASSERT_TRUE(p.server->Feed(wire, kNow));
  EXPECT_EQ(p.server->AppBuffered(), big.size());
}

// A hand-made hello whose PSK key exchange modes are empty or truncated.
TEST(ServerEngine, RefusesMalformedPSKModes) {
  // In turn: no length byte at all, a length of three with one byte behind it, and a well-formed
  // but empty list.
  for (Bytes modes : {Bytes{}, Bytes{3, 1}, Bytes{0}}) {
    ClientHello ch;
    ch.random.fill(1);
    ch.cipher_suites = {kTLS_AES_128_GCM_SHA256};
    auto share = crypto::KeyShare::Generate(crypto::KexGroup::kX25519).value();
    Writer v;
    // The client's form of the version list: a length byte of 2 and then 0x0304, TLS 1.3.
    v.Prefixed8(Bytes{3, 4});
    ch.extensions.push_back({kExtSupportedVersions, v.Take()});
    ch.extensions.push_back({kExtSupportedGroups, MarshalU16List({kGroupX25519})});
    ch.extensions.push_back({kExtSignatureAlgorithms, MarshalU16List({kSigECDSAP256SHA256})});
    ch.extensions.push_back(
        {kExtKeyShare, MarshalClientKeyShares({{kGroupX25519, Bytes(share.PublicKey().begin(),
                                                                   share.PublicKey().end())}})});
    ch.extensions.push_back({kExtPSKModes, modes});
    // This has to be the last extension, or the server would stop at its position with another
    // alert. The identity and binder are filler, as the modes are checked before the ticket is
    // opened.
    ch.extensions.push_back({kExtPreSharedKey, MarshalOfferedPSKs({{{Bytes(16, 1), 0}}, {Bytes(32, 0)}})});
    Bytes rec;
    AppendRecord(&rec, ContentType::kHandshake, kVersionTLS10, Marshal(ch));
    auto s = ServerEngine::New(ServerCfg()).value();
    EXPECT_FALSE(s->Feed(rec, kNow));
    EXPECT_EQ(*s->SentAlert(), Alert::kDecodeError);
  }
}

TEST(ServerEngine, RefusesOldClientsAndTamperedFinished) {
  // A client hello without TLS 1.3.
  ClientHello ch;
  // No extensions are set, so the server finds no version list and refuses before it looks at this
  // suite.
  ch.cipher_suites = {0xc02f};
  Bytes rec;
  AppendRecord(&rec, ContentType::kHandshake, kVersionTLS10, Marshal(ch));
  auto s = ServerEngine::New(ServerCfg()).value();
  EXPECT_FALSE(s->Feed(rec, kNow));
  EXPECT_EQ(*s->SentAlert(), Alert::kProtocolVersion);

  // A client Finished changed on the way.
  auto p = Pair{ClientEngine::New(ClientCfg(), {}).value(), ServerEngine::New(ServerCfg()).value(), {}, {}};
  // The bytes are moved by hand here instead of by Pump, so that the client's last flight can be
  // changed on its way.
  ASSERT_TRUE(p.client->Start(kNow));
  ASSERT_TRUE(p.server->Feed(p.client->TakeOutput(), kNow));
  ASSERT_TRUE(p.client->Feed(p.server->TakeOutput(), kNow));
  Bytes fin = p.client->TakeOutput();
  // The record ends in a type byte and a 16-byte tag, 17 bytes together, so the twentieth byte
  // from the end lies in the encrypted Finished MAC. Decryption fails first, hence bad_record_mac
  // and not the decrypt_error of a wrong Finished.
  fin[fin.size() - 20] ^= 1;
  EXPECT_FALSE(p.server->Feed(fin, kNow));
  EXPECT_EQ(*p.server->SentAlert(), Alert::kBadRecordMac);
}

}  // namespace
}  // namespace tarvok::lib::tls
