/*
 * Runs real TLS handshakes over loopback TCP and checks what each end reports, from settled
 * session details down to exact error texts. Most tests build a fresh client and server
 * configuration, change a few settings, and pass both to HandshakeBoth, which returns each end's
 * status and connection for the checks that follow. The two ends live on separate Workers, so one
 * can wait for the other without blocking it. Tests that need a silent peer leave the server end
 * as plain TCP, or stop using it after the handshake. The lifetime tests keep only weak pointers,
 * so they must give up each strong reference of their own before they wait for expiry.
 */
#include "component/tls/conn.h"

#include <array>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/conn.h"
#include "common/net/layer.h"
#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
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
using testing::ExpectCarriesData;
using testing::PairOf;
using testing::PoolOf;
using testing::TestPki;
using testing::WriteString;

// Holds just what NewServerContext demands, a certificate. Each call returns a new object, so a
// test can change its copy without touching another case.
std::shared_ptr<ca::Config> ServerConfig() {
  auto cfg = std::make_shared<ca::Config>();
  cfg->certificates = {PairOf(TestPki().server)};
  return cfg;
}

// Trusts the test root alone and expects the name the test server's leaf is used under. Name and
// roots are both set, so a handshake passes the real checks unless a test changes one of them; the
// object is new on each call.
std::shared_ptr<ca::Config> ClientConfig(std::string name = "server.test") {
  auto cfg = std::make_shared<ca::Config>();
  cfg->server_name = std::move(name);
  cfg->root_cas = PoolOf(TestPki().ca);
  return cfg;
}

// Both connections are filled in even when a handshake failed, so a test can still read the state
// or the pending alert from them. Closing them is left to the test.
struct Outcome {
  Status client;
  Status server;
  std::shared_ptr<TLSConn> client_conn;
  std::shared_ptr<TLSConn> server_conn;
};

// Handshakes both ends of a loopback TCP pair at once.
Outcome HandshakeBoth(Worker& a, Worker& b, std::shared_ptr<ca::Config> client_cfg,
            std::shared_ptr<ca::Config> server_cfg) {
  // The client end runs on a and the server end on b; the coroutines below are started on the
  // matching executors.
  auto pair = TcpPair(a.ex(), b.ex());
  Outcome out;
  // The result is dereferenced unchecked, so both configurations must be ones the library accepts.
  // Refused configurations are tested through NewClientContext and NewServerContext instead.
  out.client_conn = *Client(pair.client, std::shared_ptr<const ca::Config>(client_cfg));
  out.server_conn = *Server(pair.server, std::shared_ptr<const ca::Config>(server_cfg));
  // The server has to be started in the background first: Await holds this thread until the client
  // is done, and the client cannot finish without the server's answers.
  auto s = asio::co_spawn(b.ex(), DoHandshake(out.server_conn, {}), asio::use_future);
  out.client = Await(a.ex(), DoHandshake(out.client_conn, {}));
  // Neither handshake has a deadline. A client that gave up would leave the server waiting for its
  // next message, and s.get() below would wait with it; closing the client's connection ends that
  // wait.
  if (!out.client) (void)out.client_conn->Close();
  out.server = s.get();
  if (!out.server) (void)out.server_conn->Close();
  return out;
}

