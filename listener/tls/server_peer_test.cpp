// The TLS front door under independent clients (openssl s_client over TLS
// 1.2 and 1.3, gnutls-cli, curl), each case run twice: on a layer whose
// servers may shake hands on the engine's own TLS and on one held to
// OpenSSL. Both must agree on the version, the ALPN result, the client
// certificate and the error. Every peer runs on 127.0.0.1 and ends within
// a bound.
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/server_choice.h"
#include "component/tls/uconn.h"
#include "listener/tls/server.h"

namespace tarvok::listener::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ca = component::ca;
using namespace std::chrono_literals;
using common::testutil::TempDir;
using net::testing::Worker;

// What our side made of one connection.
struct Outcome {
  std::string error;  // empty: the handshake succeeded
  std::string version;
  std::string alpn;
  size_t client_certs = 0;
  // Taken from the connection's type: a UConn means that the engine ran the handshake.
  bool engine = false;
};

// The members are built in the order they are declared, and the later ones are signed by earlier
// ones: root has to precede leaf and client, and other_root has to precede stranger.
struct Pki {
  ca::testing::TestCert root = ca::testing::MakeCA("front door root");
  ca::testing::TestCert leaf = ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  ca::testing::TestCert other_root = ca::testing::MakeCA("stranger root");
  ca::testing::TestCert client = Client(root, "front door client");
  ca::testing::TestCert stranger = Client(other_root, "stranger client");

  static ca::testing::TestCert Client(const ca::testing::TestCert& issuer, const char* name) {
    ca::testing::CertOptions s;
    s.common_name = name;
    s.client_auth = true;
    return ca::testing::MakeCert(s, &issuer);
  }
};

// Shared by the tests in this file so that the keys and certificates are made once. It is never
// freed, so references to it stay valid until the process ends.
const Pki& ThePki() {
  static const Pki* pki = new Pki();
  return *pki;
}

