// The engine's own TLS client against the OpenSSL server of conn.h.
#include "component/tls/uconn.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/fingerprint.h"
#include "component/tls/testing.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ca::testing::CertOptions;
using ca::testing::MakeCA;
using ca::testing::MakeCert;
using ca::testing::MakeLeaf;
using ca::testing::TestCert;
using common::net::testing::Await;
using common::net::testing::Bytes;
using common::net::testing::ReadAll;
using common::net::testing::ReadN;
using common::net::testing::TcpPair;
using common::net::testing::Worker;
using lib::runtime::Context;
using testing::DoHandshake;
using testing::PairOf;
using testing::PoolOf;
using testing::TestPki;
using testing::WriteString;

// Offers both protocols, so the ALPN checks can tell hellos apart: one that offers h2 should end
// on h2, one cut down to http/1.1 should end on that. The result is not const, so a test can
// change it before a server context is built from it.
std::shared_ptr<ca::Config> ServerConfig() {
  auto cfg = std::make_shared<ca::Config>();
  cfg->certificates = {PairOf(TestPki().server)};
  cfg->next_protos = {"h2", "http/1.1"};
  return cfg;
}

// Trusts only the test CA and names the host to check, so certificate verification really runs in
// these tests. It returns by value, so a case can change its copy without touching the next one.
ca::Config ClientConfig(std::string name = "server.test") {
  ca::Config cfg;
  cfg.server_name = std::move(name);
  cfg.root_cas = PoolOf(TestPki().ca);
  return cfg;
}

struct Outcome {
  Status client;
  Status server;
  std::shared_ptr<UConn> client_conn;
  std::shared_ptr<TLSConn> server_conn;
};

// Runs both handshakes at once, the server spawned on b's executor and the client awaited from the
// test thread, since each side waits for messages of the other. Both statuses are returned rather
// than asserted, so tests that expect a refusal can look at them.
Outcome Connect(Worker& a, Worker& b, std::shared_ptr<const lib::tls::Config> client_cfg,
                std::shared_ptr<const TLSContext> server_ctx, lib::tls::HelloID id = {}) {
  auto pair = TcpPair(a.ex(), b.ex());
  Outcome out;
  auto c = UClient(pair.client, client_cfg, id);
  EXPECT_TRUE(c) << c.error().Message();
  out.client_conn = *c;
  out.server_conn = *Server(pair.server, server_ctx);
  auto s = asio::co_spawn(b.ex(), DoHandshake(out.server_conn, {}), asio::use_future);
  out.client = Await(a.ex(), DoHandshake(out.client_conn, {}));
  // Must come before s.get(), which blocks without a limit: a server still waiting for the
  // client's next message sees the connection end and its handshake returns.
  if (!out.client) (void)out.client_conn->Close();
  out.server = s.get();
  if (!out.server) (void)out.server_conn->Close();
  return out;
}

// Builds a new server context on each call, so it does not suit resumption, where both connections
// need the same context; that test calls the other overload.
Outcome Connect(Worker& a, Worker& b, std::shared_ptr<const lib::tls::Config> client_cfg,
                std::shared_ptr<ca::Config> server_cfg, lib::tls::HelloID id = {}) {
  return Connect(a, b, std::move(client_cfg), *NewServerContext(server_cfg), std::move(id));
}

void ExpectCarriesData(Worker& a, Worker& b, const Outcome& o) {
  testing::ExpectCarriesData(a, b, a, o.client_conn, o.server_conn, 300000);
}