// The ends settle on a session, each reports its own view of it, and 200000 bytes then pass
// between them.
TEST(TLSConn, CarriesDataAndReportsTheSession) {
  Worker a, b;
  auto client_cfg = ClientConfig();
  client_cfg->next_protos = {"h2", "http/1.1"};
  auto server_cfg = ServerConfig();
  // Both lists hold the same protocols in opposite order. The client's order would pick h2 and the
  // server's picks http/1.1, so the result shows whose order counts.
  server_cfg->next_protos = {"http/1.1", "h2"};
  auto o = HandshakeBoth(a, b, client_cfg, server_cfg);
  ASSERT_TRUE(o.client) << o.client.error().Message();
  ASSERT_TRUE(o.server) << o.server.error().Message();

  auto cs = o.client_conn->State();
  auto ss = o.server_conn->State();
  EXPECT_TRUE(cs.handshake_complete);
  EXPECT_EQ(cs.version, "TLSv1.3");
  // The server's preference decides.
  EXPECT_EQ(cs.negotiated_protocol, "http/1.1");
  EXPECT_EQ(ss.negotiated_protocol, "http/1.1");
  // The name comes from ClientConfig's default and reached the server as SNI; the server's own
  // configuration sets no name.
  EXPECT_EQ(ss.server_name, "server.test");
  // Only the leaf is expected, since the server was configured with no further certificate. Its
  // bytes must equal the DER the server was given.
  ASSERT_EQ(cs.peer_certificates.size(), 1u);
  EXPECT_EQ(std::string(cs.peer_certificates[0].begin(), cs.peer_certificates[0].end()),
            TestPki().server.der);
  // The server asked for no client certificate and the client had none configured, so there is
  // nothing to report.
  EXPECT_TRUE(ss.peer_certificates.empty());

  // Written from a coroutine on the other worker: the connection hops over.
  ExpectCarriesData(a, b, b, o.client_conn, o.server_conn, 200000);
  (void)o.client_conn->Close();
  (void)o.server_conn->Close();
}

// Each case has a setup that alters both configurations and an error that is a prefix of the
// client's message. An empty error means that both ends must succeed, which lets the table also
// hold settings that switch checks off.
TEST(TLSConn, VerificationFailures) {
  Worker a, b;
  auto cases = testing::CommonVerifyCases();
  // The wrong name and the empty root pool would each fail verification, so success shows that the
  // flag turns off both checks.
  cases.push_back({"skip verify", [](ca::Config& c, ca::Config&) {
                     c.server_name = "other.test";
                     c.root_cas = std::make_shared<ca::CertPool>();
                     c.insecure_skip_verify = true;
                   }, ""});
  // Name and expiry would both fail the normal check, which is switched off here. The verifier is
  // made from the fingerprint of the same leaf the server presents, so it accepts.
  cases.push_back({"leaf pin accepts a wrong name and an expired leaf",
                   [](ca::Config& c, ca::Config& s) {
                     s.certificates = {PairOf(testing::ExpiredLeaf())};
                     c.server_name = "other.test";
                     c.insecure_skip_verify = true;
                     c.verify_peer_certificate = *ca::NewFingerprintVerifier(
                         ca::CalculateFingerprint(testing::ExpiredLeaf().DER()), nullptr);
                   },
                   ""});
  // The lists share no entry, and the handshake must fail instead of going on without a protocol.
  // Only the common "tls: " prefix is required, not the exact wording.
  cases.push_back({"no common protocol",
                   [](ca::Config& c, ca::Config& s) {
                     c.next_protos = {"spdy/3"};
                     s.next_protos = {"h2"};
                   },
                   "tls: "});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client_cfg = ClientConfig();
    auto server_cfg = ServerConfig();
    // Setup runs on the working defaults, so a case states only what differs from a handshake that
    // succeeds.
    c.setup(*client_cfg, *server_cfg);
    auto o = HandshakeBoth(a, b, client_cfg, server_cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(o.client) << o.client.error().Message();
      EXPECT_TRUE(o.server) << o.server.error().Message();
    } else {
      ASSERT_FALSE(o.client);
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the message begins with c.error.
      EXPECT_EQ(o.client.error().Message().rfind(c.error, 0), 0u) << o.client.error().Message();
      EXPECT_FALSE(o.server);
    }
    (void)o.client_conn->Close();
    (void)o.server_conn->Close();
  }
}