// Serves one connection at a time through Secure, answers with a line that
// says what was negotiated, and hands each outcome to the test.
class FrontDoor {
 public:
  // Port 0 lets the system choose a free port; Port reads it back for the client's command line.
  explicit FrontDoor(Layer layer) : layer_(std::move(layer)) {
    ln_ = *net::ListenTCP(w_.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    asio::co_spawn(w_.ex(), Serve(), asio::detached);
  }
  // Closing the listener makes the pending Accept fail, which is what ends the loop in Serve.
  ~FrontDoor() { (void)ln_->Close(); }
  uint16_t Port() const { return ln_->Addr().Port(); }

  // The next connection's outcome, within a bound.
  std::optional<Outcome> Next() {
    // Waits up to ten seconds, 200 rounds of 50 ms, and returns the oldest outcome first.
    for (int i = 0; i < 200; ++i) {
      {
        // The lock is dropped before the sleep below; held through it, it would keep Push from
        // delivering the outcome being waited for.
        std::lock_guard lock(mu_);
        if (!outcomes_.empty()) {
          Outcome o = outcomes_.front();
          outcomes_.erase(outcomes_.begin());
          return o;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto accepting = ln_->Accept();
      auto c = co_await std::move(accepting);
      if (!c) co_return;
      auto one = One(*c);
      // Waiting for One before the next Accept keeps outcomes in the order of the connections.
      co_await std::move(one);
    }
  }

  asio::awaitable<void> One(std::shared_ptr<net::Conn> raw) {
    Outcome o;
    auto securing = Secure(layer_, raw, 10s);
    auto secured = co_await std::move(securing);
    // On failure the outcome holds just the error, and there is nothing to close, since Secure has
    // already closed raw. The other fields keep their defaults, so tests should not compare them.
    if (!secured) {
      o.error = secured.error().Message();
      Push(std::move(o));
      co_return;
    }
    // The cast relies on the layers in these tests having a context set: with a plain layer Secure
    // would return the raw connection, which is no TLSConn.
    auto conn = std::dynamic_pointer_cast<component::tls::TLSConn>(*secured);
    auto st = conn->State();
    o.version = st.version;
    o.alpn = st.negotiated_protocol;
    o.client_certs = st.peer_certificates.size();
    o.engine = std::dynamic_pointer_cast<component::tls::UConn>(conn) != nullptr;
    (void)conn->SetDeadline(net::DeadlineClock::now() + 10s);
    // What the client sent, and whether the read worked, is ignored: the handshake is what is
    // being tested, and the reply goes out either way.
    std::byte buf[1024];
    auto reading = conn->Read(buf);
    (void)co_await std::move(reading);
    const std::string line = "front door " + o.version + " alpn=" + o.alpn + "\n";
    auto writing = conn->Write(net::testing::Bytes(line));
    (void)co_await std::move(writing);
    (void)conn->Close();
    // Pushed last, so once a test holds a successful outcome, the attempt to reply is over and the
    // connection is closed.
    Push(std::move(o));
  }

  void Push(Outcome o) {
    // Push runs on the worker and Next on the test's thread, so both take the lock around
    // outcomes_.
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(o));
  }

  Layer layer_;
  Worker w_;
  std::shared_ptr<net::Listener> ln_;
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
};

enum class Peer { kOpenSSL13, kOpenSSL12, kGnutls, kGnutls12, kCurl };
// Which certificate the client presents: none, one issued by the root the server trusts, or one
// issued by a root it doesn't know.
enum class Offer { kNone, kOurs, kStranger };

// One row of the table: how the client is started, how the server is set up, and what must come
// out. The expectations hold for both servers, except on_engine, which applies to the layer that
// may use the engine.
struct Case {
  const char* name;
  Peer peer;
  const char* client_alpn;  // "" for none
  // The server's order wins: a client offering "http/1.1,h2" to {"h2", "http/1.1"} ends up with
  // h2.
  std::vector<std::string> server_alpn;
  ca::ClientAuthType auth = ca::ClientAuthType::kNoClientCert;
  // A row that writes {} here gets the enumerator with value zero and not this default, so kNone
  // has to stay first in Offer.
  Offer offer = Offer::kNone;
  // What both sides must see; error "" for success.
  const char* version = "TLSv1.3";
  const char* alpn = "";
  const char* error = "";
  // Counts all the certificates in the connection's state, not just the client's own: the table
  // expects 2 for our client and 1 for the stranger.
  size_t client_certs = 0;
  // False in the rows limited to TLS 1.2, and in the one where an http/1.1 client meets an h2
  // server: there the handshake is expected to succeed on OpenSSL with no protocol chosen.
  bool on_engine = true;  // where the layer that may use the engine runs it
};

// clang-format off
const Case kCases[] = {
    {"tls13 h2 by our order", Peer::kOpenSSL13, "http/1.1,h2", {"h2", "http/1.1"}, {}, {}, "TLSv1.3", "h2"},
    {"tls12 only", Peer::kOpenSSL12, "h2", {"h2"}, {}, {}, "TLSv1.2", "h2", "", 0, false},
    {"tls13 no alpn asked", Peer::kOpenSSL13, "", {"h2"}, {}, {}, "TLSv1.3", ""},
    {"tls13 http/1.1 client to an h2 server", Peer::kOpenSSL13, "http/1.1", {"h2"}, {}, {}, "TLSv1.3", "", "",
     0, false},
    {"tls13 no protocol in common", Peer::kOpenSSL13, "spdy/1", {"h2", "http/1.1"}, {}, {}, "", "",
     "tls: client requested unsupported application protocols"},
    {"tls13 client certificate required and sent", Peer::kOpenSSL13, "", {},
     ca::ClientAuthType::kRequireAndVerifyClientCert, Offer::kOurs, "TLSv1.3", "", "", 2},
    {"tls13 client certificate required, none sent", Peer::kOpenSSL13, "", {},
     ca::ClientAuthType::kRequireAndVerifyClientCert, Offer::kNone, "", "",
     "tls: client didn't provide a certificate"},
    {"tls13 client certificate of a stranger", Peer::kOpenSSL13, "", {},
     ca::ClientAuthType::kRequireAndVerifyClientCert, Offer::kStranger, "", "",
     "tls: failed to verify certificate: x509: unable to get local issuer certificate"},
    {"tls13 any client certificate", Peer::kOpenSSL13, "", {}, ca::ClientAuthType::kRequireAnyClientCert,
     Offer::kStranger, "TLSv1.3", "", "", 1},
    {"tls13 verified if given, none given", Peer::kOpenSSL13, "", {},
     ca::ClientAuthType::kVerifyClientCertIfGiven, Offer::kNone, "TLSv1.3", ""},
    {"tls12 client certificate required, none sent", Peer::kOpenSSL12, "", {},
     ca::ClientAuthType::kRequireAndVerifyClientCert, Offer::kNone, "", "",
     "tls: client didn't provide a certificate"},
    {"gnutls tls13", Peer::kGnutls, "http/1.1", {"h2", "http/1.1"}, {}, {}, "TLSv1.3", "http/1.1"},
    {"gnutls tls12", Peer::kGnutls12, "http/1.1", {"http/1.1"}, {}, {}, "TLSv1.2", "http/1.1", "", 0, false},
    {"curl h2", Peer::kCurl, "", {"h2", "http/1.1"}, {}, {}, "TLSv1.3", "h2"},
};
// clang-format on

std::string Write(const TempDir& dir, const char* name, const std::string& content) {
  auto p = dir.Path() / name;
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

// Builds the shell command for one client and writes the files it names into dir, so dir has to
// live until the command has ended. The chosen certificate is used by the openssl commands alone;
// a row with an offer needs one of those peers.
std::string PeerCommand(const Case& c, const TempDir& dir, uint16_t port) {
  const Pki& pki = ThePki();
  const std::string ca_file = Write(dir, "ca.pem", pki.root.pem);
  const ca::testing::TestCert* offered = c.offer == Offer::kOurs       ? &pki.client
                                         : c.offer == Offer::kStranger ? &pki.stranger
                                                                       : nullptr;
  std::string cert, key;
  if (offered) {
    cert = Write(dir, "client.pem", offered->pem);
    key = Write(dir, "client.key", offered->key_pem);
  }
  const std::string p = std::to_string(port);
  // The doubled backslashes leave \r and \n for the shell's printf to turn into line ends.
  const std::string request = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | ";
  switch (c.peer) {
    case Peer::kOpenSSL13:
    case Peer::kOpenSSL12: {
      // The client is stopped after 20 seconds, inside the 30 that the tests give RunShell. With
      // -quiet, s_client also keeps reading after its piped input ends, so it is still there for
      // the server's line.
      std::string cmd = request + "timeout 20 openssl s_client -quiet -connect 127.0.0.1:" + p +
                        " -servername localhost -CAfile " + ca_file +
                        (c.peer == Peer::kOpenSSL13 ? " -tls1_3" : " -tls1_2");
      if (*c.client_alpn) cmd += std::string(" -alpn ") + c.client_alpn;
      if (offered) cmd += " -cert " + cert + " -key " + key;
      return cmd + " 2>&1";
    }
    case Peer::kGnutls:
    case Peer::kGnutls12:
      // gnutls-cli has no switch for one version here; the TLS 1.2 case takes TLS 1.3 out of the
      // NORMAL set instead.
      return request + "timeout 20 gnutls-cli --x509cafile=" + ca_file + " --port=" + p +
             " --sni-hostname=localhost --verify-hostname=localhost" +
             (*c.client_alpn ? std::string(" --alpn=") + c.client_alpn : std::string()) +
             (c.peer == Peer::kGnutls12 ? " --priority=NORMAL:-VERS-TLS1.3" : "") +
             " 127.0.0.1 2>&1";
    case Peer::kCurl:
      return "curl -sS --max-time 20 --http2 --cacert " + ca_file + " --resolve localhost:" + p +
             ":127.0.0.1 https://localhost:" + p + "/ 2>&1";
  }
  return "";
}

// Both variants get the same config and differ in the function that builds the context, so a
// difference in outcome comes from the server that ran the handshake.
Layer LayerFor(const Case& c, bool engine_allowed) {
  const Pki& pki = ThePki();
  auto cfg = std::make_shared<ca::Config>();
  cfg->certificates = {*ca::X509KeyPair(pki.leaf.pem, pki.leaf.key_pem)};
  cfg->next_protos = c.server_alpn;
  cfg->client_auth = c.auth;
  cfg->client_cas = std::make_shared<ca::CertPool>();
  // Only our own root goes into the pool, which is what makes the stranger's certificate fail in
  // the modes that verify.
  cfg->client_cas->AppendCertsFromPEM(pki.root.pem);
  Layer layer;
  layer.openssl = engine_allowed ? *component::tls::NewServerContext(cfg)
                                 : *component::tls::detail::NewOpenSSLServerContext(cfg);
  return layer;
}

TEST(FrontDoorPeer, EngineAndOpenSSLServersAgree) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.peer == Peer::kGnutls || c.peer == Peer::kGnutls12) {
      // Without gnutls-cli its rows are passed over and the rest of the table still runs.
      if (common::testutil::FindProgram("gnutls-cli").empty()) continue;
    }
    for (bool engine_allowed : {true, false}) {
      SCOPED_TRACE(engine_allowed ? "engine allowed" : "OpenSSL only");
      TempDir dir{"front-door-peer"};
      Layer layer = LayerFor(c, engine_allowed);
      // Checks the premise of the comparison: if the first layer could not use the engine, both
      // runs would test OpenSSL and agree trivially.
      ASSERT_EQ(component::tls::ServerMayRunOnEngine(*layer.openssl), engine_allowed);
      FrontDoor door(layer);
      // RunShell returns once the client has ended or its time is up, so the outcome is normally
      // waiting when Next is called.
      auto r = common::testutil::RunShell(PeerCommand(c, dir, door.Port()), 30s);
      auto o = door.Next();
      ASSERT_TRUE(o) << r.output;
      EXPECT_EQ(o->error, c.error) << r.output;
      // A failed handshake records nothing but its error, so there is nothing further to compare.
      if (*c.error) continue;
      // With the engine allowed, "tls12 only" still expects false, as its on_engine is false; held
      // to OpenSSL, every row expects false.
      EXPECT_EQ(o->engine, engine_allowed && c.on_engine);
      EXPECT_EQ(o->version, c.version);
      EXPECT_EQ(o->alpn, c.alpn);
      EXPECT_EQ(o->client_certs, c.client_certs);
      // curl speaks HTTP/2 over h2 and drops our plain line.
      if (c.peer != Peer::kCurl) {
        // Finding the line in the client's output shows that data sent after the handshake arrived
        // and could be read there.
        EXPECT_NE(r.output.find("front door " + std::string(c.version)), std::string::npos) << r.output;
      }
    }
  }
}