TEST(UConn, EveryIdentityShakesHandsWithOpenSSL) {
  ASSERT_TRUE(InitFingerprints());
  Worker a, b;
  std::vector<lib::tls::HelloID> ids = lib::tls::KnownHelloIDs();
  // The empty id stands for the plain hello, so it goes through the same checks as the named ones.
  ids.push_back({});
  ids.push_back(*detail::RandomizedIdentity());
  for (const auto& id : ids) {
    SCOPED_TRACE(id.client + " " + id.version);
    auto cfg = *UConfig(ClientConfig());
    auto o = Connect(a, b, cfg, ServerConfig(), id);
    ASSERT_TRUE(o.client) << o.client.error().Message();
    ASSERT_TRUE(o.server) << o.server.error().Message();
    auto st = o.client_conn->State();
    // The 360 Browser hello offers TLS 1.2 only.
    EXPECT_EQ(st.version, id.client == "360Browser" ? "TLSv1.2" : "TLSv1.3");
    ASSERT_EQ(st.peer_certificates.size(), 1u);
    // The plain hello comes from a config without next_protos, and the randomized one gives no
    // fixed ALPN to count on, so the protocol is checked only for the other identities.
    if (!id.Empty() && id.client != "Randomized") {
      EXPECT_EQ(st.negotiated_protocol, "h2");
    }
    ExpectCarriesData(a, b, o);
    (void)o.client_conn->Close();
    (void)o.server_conn->Close();
  }
}