// Tries the client authentication modes with a certificate from the test CA, one from elsewhere,
// or none, and checks whether the server accepts. The verdict is read from the server's handshake,
// because the client's may have succeeded before its certificate was refused.
TEST(TLSConn, ClientCertificates) {
  Worker a, b;
  // Made with no issuer, so it does not chain to the test CA that the server trusts.
  auto stranger = MakeCert(CertOptions{}, nullptr);
  // A null cert means that the client offers none; ok is the outcome expected of the server.
  struct Case {
    ca::ClientAuthType auth;
    const TestCert* cert;
    bool ok;
  };
  const Case cases[] = {
      {ca::ClientAuthType::kRequireAndVerifyClientCert, &TestPki().client, true},
      {ca::ClientAuthType::kRequireAndVerifyClientCert, nullptr, false},
      {ca::ClientAuthType::kRequireAndVerifyClientCert, &stranger, false},
      {ca::ClientAuthType::kVerifyClientCertIfGiven, nullptr, true},
      {ca::ClientAuthType::kVerifyClientCertIfGiven, &stranger, false},
      {ca::ClientAuthType::kRequireAnyClientCert, &stranger, true},
      {ca::ClientAuthType::kRequireAnyClientCert, nullptr, false},
      {ca::ClientAuthType::kRequestClientCert, &stranger, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.auth) << " " << (c.cert != nullptr));
    auto client_cfg = ClientConfig();
    if (c.cert) client_cfg->certificates = {PairOf(*c.cert)};
    auto server_cfg = ServerConfig();
    server_cfg->client_auth = c.auth;
    // The pool is set in every case, even for modes that do not check the chain. The stranger is
    // accepted under kRequireAnyClientCert because of the mode, not because a pool is absent.
    server_cfg->client_cas = PoolOf(TestPki().ca);
    auto o = HandshakeBoth(a, b, client_cfg, server_cfg);
    // In TLS 1.3 the client learns of a refused certificate on its first
    // read; the server's handshake fails either way.
    if (o.client && !c.ok) {
      // Reading until the stream ends brings out the server's refusal. It must arrive as a TLS
      // error; a plain end of stream would look to the caller like a normal close.
      auto r = Await(a.ex(), ReadAll(o.client_conn));
      EXPECT_NE(r.err, lib::runtime::ErrEOF());
      EXPECT_EQ(r.err.Message().rfind("tls: ", 0), 0u) << r.err.Message();
    }
    EXPECT_EQ(bool(o.server), c.ok) << (o.server ? "" : o.server.error().Message());
    // An accepted certificate is reported even where its chain was not checked, so a server using
    // the request-only mode can see the stranger's certificate too.
    if (c.ok && c.cert) {
      auto peers = o.server_conn->State().peer_certificates;
      ASSERT_EQ(peers.size(), 1u);
      EXPECT_EQ(std::string(peers[0].begin(), peers[0].end()), c.cert->der);
    }
    (void)o.client_conn->Close();
    (void)o.server_conn->Close();
  }
}

TEST(TLSConn, HandshakeEndsAtTheDeadlineOrWithTheContext) {
  Worker a, b;
  {
    // The server end stays plain TCP and never answers the client's hello, so only the deadline
    // can end this handshake.
    auto pair = TcpPair(a.ex(), b.ex());
    auto c = *Client(pair.client, std::shared_ptr<const ca::Config>(ClientConfig()));
    // The deadline sits on the connection and the handshake gets an empty context, so the error
    // must be the connection's time-out. The next block reverses this and expects the context's
    // own error.
    ASSERT_TRUE(c->SetDeadline(common::net::DeadlineClock::now() + 100ms));
    auto st = Await(a.ex(), DoHandshake(c, {}));
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), lib::runtime::ErrTimeout())) << st.error().Message();
    (void)c->Close();
    (void)pair.server->Close();
  }
  {
    auto pair = TcpPair(a.ex(), b.ex());
    auto c = *Client(pair.client, std::shared_ptr<const ca::Config>(ClientConfig()));
    // No deadline is set on the connection here. The context's limit of 100ms must end the
    // handshake, with ErrDeadlineExceeded and not ErrTimeout.
    auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), 100ms);
    auto st = Await(a.ex(), DoHandshake(c, ctx));
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), lib::runtime::ErrDeadlineExceeded())) << st.error().Message();
    // The outcome stays.
    EXPECT_FALSE(Await(a.ex(), DoHandshake(c, {})));
    (void)c->Close();
    (void)pair.server->Close();
  }
}