// Settings the engine does not serve as OpenSSL does keep every handshake
// on OpenSSL.
TEST(FrontDoorPeer, SettingsOnlyOpenSSLServesStayOnIt) {
  struct Setting {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*apply)(ca::Config&);
    bool engine;
  };
  // The engine answers TLS 1.3 hellos, which explains the results: a list of TLS 1.2 suites or a
  // minimum of TLS 1.3 takes nothing from it, while a maximum of TLS 1.2 leaves it nothing to
  // answer. A restricted group list also keeps the server on OpenSSL.
  const Setting kSettings[] = {
      {"plain", [](ca::Config&) {}, true},
      {"TLS 1.2 suites",
       [](ca::Config& c) {
         c.cipher_suites = {0xc02b, 0xc02f};
       },
       true},
      {"at most TLS 1.2", [](ca::Config& c) { c.max_version = 0x0303; }, false},
      {"at least TLS 1.3", [](ca::Config& c) { c.min_version = 0x0304; }, true},
      {"groups", [](ca::Config& c) { c.curve_preferences = {23}; }, false},
  };
  const Pki& pki = ThePki();
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    auto cfg = std::make_shared<ca::Config>();
    cfg->certificates = {*ca::X509KeyPair(pki.leaf.pem, pki.leaf.key_pem)};
    // Applied before the context is built, since the choice of server is made from the finished
    // config.
    s.apply(*cfg);
    auto ctx = component::tls::NewServerContext(cfg);
    ASSERT_TRUE(ctx) << ctx.error().Message();
    EXPECT_EQ(component::tls::ServerMayRunOnEngine(**ctx), s.engine);
    Layer layer;
    layer.openssl = *ctx;
    FrontDoor door(layer);
    TempDir dir{"front-door-peer"};
    // A TLS 1.3 client with no ALPN and no certificate, so the setting under test is what decides
    // between the servers.
    Case plain{"", Peer::kOpenSSL13, "", {}};
    auto r = common::testutil::RunShell(PeerCommand(plain, dir, door.Port()), 30s);
    auto o = door.Next();
    ASSERT_TRUE(o) << r.output;
    if (cfg->max_version == 0x0303) {
      // The exact text is left open: what matters is that the server reports a failure instead of
      // falling back to some other version.
      EXPECT_NE(o->error, "");  // a TLS 1.3-only client meets a TLS 1.2 server
      continue;
    }
    EXPECT_EQ(o->error, "") << r.output;
    EXPECT_EQ(o->engine, s.engine);
  }
}

