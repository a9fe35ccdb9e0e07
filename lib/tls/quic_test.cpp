// The handshake in QUIC mode: messages and secrets per encryption level,
// transport parameters both ways, no records and no session ID.
#include <gtest/gtest.h>

#include <map>

#include "lib/tls/client.h"
#include "lib/tls/server.h"

namespace tarvok::lib::tls {
namespace {

// A fixed clock keeps every run at the same moment, whatever the machine's time.
const TimePoint kNow = TimePoint(std::chrono::seconds(1700000000));

// What a QUIC stack would be told, kept per level.
struct Recorder final : QUICHooks {
  // A new secret for a level replaces the old one, while handshake bytes are appended, since one
  // flight may arrive in several calls. An entry in read or write means the engine set that
  // secret, so tests must use count before operator[], which would add an empty entry.
  std::map<QUICLevel, Bytes> read, write, out;
  std::optional<Alert> alert;
  void SetReadSecret(QUICLevel l, uint16_t, ByteView s) override { read[l].assign(s.begin(), s.end()); }
  void SetWriteSecret(QUICLevel l, uint16_t, ByteView s) override { write[l].assign(s.begin(), s.end()); }
  void WriteHandshake(QUICLevel l, ByteView d) override { out[l].insert(out[l].end(), d.begin(), d.end()); }
  void SendAlert(QUICLevel, Alert a) override { alert = a; }
};

Certificate TestCert() {
  // The client below does not verify: any bytes with a key do for the
  // signature, but the engine reads the key from a certificate head.
  auto key = std::make_shared<const crypto::PrivateKey>(
      *crypto::PrivateKey::Generate(crypto::KeyType::kEcdsaP256));
  Bytes spki = *key->Public().SpkiDer();
  // The length is a single byte, after 0x81 from 128 up, so bodies may have at most 255 bytes. The
  // P-256 key, 91 bytes encoded, keeps every body here well below that.
  auto der = [](uint8_t tag, ByteView body) {
    Bytes out{tag};
    if (body.size() >= 128) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  Bytes tbs;
  // With the optional version left out, the serial comes first. Four empty sequences then hold the
  // places of signature algorithm, issuer, validity and subject, so the key sits where X.509 puts
  // it.
  for (const Bytes& part : {der(0x02, Bytes{1}), der(0x30, {}), der(0x30, {}), der(0x30, {}),
                            der(0x30, {}), spki}) {
    tbs.insert(tbs.end(), part.begin(), part.end());
  }
  Bytes cert = der(0x30, der(0x30, tbs));
  return Certificate{{cert}, key, {}, {}, {}};
}

// The engines keep pointers to the recorders, so a pair must not be moved once built. The
// recorders are declared first and therefore outlive the engines.
struct QuicPair {
  Recorder ch, sh;
  std::unique_ptr<ClientEngine> client;
  std::unique_ptr<ServerEngine> server;

  QuicPair(HelloID id, Bytes client_tp, Bytes server_tp, std::vector<std::string> server_alpn = {"h3"}) {
    auto ccfg = std::make_shared<Config>();
    ccfg->server_name = "quic.test";
    ccfg->insecure_skip_verify = true;
    ccfg->next_protos = {"h3"};
    auto scfg = std::make_shared<Config>();
    scfg->certificates = {TestCert()};
    scfg->next_protos = std::move(server_alpn);
    client = ClientEngine::New(ccfg, id).value();
    server = ServerEngine::New(scfg).value();
    // Both engines enter QUIC mode before the client starts, so even the first hello carries the
    // parameters and goes to the recorder.
    client->SetQUIC(&ch, std::move(client_tp));
    server->SetQUIC(&sh, std::move(server_tp));
  }

  // Delivers every level's bytes to the other side until nothing moves.
  void Run() {
    // Only the client is started; the server acts on the bytes it is fed. The feed results are
    // dropped so that tests of failing handshakes can use Run too, which means a test that expects
    // success must check HandshakeComplete itself.
    EXPECT_TRUE(client->Start(kNow));
    // The cap ends the loop even if the two sides keep answering each other. Levels go in
    // ascending order, so without a retry round one carries the ClientHello over and the server's
    // answer back, and round two carries the client's Finished.
    for (int i = 0; i < 8; ++i) {
      bool moved = false;
      for (auto level : {QUICLevel::kInitial, QUICLevel::kHandshake, QUICLevel::kApplication}) {
        if (!ch.out[level].empty()) {
          // The buffer is emptied before the feed, so no bytes are delivered twice.
          Bytes b = std::exchange(ch.out[level], {});
          (void)server->FeedHandshake(level, b, kNow);
          moved = true;
        }
        if (!sh.out[level].empty()) {
          Bytes b = std::exchange(sh.out[level], {});
          (void)client->FeedHandshake(level, b, kNow);
          moved = true;
        }
      }
      if (!moved) return;
    }
  }
};

TEST(QUICMode, SecretsMatchPerLevelAndParametersCross) {
  // Runs once with the empty HelloID and once with a named one, since the secrets and parameters
  // must come out right for either hello.
  for (const HelloID& id : {HelloID{}, HelloID{"Chrome", "133", {}, {}}}) {
    SCOPED_TRACE(id.client);
    QuicPair p(id, Bytes{1, 2, 3}, Bytes{4, 5});
    p.Run();
    ASSERT_TRUE(p.client->HandshakeComplete()) << p.client->Failed().Message();
    ASSERT_TRUE(p.server->HandshakeComplete()) << p.server->Failed().Message();
    for (auto level : {QUICLevel::kHandshake, QUICLevel::kApplication}) {
      // Without this check two missing secrets would compare equal and the test would pass on
      // nothing.
      ASSERT_FALSE(p.ch.write[level].empty());
      EXPECT_EQ(p.ch.write[level], p.sh.read[level]);
      EXPECT_EQ(p.sh.write[level], p.ch.read[level]);
      // Each direction needs its own secret; equal ones would mean both sides encrypt under the
      // same keys.
      EXPECT_NE(p.ch.write[level], p.sh.write[level]);
    }
    EXPECT_EQ(p.server->PeerTransportParameters(), (Bytes{1, 2, 3}));
    EXPECT_EQ(p.client->PeerTransportParameters(), (Bytes{4, 5}));
    EXPECT_TRUE(p.client->Hello()->msg.session_id.empty());
    EXPECT_EQ(p.client->State().negotiated_protocol, "h3");
    // Nothing went out as records, and QUIC keeps its own data and keys.
    EXPECT_FALSE(p.client->HasOutput());
    EXPECT_FALSE(p.client->WriteApp(Bytes{1}));
    EXPECT_FALSE(p.client->KeyUpdate(false));
  }
}

// RFC 9001 4.2: a QUIC client offers nothing older than TLS 1.3, whatever
// its configuration's bounds say.
TEST(QUICMode, HellosOfferOnlyTLS13) {
  for (const HelloID& id : {HelloID{}, HelloID{"Chrome", "133", {}, {}}, HelloID{"Safari", "16.0", {}, {}}}) {
    SCOPED_TRACE(id.client);
    QuicPair p(id, Bytes{1}, Bytes{2});
    ASSERT_TRUE(p.client->Start(kNow));
    const Bytes& msg = p.ch.out[QUICLevel::kInitial];
    ASSERT_GT(msg.size(), 4u);
    // In QUIC mode the message has no record header, so only the 4-byte handshake header is cut
    // off before parsing.
    auto hello = ParseClientHello(ByteView(msg).subspan(4)).value();
    const Extension* sv = FindExtension(hello.extensions, kExtSupportedVersions);
    ASSERT_NE(sv, nullptr);
    auto versions = ParseClientVersions(sv->data).value();
    // Hellos shaped like a browser's may mix reserved GREASE values into the list; they are not
    // real versions and would break the exact comparison.
    std::erase_if(versions, IsGrease);
    EXPECT_EQ(versions, std::vector<uint16_t>{kVersionTLS13});
    // The suite check covers the empty id only; for the named hellos this test pins just the
    // version list.
    if (id.Empty()) {
      for (uint16_t suite : hello.cipher_suites) EXPECT_TRUE(IsTLS13Suite(suite)) << suite;
    }
  }
  // A configuration that allows TLS 1.2 only has nothing left for QUIC.
  auto cfg = std::make_shared<Config>();
  cfg->server_name = "quic.test";
  // QUIC raises the lower bound to TLS 1.3 and this sets the upper one to 1.2, so the range is
  // empty and Start must fail before it writes a hello.
  cfg->max_version = kVersionTLS12;
  auto client = ClientEngine::New(cfg, {}).value();
  Recorder hooks;
  client->SetQUIC(&hooks, Bytes{1});
  auto st = client->Start(kNow);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no TLS version"), std::string::npos) << st.error().Message();
  // Nothing has indexed this map yet, so empty means that WriteHandshake was never called for any
  // level.
  EXPECT_TRUE(hooks.out.empty()) << "nothing was sent";
}

TEST(QUICMode, RetryStaysAtTheInitialLevel) {
  QuicPair p({"Chrome", "120", {}, {}}, Bytes{1}, Bytes{2});
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {TestCert()};
  scfg->next_protos = {"h3"};
  scfg->curve_preferences = {kGroupSecp256r1};
  // The pair's server is replaced by one that takes only P-256, so a client whose first key share
  // is for another group has to send a second hello. Nothing has run yet, so the shared recorder
  // holds no bytes from the first server.
  p.server = ServerEngine::New(scfg).value();
  p.server->SetQUIC(&p.sh, Bytes{2});
  p.Run();
  ASSERT_TRUE(p.client->HandshakeComplete()) << p.client->Failed().Message();
  EXPECT_EQ(p.client->State().group, kGroupSecp256r1);
}

TEST(QUICMode, RefusesMissingParametersAndProtocols) {
  {
    // A hello from a client that does not speak QUIC has no transport
    // parameters.
    QuicPair p({}, Bytes{1}, Bytes{2});
    // This client never gets SetQUIC, so it writes an ordinary hello in a TLS record and without
    // transport parameters.
    auto tcp_cfg = std::make_shared<Config>();
    tcp_cfg->server_name = "quic.test";
    tcp_cfg->insecure_skip_verify = true;
    tcp_cfg->next_protos = {"h3"};
    auto tcp = ClientEngine::New(tcp_cfg, {}).value();
    ASSERT_TRUE(tcp->Start(kNow));
    Bytes rec = tcp->TakeOutput();
    // TakeOutput returns a whole record. Cutting its 5-byte header leaves the bare handshake
    // message that FeedHandshake expects, so the refusal is about the missing extension and not
    // the framing.
    ASSERT_FALSE(p.server->FeedHandshake(QUICLevel::kInitial, ByteView(rec).subspan(5), kNow));
    EXPECT_EQ(*p.sh.alert, Alert::kMissingExtension);
  }
  {
    // The client offers only h3 and this server only h2, so they share no protocol and the server
    // must end the handshake with an alert.
    QuicPair p({}, Bytes{1}, Bytes{2}, {"h2"});
    p.Run();
    EXPECT_FALSE(p.server->HandshakeComplete());
    ASSERT_TRUE(p.sh.alert);
    EXPECT_EQ(*p.sh.alert, Alert::kNoApplicationProtocol);
  }
  {
    // Bytes at a level the handshake is not at.
    QuicPair p({}, Bytes{1}, Bytes{2});
    ASSERT_TRUE(p.client->Start(kNow));
    // The hello itself is good; only the level given with it is wrong, so the alert can come from
    // nothing else.
    EXPECT_FALSE(p.server->FeedHandshake(QUICLevel::kHandshake,
                                         p.ch.out[QUICLevel::kInitial], kNow));
    EXPECT_EQ(*p.sh.alert, Alert::kUnexpectedMessage);
  }
}

// 0-RTT: a first connection leaves a ticket, and the second one offers
// early data on it. Each case changes one thing on the second connection.
TEST(QUICMode, EarlyDataOnAResumedSession) {
  // The server's setting on the first connection decides what the ticket allows, and its setting
  // on the second whether an offer is taken. Offered and accepted are separate because a server
  // may refuse early data and still resume.
  struct Case {
    const char* name;
    bool client_early, server_early_first, server_early_second;
    std::vector<std::string> second_server_alpn;
    bool second_server_p256_only;  // a retry: early data is off
    bool offered, accepted;
  };
  // In the protocol case the ticket comes from an h3 connection, but the second server prefers hq.
  // Early data was meant for h3, so it is offered and then refused.
  const Case cases[] = {
      {"both sides allow it", true, true, true, {"h3"}, false, true, true},
      {"the ticket does not allow it", true, false, true, {"h3"}, false, false, false},
      {"the client does not ask", false, true, true, {"h3"}, false, false, false},
      {"the server stopped taking it", true, true, false, {"h3"}, false, true, false},
      {"another protocol is chosen", true, true, true, {"hq", "h3"}, false, true, false},
      {"a retry comes first", true, true, true, {"h3"}, true, false, false},
  };
  const auto cert = TestCert();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ccfg = std::make_shared<Config>();
    ccfg->server_name = "quic.test";
    ccfg->insecure_skip_verify = true;
    ccfg->next_protos = {"h3", "hq"};
    // The cache is shared by both connections of a case, which is how the second finds the ticket.
    // It is made anew for each case, so no ticket leaks into the next.
    ccfg->client_session_cache = NewLRUClientSessionCache();
    ccfg->early_data = c.client_early;
    auto server_cfg = [&](bool early, std::vector<std::string> alpn, bool p256) {
      auto scfg = std::make_shared<Config>();
      scfg->certificates = {cert};
      scfg->next_protos = std::move(alpn);
      scfg->early_data = early;
      // The two server engines share no state, so the second can open the first one's ticket only
      // because both get the same key.
      scfg->ticket_key = crypto::SecretBytes(Bytes(32, 7));
      if (p256) scfg->curve_preferences = {kGroupSecp256r1};
      return scfg;
    };
    struct Conn {
      Recorder ch, sh;
      std::unique_ptr<ClientEngine> client;
      std::unique_ptr<ServerEngine> server;
    };
    // Unlike QuicPair's Run, a failed feed is fatal here. A fatal assertion leaves only this
    // lambda, so the caller has to test HasFatalFailure after each call.
    auto handshake = [&](Conn& conn, std::shared_ptr<Config> scfg, Bytes server_tp) {
      conn.client = ClientEngine::New(ccfg, {"Chrome", "120", {}, {}}).value();
      conn.server = ServerEngine::New(scfg).value();
      conn.client->SetQUIC(&conn.ch, Bytes{1});
      conn.server->SetQUIC(&conn.sh, std::move(server_tp));
      ASSERT_TRUE(conn.client->Start(kNow));
      for (int i = 0; i < 8; ++i) {
        bool moved = false;
        for (auto level : {QUICLevel::kInitial, QUICLevel::kHandshake, QUICLevel::kApplication}) {
          if (!conn.ch.out[level].empty()) {
            Bytes b = std::exchange(conn.ch.out[level], {});
            ASSERT_TRUE(conn.server->FeedHandshake(level, b, kNow)) << conn.server->Failed().Message();
            moved = true;
          }
          if (!conn.sh.out[level].empty()) {
            Bytes b = std::exchange(conn.sh.out[level], {});
            ASSERT_TRUE(conn.client->FeedHandshake(level, b, kNow)) << conn.client->Failed().Message();
            moved = true;
          }
        }
        // The loop runs until nothing moves, not until the handshake completes, so a ticket sent
        // after completion still reaches the client's cache.
        if (!moved) break;
      }
      ASSERT_TRUE(conn.client->HandshakeComplete());
      ASSERT_TRUE(conn.server->HandshakeComplete());
    };
    Conn first, second;
    // The two servers announce different parameters, {9, 9} here and {8} later, so remembered
    // values can be told from fresh ones.
    handshake(first, server_cfg(c.server_early_first, {"h3"}, false), Bytes{9, 9});
    if (::testing::Test::HasFatalFailure()) return;
    // The cache is still empty on the first connection, so there is no ticket to offer early data
    // on.
    EXPECT_FALSE(first.client->EarlyDataOffered());
    EXPECT_FALSE(first.ch.write.count(QUICLevel::kEarlyData));

    handshake(second, server_cfg(c.server_early_second, c.second_server_alpn, c.second_server_p256_only),
              Bytes{8});
    if (::testing::Test::HasFatalFailure()) return;
    // Resumption must hold in every case, including those where early data is refused or never
    // offered.
    EXPECT_TRUE(second.client->State().did_resume);
    EXPECT_EQ(second.client->EarlyDataOffered(), c.offered);
    // In the retry case the first hello did offer early data and the client already handed out its
    // secret. The retry then withdraws the offer, so offered is false although the secret was set.
    EXPECT_EQ(second.ch.write.count(QUICLevel::kEarlyData) == 1, c.offered || c.second_server_p256_only);
    EXPECT_EQ(second.client->State().early_data_accepted, c.accepted);
    EXPECT_EQ(second.server->State().early_data_accepted, c.accepted);
    // The server sets a read secret for early data only when it accepts; after a refusal it has
    // nothing to read it with.
    EXPECT_EQ(second.sh.read.count(QUICLevel::kEarlyData) == 1, c.accepted);
    if (c.accepted) {
      ASSERT_FALSE(second.ch.write[QUICLevel::kEarlyData].empty());
      EXPECT_EQ(second.ch.write[QUICLevel::kEarlyData], second.sh.read[QUICLevel::kEarlyData]);
      EXPECT_NE(second.ch.write[QUICLevel::kEarlyData], second.ch.write[QUICLevel::kHandshake]);
    }
    if (c.offered) {
      // What the early data must obey: the first server's parameters.
      EXPECT_EQ(second.client->EarlyTransportParameters(), (Bytes{9, 9}));
    }
  }
}

}  // namespace
}  // namespace tarvok::lib::tls