// The server sends the chain it was given, no more and no less: a leaf under
// an intermediate verifies against the root alone only if the intermediate
// goes along, and a leaf given alone goes alone.
TEST(TLSConn, ServerSendsItsConfiguredChain) {
  // Signed by the test root and marked as a CA, so it can issue the leaf below. The client trusts
  // only the root and must receive this certificate to link the two.
  static const auto* intermediate = new ca::testing::TestCert([] {
    ca::testing::CertOptions o;
    o.common_name = "test intermediate";
    o.is_ca = true;
    return ca::testing::MakeCert(o, &TestPki().ca);
  }());
  static const auto* under = new ca::testing::TestCert(ca::testing::MakeLeaf(*intermediate, {"server.test"}));
  // Here sent is the number of certificates the client must see: 2 for a leaf with its
  // intermediate, 1 for a leaf alone.
  struct Case {
    const char* name;
    ca::KeyPair served;
    size_t sent;
    const char* error;  // empty: the handshake succeeds
  };
  const Case cases[] = {
      {"leaf and intermediate", PairOf(*under, intermediate), 2, ""},
      {"leaf under the root", PairOf(TestPki().server), 1, ""},
      {"intermediate left out", PairOf(*under), 1,
       "tls: failed to verify certificate: x509: unable to get local issuer certificate"},
  };
  Worker a, b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_cfg = std::make_shared<ca::Config>();
    server_cfg->certificates = {c.served};
    auto o = HandshakeBoth(a, b, ClientConfig(), server_cfg);
    if (*c.error == '\0') {
      ASSERT_TRUE(o.client) << o.client.error().Message();
      EXPECT_EQ(o.client_conn->State().peer_certificates.size(), c.sent);
    } else {
      ASSERT_FALSE(o.client);
      EXPECT_EQ(o.client.error().Message(), c.error);
      // Without a chain check the client sees what was sent.
      auto unchecked = ClientConfig();
      // The refused handshake is repeated with verification off, against the same server
      // configuration. Seeing one certificate then shows that the server added nothing to the lone
      // leaf.
      unchecked->insecure_skip_verify = true;
      auto u = HandshakeBoth(a, b, unchecked, server_cfg);
      ASSERT_TRUE(u.client) << u.client.error().Message();
      EXPECT_EQ(u.client_conn->State().peer_certificates.size(), c.sent);
      (void)u.client_conn->Close();
      (void)u.server_conn->Close();
    }
    (void)o.client_conn->Close();
    (void)o.server_conn->Close();
  }
}