// Either server issues one TLS 1.3 ticket per full handshake, and none
// with tickets switched off.
TEST(FrontDoorPeer, OneTicketUnlessSwitchedOff) {
  const Pki& pki = ThePki();
  // All four combinations are run, because the two servers have separate ticket code and each must
  // obey the switch.
  for (bool disabled : {false, true}) {
    for (bool engine_allowed : {true, false}) {
      SCOPED_TRACE(std::string(disabled ? "tickets off" : "tickets on") +
                   (engine_allowed ? ", engine allowed" : ", OpenSSL only"));
      auto cfg = std::make_shared<ca::Config>();
      cfg->certificates = {*ca::X509KeyPair(pki.leaf.pem, pki.leaf.key_pem)};
      cfg->session_tickets_disabled = disabled;
      Layer layer;
      layer.openssl = engine_allowed ? *component::tls::NewServerContext(cfg)
                                     : *component::tls::detail::NewOpenSSLServerContext(cfg);
      FrontDoor door(layer);
      TempDir dir{"front-door-peer"};
      Case plain{"", Peer::kOpenSSL13, "", {}};
      std::string cmd = PeerCommand(plain, dir, door.Port());
      // -msg makes s_client print the protocol messages it sends and receives. The option goes in
      // front of -connect, which the command built for an openssl peer contains.
      cmd.insert(cmd.find(" -connect"), " -msg");
      auto r = common::testutil::RunShell(cmd, 30s);
      auto o = door.Next();
      ASSERT_TRUE(o) << r.output;
      ASSERT_EQ(o->error, "") << r.output;
      EXPECT_EQ(o->engine, engine_allowed);
      size_t tickets = 0;
      // "<<<" marks received messages, so this steps through the handshake messages from the
      // server; starting again at at + 1 keeps the search moving.
      for (size_t at = r.output.find("<<< TLS 1.3, Handshake"); at != std::string::npos;
           at = r.output.find("<<< TLS 1.3, Handshake", at + 1)) {
        // The search for the name stays within one line, so a ticket further down isn't counted
        // again for an earlier message. On a last line without a newline, substr stops at the end
        // of the output.
        const size_t eol = r.output.find('\n', at);
        if (r.output.substr(at, eol - at).find("NewSessionTicket") != std::string::npos) ++tickets;
      }
      EXPECT_EQ(tickets, disabled ? 0u : 1u) << r.output;
    }
  }
}

}  // namespace
}  // namespace tarvok::listener::tls