// Each case changes both configs and names a piece of the client's expected error text; an empty
// text means that both handshakes must succeed.
TEST(UConn, RefusesBadCertificatesClearly) {
  Worker a, b;
  auto cases = testing::CommonVerifyCases();
  cases.push_back({"pin match",
                   [](ca::Config& c, ca::Config&) {
                     // Ordinary verification is off and the name does not match the server, so
                     // success depends on the verifier accepting the fingerprint of the
                     // certificate the server presents.
                     c.insecure_skip_verify = true;
                     c.server_name = "other.test";
                     c.verify_peer_certificate = *ca::NewFingerprintVerifier(
                         ca::CalculateFingerprint(TestPki().server.DER()), nullptr);
                   },
                   ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client_cfg = ClientConfig();
    auto server_cfg = ServerConfig();
    // Has to run before Connect's arguments are built, because UConfig and NewServerContext take
    // their settings from these two configs.
    c.setup(client_cfg, *server_cfg);
    auto o = Connect(a, b, *UConfig(client_cfg), server_cfg, GetFingerprint("chrome").first);
    if (c.error.empty()) {
      EXPECT_TRUE(o.client) << o.client.error().Message();
      EXPECT_TRUE(o.server) << o.server.error().Message();
    } else {
      ASSERT_FALSE(o.client);
      EXPECT_NE(o.client.error().Message().find(c.error), std::string::npos)
          << o.client.error().Message();
      // A TLS 1.3 server completes only on the client's Finished, so a client that refuses the
      // certificate must leave the server failing too.
      EXPECT_FALSE(o.server) << "the server hears of the failure";
    }
    (void)o.client_conn->Close();
    (void)o.server_conn->Close();
  }
}

TEST(UConn, ResumesWithATicket) {
  Worker a, b;
  auto cfg = *UConfig(ClientConfig());
  // Both connections use this cfg and so share the cache: the first stores its ticket there and
  // the second offers it.
  cfg->client_session_cache = lib::tls::NewLRUClientSessionCache();
  // One server context: its ticket key opens the tickets it sealed.
  auto server_cfg = *NewServerContext(ServerConfig());
  auto first = Connect(a, b, cfg, server_cfg, GetFingerprint("chrome_psk").first);
  ASSERT_TRUE(first.client) << first.client.error().Message();
  // Tickets come after the handshake; reading lets the client take them.
  ASSERT_TRUE(Await(b.ex(), WriteString(first.server_conn, "x")).has_value());
  EXPECT_EQ(Await(a.ex(), ReadN(first.client_conn, 1)), "x");
  // The cache starts empty, so this handshake must be a full one; it also shows that did_resume is
  // not simply always true.
  EXPECT_FALSE(first.client_conn->EngineState().did_resume);
  (void)first.client_conn->Close();
  (void)first.server_conn->Close();

  auto second = Connect(a, b, cfg, server_cfg, GetFingerprint("chrome_psk").first);
  ASSERT_TRUE(second.client) << second.client.error().Message();
  EXPECT_TRUE(second.client_conn->EngineState().did_resume);
  // A resumed handshake carries no Certificate message, so the peer certificate has to come from
  // the remembered session.
  EXPECT_EQ(second.client_conn->State().peer_certificates.size(), 1u);
  ExpectCarriesData(a, b, second);
  (void)second.client_conn->Close();
  (void)second.server_conn->Close();
}

TEST(UConn, ClientCertificateAndCloseNotify) {
  Worker a, b;
  auto client = ClientConfig();
  client.certificates = {PairOf(TestPki().client)};
  auto server_cfg = ServerConfig();
  server_cfg->client_auth = ca::ClientAuthType::kRequireAndVerifyClientCert;
  server_cfg->client_cas = PoolOf(TestPki().ca);
  auto o = Connect(a, b, *UConfig(client), server_cfg, GetFingerprint("firefox").first);
  ASSERT_TRUE(o.client) << o.client.error().Message();
  // In TLS 1.3 the client can finish before the server has checked the client's certificate, so
  // only the server's status proves it was accepted.
  ASSERT_TRUE(o.server) << o.server.error().Message();
  EXPECT_EQ(o.server_conn->State().peer_certificates.size(), 1u);
  ExpectCarriesData(a, b, o);

  // Ends only the client's sending direction. The server's ReadAll can then finish, while the
  // client must still be able to read.
  ASSERT_TRUE(o.client_conn->CloseWrite());
  auto rest = Await(b.ex(), ReadAll(o.server_conn));
  // Either a plain end or EOF counts as an orderly close; another error, such as a cut-off stream,
  // fails the test.
  EXPECT_TRUE(rest.err.Ok() || rest.err == lib::runtime::ErrEOF()) << rest.err.Message();
  // The other direction still works after our close_notify.
  ASSERT_TRUE(Await(b.ex(), WriteString(o.server_conn, "late")).has_value());
  EXPECT_EQ(Await(a.ex(), ReadN(o.client_conn, 4)), "late");
  (void)o.client_conn->Close();
  (void)o.server_conn->Close();
}

TEST(UConn, WebsocketHelloOffersOnlyHTTP11) {
  Worker a, b;
  for (const char* name : {"chrome", "android"}) {
    SCOPED_TRACE(name);
    auto pair = TcpPair(a.ex(), b.ex());
    auto c = *UClient(pair.client, *UConfig(ClientConfig()), GetFingerprint(name).first);
    ASSERT_TRUE(BuildWebsocketHandshakeState(*c));
    // Taken from the built hello and compared again after the handshake, which must send this
    // hello instead of drawing a new one.
    auto sid = c->Hello()->msg.session_id;
    auto* alpn = lib::tls::FindExtension(c->Hello()->msg.extensions, lib::tls::kExtALPN);
    ASSERT_NE(alpn, nullptr);
    EXPECT_EQ(*lib::tls::ParseALPN(alpn->data), std::vector<std::string>{"http/1.1"});
    auto server = *Server(pair.server, std::shared_ptr<const ca::Config>(ServerConfig()));
    auto s = asio::co_spawn(b.ex(), DoHandshake(server, {}), asio::use_future);
    auto st = Await(a.ex(), DoHandshake(c, {}));
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(s.get());
    // The server supports h2 as well, so this result shows that the changed ALPN list is what
    // reached it.
    EXPECT_EQ(c->State().negotiated_protocol, "http/1.1");
    EXPECT_EQ(c->Hello()->msg.session_id, sid);
    (void)c->Close();
    (void)server->Close();
  }
}

// The WebSocket variant changes only the ALPN list: the random, the
// session ID and the key shares of the hello already built stay, and the
// hello is marshalled again with its lengths (and padding) recomputed.
TEST(UConn, WebsocketRebuildKeepsWhatWasDrawn) {
  Worker a, b;
  struct Case {
    const char* fingerprint;
    bool drop_alpn;  // a hello without ALPN gets one, last
  };
  for (const Case& c : {Case{"chrome", false}, Case{"chrome_psk_shuffle", false}, Case{"firefox", true},
                        Case{"safari", true}}) {
    SCOPED_TRACE(std::string(c.fingerprint) + (c.drop_alpn ? " without ALPN" : ""));
    auto pair = TcpPair(a.ex(), b.ex());
    auto conn =
        *UClient(pair.client, *UConfig(ClientConfig()), GetFingerprint(c.fingerprint).first);
    // Draws the random, session ID and key shares first, so there is something for the WebSocket
    // step to preserve.
    ASSERT_TRUE(conn->BuildHandshakeState());
    auto& exts = conn->Hello()->msg.extensions;
    if (c.drop_alpn) {
      // exts refers into the hello's own msg, so erasing edits the message itself; Rebuild then
      // brings raw in line with it.
      std::erase_if(exts, [](const lib::tls::Extension& e) { return e.type == lib::tls::kExtALPN; });
      ASSERT_TRUE(conn->Hello()->Rebuild());
    }
    // A copy, not a reference, because the next build step changes msg in place and the comparison
    // needs the old values.
    const auto before = conn->Hello()->msg;
    const auto keys = conn->Hello()->keys.size();
    ASSERT_TRUE(BuildWebsocketHandshakeState(*conn));
    const auto& raw = conn->Hello()->raw;
    // Parses raw, the bytes that would be sent, instead of trusting msg. The first 4 bytes are the
    // handshake header: one of type and three of length.
    auto after = lib::tls::ParseClientHello(lib::tls::ByteView(raw).subspan(4));
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(after->random, before.random);
    EXPECT_EQ(after->session_id, before.session_id);
    EXPECT_EQ(lib::tls::FindExtension(after->extensions, lib::tls::kExtKeyShare)->data,
              lib::tls::FindExtension(before.extensions, lib::tls::kExtKeyShare)->data);
    EXPECT_EQ(conn->Hello()->keys.size(), keys);
    // The length is big-endian and excludes the header. For example, bytes 00 02 00 give 512, and
    // raw must then hold 516 bytes.
    EXPECT_EQ(raw.size() - 4, (size_t{raw[1]} << 16) | (size_t{raw[2]} << 8) | raw[3]);
    auto* alpn = lib::tls::FindExtension(after->extensions, lib::tls::kExtALPN);
    ASSERT_NE(alpn, nullptr);
    EXPECT_EQ(*lib::tls::ParseALPN(alpn->data), std::vector<std::string>{"http/1.1"});
    // Every other extension is where it was, with the same content.
    std::vector<uint16_t> order_before, order_after;
    for (const auto& e : before.extensions) {
      // Padding is left out as well as ALPN, since a changed ALPN list can change how much padding
      // is needed, or whether there is any.
      if (e.type != lib::tls::kExtPadding && e.type != lib::tls::kExtALPN) order_before.push_back(e.type);
    }
    for (const auto& e : after->extensions) {
      if (e.type != lib::tls::kExtPadding && e.type != lib::tls::kExtALPN) order_after.push_back(e.type);
    }
    EXPECT_EQ(order_after, order_before);
    if (c.drop_alpn) {
      uint16_t last = after->extensions.back().type;
      // pre_shared_key must be the final extension in TLS 1.3, and padding may also trail, so an
      // added ALPN can sit one place earlier. With ALPN then padding at the end, last moves from
      // padding back to ALPN.
      if (last == lib::tls::kExtPadding || last == lib::tls::kExtPreSharedKey) {
        last = after->extensions[after->extensions.size() - 2].type;
      }
      EXPECT_EQ(last, lib::tls::kExtALPN);
    }
    (void)conn->Close();
    (void)pair.server->Close();
  }
}

// The TCP peer exists but runs no TLS, so the hello can be written while the client waits for a
// reply until the context's 100 ms run out. The error must report itself as a timeout, not just as
// a failure.
TEST(UConn, HandshakeEndsWithItsContext) {
  Worker a, b;
  auto pair = TcpPair(a.ex(), b.ex());
  auto c = *UClient(pair.client, *UConfig(ClientConfig()), GetFingerprint("chrome").first);
  // Nobody answers on the other end.
  auto ctx = lib::runtime::WithTimeout(Context(), 100ms);
  auto st = Await(a.ex(), DoHandshake(c, ctx.first));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Timeout()) << st.error().Message();
  (void)c->Close();
  (void)pair.server->Close();
}

}  // namespace
}  // namespace tarvok::component::tls