// Closes one direction only, then checks that the server sees a clean end, that its reply still
// arrives, and that the client's own writes are refused.
TEST(TLSConn, CloseWriteSendsCloseNotifyAndKeepsReading) {
  Worker a, b;
  auto o = HandshakeBoth(a, b, ClientConfig(), ServerConfig());
  ASSERT_TRUE(o.client && o.server);
  ASSERT_TRUE(Await(a.ex(), WriteString(o.client_conn, "last words")).has_value());
  ASSERT_TRUE(o.client_conn->CloseWrite());
  // ReadAll returns although the TCP connection is still open: close_notify alone ends the stream,
  // and it comes after the data written before it.
  auto r = Await(b.ex(), ReadAll(o.server_conn));
  EXPECT_EQ(r.data, "last words");
  EXPECT_TRUE(r.err == lib::runtime::ErrEOF()) << r.err.Message();
  // The other direction still works.
  ASSERT_TRUE(Await(b.ex(), WriteString(o.server_conn, "reply")).has_value());
  // Reads exactly the 5 bytes of "reply", because the server has not ended its direction yet and a
  // read to the end would keep waiting.
  EXPECT_EQ(Await(a.ex(), ReadN(o.client_conn, 5)), "reply");
  auto w = Await(a.ex(), WriteString(o.client_conn, "more"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "tls: protocol is shutdown");
  (void)o.server_conn->Close();
  // The server's Close must also reach the client as a clean end of stream, not as a cut
  // connection.
  auto end = Await(a.ex(), ReadAll(o.client_conn));
  EXPECT_TRUE(end.err == lib::runtime::ErrEOF()) << end.err.Message();
  (void)o.client_conn->Close();
}

// A Close while a read waits on a peer that neither sends nor closes ends
// the read at once, and nothing of the connection stays behind: the read's
// coroutines hold the connection, so a read left pending would keep it, its
// SSL object and the wrapped connection alive for as long as the peer stays
// silent.
TEST(TLSConn, CloseEndsAPendingReadAndFreesTheConnection) {
  struct Case {
    const char* name;
    bool handshaken;     // else the read runs the handshake
    bool from_elsewhere;  // the read is awaited on another executor
    bool close_write;     // close_notify went out before the read
    bool close_first;     // the read starts after the Close
  };
  const Case cases[] = {
      {"after the handshake", true, false, false, false},
      {"after the handshake, read from another executor", true, true, false, false},
      {"after close_notify went out", true, false, true, false},
      {"during the handshake the read started", false, false, false, false},
      {"read started after the Close", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New workers for each case. They are declared before the connections, so they are destroyed
    // after them.
    Worker a, b, elsewhere;
    std::shared_ptr<TLSConn> client;
    std::shared_ptr<common::net::Conn> server;  // stays open and silent
    if (c.handshaken) {
      auto o = HandshakeBoth(a, b, ClientConfig(), ServerConfig());
      ASSERT_TRUE(o.client && o.server);
      // The Outcome goes out of scope with this block and drops its own references. That leaves
      // client as the test's only strong handle, without which the weak pointers below could not
      // expire.
      client = o.client_conn;
      server = o.server_conn;
    } else {
      auto pair = TcpPair(a.ex(), b.ex());
      // The server end is never wrapped in TLS, so the handshake that the read starts gets no
      // answer and stays pending.
      client = *Client(pair.client, std::shared_ptr<const ca::Config>(ClientConfig()));
      server = pair.server;
    }
    // Weak pointers observe the TLS connection and the wrapped one separately, since either could
    // be kept alive without the other.
    std::weak_ptr<TLSConn> weak_tls = client;
    std::weak_ptr<common::net::Conn> weak_raw =
        std::dynamic_pointer_cast<common::net::SecureLayer>(client)->RawConn();
    if (c.close_write) {
      ASSERT_TRUE(client->CloseWrite());
      // Waits until the server has seen the end of the stream, so close_notify has certainly gone
      // out before the read starts.
      auto end = Await(b.ex(), ReadAll(server));
      EXPECT_TRUE(end.err == lib::runtime::ErrEOF()) << end.err.Message();
    }
    if (c.close_first) { ASSERT_TRUE(client->Close()); }
    // The read fills this buffer, so it has to stay alive until the read has ended.
    auto buf = std::make_shared<std::array<std::byte, 64>>();
    // A future lets the test wait for a limited time, both to see that the read is still pending
    // and to fail instead of hanging if Close does not end it.
    auto read = asio::co_spawn(c.from_elsewhere ? elsewhere.ex() : a.ex(),
                               client->Read(*buf), asio::use_future);
    if (!c.close_first) {
      // The read is parked on the silent peer.
      EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
      ASSERT_TRUE(client->Close());
    }
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto r = read.get();
    ASSERT_FALSE(r.has_value());
    // The same error is required in every case, whether Close hit a read, the handshake inside a
    // read, or came before the read began.
    EXPECT_TRUE(Is(r.error(), lib::runtime::ErrClosed())) << r.error().Message();
    // Drops the test's last strong handle; from here only leftovers of the read could keep the
    // connection alive.
    client.reset();
    // The coroutines unwind on the connection's executor after the result
    // is handed over; wait for that, boundedly.
    for (int i = 0; i < 200 && !(weak_tls.expired() && weak_raw.expired()); ++i) {
      // At most 200 rounds of 10ms, about two seconds; the loop stops as soon as both connections
      // are gone.
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(weak_tls.expired());
    EXPECT_TRUE(weak_raw.expired());
    (void)server->Close();
  }
}

// A read given up at an emulated deadline leaves the real read running on
// the TLS connection; closing the wrapper must still end it and free both.
TEST(TLSConn, CloseEndsAReadLeftBehindByADeadlineWrapper) {
  Worker a, b;
  auto o = HandshakeBoth(a, b, ClientConfig(), ServerConfig());
  ASSERT_TRUE(o.client && o.server);
  std::weak_ptr<TLSConn> weak_tls = o.client_conn;
  std::weak_ptr<common::net::Conn> weak_raw =
      std::dynamic_pointer_cast<common::net::SecureLayer>(o.client_conn)->RawConn();
  // The exchange moves the handle out of the Outcome, so the wrapper holds the reference the test
  // had. A copy left in o would keep the connection alive whatever Close did.
  auto outer = common::net::deadline::NewConn(std::exchange(o.client_conn, nullptr));
  ASSERT_TRUE(outer->SetReadDeadline(common::net::DeadlineClock::now() + 50ms));
  auto buf = std::make_shared<std::array<std::byte, 64>>();
  // The server sends nothing, so the read can only end at the 50ms deadline.
  auto timed_out = Await(a.ex(), outer->Read(*buf));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(Is(timed_out.error(), lib::runtime::ErrTimeout())) << timed_out.error().Message();
  // Closing the wrapper has to reach the TLS connection beneath it, as the test has no other
  // handle through which to end the read left there.
  ASSERT_TRUE(outer->Close());
  outer.reset();
  for (int i = 0; i < 200 && !(weak_tls.expired() && weak_raw.expired()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(weak_tls.expired());
  EXPECT_TRUE(weak_raw.expired());
  (void)o.server_conn->Close();
}

// Unusable settings must be refused when the context is made, before there is any connection to
// fail on.
TEST(TLSConn, ConfigurationErrorsComeFirst) {
  auto no_name = std::make_shared<ca::Config>();
  auto r = NewClientContext(no_name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  auto no_cert = NewServerContext(std::make_shared<ca::Config>());
  ASSERT_FALSE(no_cert);
  // Settings the implementation cannot follow at all are refused, not
  // silently dropped.
  struct Bad {
    // The error here is a fragment that may stand anywhere in the message, unlike the prefixes
    // used in the handshake tables.
    const char* name;
    std::function<void(ca::Config&)> set;
    const char* error;
  };
  const Bad bad[] = {
      {"unknown suites", [](ca::Config& c) { c.cipher_suites = {0xfefe}; }, "cipher suites"},
      {"only TLS 1.3 suites", [](ca::Config& c) { c.cipher_suites = {0x1301}; }, "cipher suites"},
      {"unknown curves", [](ca::Config& c) { c.curve_preferences = {0x11ec}; }, "curves"},
      {"minimum above maximum",
       [](ca::Config& c) {
         // 0x0304 is TLS 1.3 and 0x0303 is TLS 1.2, so no version lies in the range.
         c.min_version = 0x0304;
         c.max_version = 0x0303;
       },
       "no TLS version"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // Starts from a configuration that is accepted, so the one changed setting is what causes the
    // refusal.
    auto cfg = ClientConfig();
    b.set(*cfg);
    auto ctx = NewClientContext(cfg);
    ASSERT_FALSE(ctx);
    EXPECT_NE(ctx.error().Message().find(b.error), std::string::npos) << ctx.error().Message();
  }
}

// Each row adjusts both ends and states the version, and where it matters the suite, that they
// must agree on. Rows with ok false need the client's handshake to fail, since the ends have
// nothing in common.
TEST(TLSConn, VersionSuiteAndCurveSettings) {
  struct Case {
    const char* name;
    std::function<void(ca::Config&)> client, server;
    bool ok;
    const char* version;
    const char* suite;  // empty: any
  };
  // In the curve rows, 29 against 24 has no overlap and fails, while {0x11ec, 24} against 24 meets
  // at 24. The first entry of that list is refused when it stands alone, as
  // ConfigurationErrorsComeFirst checks, but does no harm beside a usable one.
  const Case cases[] = {
      {"defaults", [](ca::Config&) {}, [](ca::Config&) {}, true, "TLSv1.3", ""},
      {"client at most 1.2", [](ca::Config& c) { c.max_version = 0x0303; }, [](ca::Config&) {}, true,
       "TLSv1.2", ""},
      {"client at least 1.3, server at most 1.2", [](ca::Config& c) { c.min_version = 0x0304; },
       [](ca::Config& c) { c.max_version = 0x0303; }, false, "", ""},
      {"client's TLS 1.2 suite",
       [](ca::Config& c) {
         // The version is capped because the chosen suite belongs to TLS 1.2; at TLS 1.3 the list
         // would not decide the result.
         c.max_version = 0x0303;
         c.cipher_suites = {0xc02c};
       },
       [](ca::Config&) {}, true, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"no shared curve", [](ca::Config& c) { c.curve_preferences = {29}; },
       [](ca::Config& c) { c.curve_preferences = {24}; }, false, "", ""},
      {"shared curve", [](ca::Config& c) { c.curve_preferences = {0x11ec, 24}; },
       [](ca::Config& c) { c.curve_preferences = {24}; }, true, "TLSv1.3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker a, b;
    auto client_cfg = ClientConfig();
    c.client(*client_cfg);
    auto server_cfg = ServerConfig();
    c.server(*server_cfg);
    auto o = HandshakeBoth(a, b, client_cfg, server_cfg);
    if (!c.ok) {
      EXPECT_FALSE(o.client);
      continue;
    }
    ASSERT_TRUE(o.client) << o.client.error().Message();
    EXPECT_EQ(o.client_conn->State().version, c.version);
    if (*c.suite) { EXPECT_EQ(o.client_conn->State().cipher_suite, c.suite); }
    (void)o.client_conn->Close();
    (void)o.server_conn->Close();
  }
}

// One client context serves connections made on many threads, which OpenSSL
// may run in different library contexts: each must keep the configuration's
// protocols, chain and host check and client certificate.
TEST(TLSConn, OneContextServesConnectionsMadeOnManyThreads) {
  Worker a, b;
  struct Case {
    const char* name;
    std::function<void(ca::Config&, ca::Config&)> setup;
    // The prefix is compared with the client's message only; the server's error is not checked.
    std::string error;  // a prefix of the client's; empty: both succeed
  };
  const Case cases[] = {
      {"verified chain and protocols", [](ca::Config&, ca::Config&) {}, ""},
      {"wrong name", [](ca::Config& c, ca::Config&) { c.server_name = "other.test"; },
       "tls: failed to verify certificate: x509: hostname mismatch"},
      {"client certificate",
       [](ca::Config& c, ca::Config& s) {
         c.certificates = {PairOf(TestPki().client)};
         s.client_auth = ca::ClientAuthType::kRequireAndVerifyClientCert;
         s.client_cas = PoolOf(TestPki().ca);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client_cfg = ClientConfig();
    client_cfg->next_protos = {"h2"};
    auto server_cfg = ServerConfig();
    server_cfg->next_protos = {"h2"};
    c.setup(*client_cfg, *server_cfg);
    // Both contexts are made once per case, on the test's own thread, and then shared by all six
    // rounds. Making them inside the loop would leave nothing shared to test.
    auto client_ctx = *NewClientContext(client_cfg);
    auto server_ctx = *NewServerContext(server_cfg);
    // More threads than library contexts, each making its connection itself.
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      Outcome o;
      // Each thread is joined at once, so rounds run one after another and only the creating
      // thread changes. The join also makes it sound to capture by reference and to read the
      // outcome afterwards, where a failed ASSERT can leave the test itself.
      std::thread([&] {
        auto pair = TcpPair(a.ex(), b.ex());
        o.client_conn = *Client(pair.client, client_ctx);
        o.server_conn = *Server(pair.server, server_ctx);
        auto s = asio::co_spawn(b.ex(), DoHandshake(o.server_conn, {}), asio::use_future);
        o.client = Await(a.ex(), DoHandshake(o.client_conn, {}));
        // Ends the server's handshake when the client refused it, as in HandshakeBoth; otherwise
        // s.get() could wait forever.
        if (!o.client) (void)o.client_conn->Close();
        o.server = s.get();
      }).join();
      if (c.error.empty()) {
        ASSERT_TRUE(o.client) << o.client.error().Message();
        ASSERT_TRUE(o.server) << o.server.error().Message();
        EXPECT_EQ(o.client_conn->State().negotiated_protocol, "h2");
        // The server must see as many certificates as the client was configured with: 0 in the
        // first case, 1 in the client certificate case.
        EXPECT_EQ(o.server_conn->State().peer_certificates.size(),
                  client_cfg->certificates.size());
        ExpectCarriesData(a, b, a, o.client_conn, o.server_conn, 5000);
      } else {
        // Every round must fail with the same reason. A success on some thread would mean that the
        // host check was lost there.
        ASSERT_FALSE(o.client);
        EXPECT_EQ(o.client.error().Message().rfind(c.error, 0), 0u) << o.client.error().Message();
      }
      (void)o.client_conn->Close();
      (void)o.server_conn->Close();
    }
  }
}

}  // namespace
}  // namespace tarvok::component::tls
