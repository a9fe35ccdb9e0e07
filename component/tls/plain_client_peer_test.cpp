// The plain TLS client, which shakes hands on the engine's own TLS when its
// settings allow, held side by side with the OpenSSL client against openssl
// s_server over TLS 1.2 and 1.3: both must accept the same servers and
// refuse the same ones with the same error. Every server runs on 127.0.0.1
// with a free port, as a child of this test stopped by its process id.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/fingerprint.h"
#include "component/ca/testing.h"
#include "component/tls/client_choice.h"
#include "component/tls/conn.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace net = common::net;
using namespace std::chrono_literals;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadAll;
using net::testing::Worker;

using common::testutil::FreeTCPPort;
using common::testutil::TempDir;
using Child = common::testutil::PeerProcess;
using ca::testing::CertOptions;
using ca::testing::MakeCert;
using ca::testing::TestCert;

// The temporary stream closes at the end of the statement, so the content is on disk before
// s_server starts and reads it.
void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// The initialisers read root and other_root, so those two must stay declared ahead of the
// certificates they sign.
struct Certs {
  TestCert root = ca::testing::MakeCA("plain client root");
  TestCert other_root = ca::testing::MakeCA("some other root");
  TestCert leaf = ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  // Signed by the same root and for the same name as leaf, with a validity that ended 24 hours
  // ago, so the date is the one thing wrong with it.
  TestCert expired = [this] {
    CertOptions o;
    o.common_name = "localhost";
    o.dns_names = {"localhost"};
    o.not_before = -std::chrono::hours(48);
    o.not_after = -std::chrono::hours(24);
    return MakeCert(o, &root);
  }();
  // Carries the right name but is signed by other_root, which ConfigFor never puts in the client's
  // pool; the chain is therefore its only fault.
  TestCert stranger = ca::testing::MakeLeaf(other_root, {"localhost"}, {});
  TestCert client = [this] {
    CertOptions o;
    o.common_name = "plain client";
    o.client_auth = true;
    return MakeCert(o, &root);
  }();
};

// Built on first use and never freed, so the references handed out stay valid until the process
// ends and all servers and clients work with the same keys.
const Certs& TheCerts() {
  static const Certs* certs = new Certs();
  return *certs;
}

// openssl s_server serving one certificate over one TLS version, answering
// each request with a page that names the protocol.
struct SServer {
  // Declared before child, so the child process object is destroyed first and the directory with
  // its key files and log outlives it.
  TempDir dir{"plain-client-peer"};
  uint16_t port = FreeTCPPort();
  std::unique_ptr<Child> child;

  SServer(const TestCert& served, const std::string& version_flag, bool require_client_cert) {
    WriteFile(dir.Path() / "ca.pem", TheCerts().root.pem);
    WriteFile(dir.Path() / "cert.pem", served.pem);
    WriteFile(dir.Path() / "key.pem", served.key_pem);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-cert",
                                     (dir.Path() / "cert.pem").string(), "-key",
                                     (dir.Path() / "key.pem").string(), version_flag, "-www",
                                     "-quiet"};
    if (require_client_cert) {
      // The capital -Verify makes the server demand a client certificate rather than merely ask
      // for one. The CA file holds root, which signed the client's certificate.
      argv.insert(argv.end(), {"-Verify", "1", "-CAfile", (dir.Path() / "ca.pem").string()});
    }
    child = std::make_unique<Child>(argv, dir.Path() / "s_server.log");
  }
};

// version and page stay empty unless the handshake succeeded.
struct Fetch {
  Status handshake;
  std::string version;
  std::string page;
};

// Dial and set-up failures are stored in handshake too, so the caller has one place to look. The
// same function serves both implementations; which one runs depends on the context passed in.
asio::awaitable<Fetch> GetPage(uint16_t port, std::shared_ptr<const TLSContext> ctx) {
  Fetch out;
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dialing);
  if (!raw) {
    out.handshake = Fail(raw.error());
    co_return out;
  }
  auto made = Client(*raw, std::move(ctx));
  if (!made) {
    out.handshake = Fail(made.error());
    co_return out;
  }
  auto c = *made;
  auto handshaking = c->Handshake({});
  out.handshake = co_await std::move(handshaking);
  if (out.handshake) {
    out.version = c->State().version;
    // With HTTP/1.0 the server closes after its answer, which is what lets ReadAll finish.
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    auto request = c->Write(Bytes(get));
    (void)co_await std::move(request);
    auto read_all = ReadAll(c);
    auto all = co_await std::move(read_all);
    out.page = all.data;
  }
  (void)c->Close();
  co_return out;
}

enum class Served { kLeaf, kExpired, kStranger };
// A SHA-256 pin, which replaces the chain and name check.
enum class Pin { kNone, kServed, kOther };

// The fields are filled by position in kCases, so a new one belongs at the end with a default;
// otherwise the existing rows would shift.
struct Case {
  const char* name;
  Served served;
  const char* version_flag;  // s_server's
  const char* server_name;
  bool skip_verify = false;
  bool client_cert = false;
  // Empty: the handshake succeeds; else a part of the error both report.
  const char* error = "";
  Pin pin = Pin::kNone;
};

const TestCert& ServedCert(Served s) {
  switch (s) {
    case Served::kLeaf: return TheCerts().leaf;
    case Served::kExpired: return TheCerts().expired;
    case Served::kStranger: return TheCerts().stranger;
  }
  // Reached by no enumerator; it gives the function a return value on the path after the switch.
  return TheCerts().leaf;
}

// Failing rows break one thing at a time, so the expected text names a single cause. "tls13
// expired, unchecked" is wrong in both date and name, and must still connect. "tls13 expired,
// pinned" passes because a matching pin takes the place of the date check.
const Case kCases[] = {
    {"tls13 trusted", Served::kLeaf, "-tls1_3", "localhost"},
    {"tls12 trusted", Served::kLeaf, "-tls1_2", "localhost"},
    {"tls13 by address", Served::kLeaf, "-tls1_3", "127.0.0.1"},
    {"tls12 client certificate", Served::kLeaf, "-tls1_2", "localhost", false, true},
    {"tls13 client certificate", Served::kLeaf, "-tls1_3", "localhost", false, true},
    {"tls13 wrong name", Served::kLeaf, "-tls1_3", "elsewhere.test", false, false,
     "hostname mismatch"},
    {"tls12 wrong name", Served::kLeaf, "-tls1_2", "elsewhere.test", false, false,
     "hostname mismatch"},
    {"tls13 wrong address", Served::kLeaf, "-tls1_3", "127.0.0.2", false, false,
     "IP address mismatch"},
    {"tls13 expired", Served::kExpired, "-tls1_3", "localhost", false, false, "expired"},
    {"tls12 expired", Served::kExpired, "-tls1_2", "localhost", false, false, "expired"},
    {"tls13 unknown issuer", Served::kStranger, "-tls1_3", "localhost", false, false,
     "local issuer"},
    {"tls12 unknown issuer", Served::kStranger, "-tls1_2", "localhost", false, false,
     "local issuer"},
    {"tls13 expired, unchecked", Served::kExpired, "-tls1_3", "elsewhere.test", true},
    {"tls12 unknown issuer, unchecked", Served::kStranger, "-tls1_2", "", true},
    {"tls13 expired, pinned", Served::kExpired, "-tls1_3", "localhost", false, false, "",
     Pin::kServed},
    {"tls12 pinned to another", Served::kLeaf, "-tls1_2", "localhost", false, false,
     "fingerprints do not match", Pin::kOther},
    {"tls13 pinned to another", Served::kLeaf, "-tls1_3", "localhost", false, false,
     "fingerprints do not match", Pin::kOther},
};

// Both clients of a case are built from this one configuration, so a difference in outcome comes
// from the implementation and not from the settings.
std::shared_ptr<ca::Config> ConfigFor(const Case& c) {
  auto cfg = std::make_shared<ca::Config>();
  cfg->server_name = c.server_name;
  cfg->insecure_skip_verify = c.skip_verify;
  cfg->root_cas = std::make_shared<ca::CertPool>();
  cfg->root_cas->AppendCertsFromPEM(TheCerts().root.pem);
  if (c.client_cert) {
    cfg->certificates = {*ca::X509KeyPair(TheCerts().client.pem, TheCerts().client.key_pem)};
  }
  if (c.pin != Pin::kNone) {
    // kServed pins the very certificate the server presents. kOther pins other_root, which no row
    // serves, so the comparison is bound to fail.
    const TestCert& pinned = c.pin == Pin::kServed ? ServedCert(c.served) : TheCerts().other_root;
    cfg->verify_peer_certificate =
        *ca::NewFingerprintVerifier(ca::CalculateFingerprint(pinned.DER()), nullptr);
    // Turns off the ordinary chain and name check but not the callback, which alone decides from
    // here on; the "pinned to another" rows depend on it still being called.
    cfg->insecure_skip_verify = true;
  }
  return cfg;
}

TEST(PlainClientPeer, EngineAndOpenSSLAgreeWithOpensslServer) {
  Worker w;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SServer s(ServedCert(c.served), c.version_flag, c.client_cert);
    // The child needs a moment before it listens; dialing earlier would fail with a refused
    // connection and not with the error under test.
    ASSERT_TRUE(s.child->WaitForTCPPort(s.port)) << s.child->Log();
    auto cfg = ConfigFor(c);
    auto engine_ctx = *NewClientContext(cfg);
    auto openssl_ctx = *detail::NewOpenSSLClientContext(cfg);
    // Without these two assertions a change in the engine's choice could leave the test comparing
    // OpenSSL with itself, and it would still pass.
    ASSERT_TRUE(detail::ClientRunsOnEngine(*engine_ctx));
    ASSERT_FALSE(detail::ClientRunsOnEngine(*openssl_ctx));

    auto ours = Await(w.ex(), GetPage(s.port, engine_ctx));
    auto theirs = Await(w.ex(), GetPage(s.port, openssl_ctx));
    const std::string want_version = std::string(c.version_flag) == "-tls1_3" ? "TLSv1.3" : "TLSv1.2";
    if (*c.error == '\0') {
      ASSERT_TRUE(ours.handshake) << ours.handshake.error().Message();
      ASSERT_TRUE(theirs.handshake) << theirs.handshake.error().Message();
      EXPECT_EQ(ours.version, want_version);
      EXPECT_EQ(theirs.version, want_version);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The page text then confirms the version from the server's side.
      EXPECT_EQ(ours.page.rfind("HTTP/1.0 200 ok", 0), 0u) << ours.page.substr(0, 200);
      EXPECT_NE(ours.page.find(want_version), std::string::npos);
      // The page describes the client's certificate, and "plain client" is its common name: proof
      // that the certificate really was sent.
      if (c.client_cert) EXPECT_NE(ours.page.find("plain client"), std::string::npos);
    } else {
      ASSERT_FALSE(ours.handshake) << "the engine's client accepted it";
      ASSERT_FALSE(theirs.handshake) << "OpenSSL's client accepted it";
      // The complete messages must be equal, so looking for the expected part in one of them is
      // enough.
      EXPECT_EQ(ours.handshake.error().Message(), theirs.handshake.error().Message());
      EXPECT_NE(ours.handshake.error().Message().find(c.error), std::string::npos)
          << ours.handshake.error().Message();
    }
    s.child->Stop();
  }
}

// Settings the engine's plain hello does not speak as OpenSSL would keep the
// client on OpenSSL, which still serves them.
TEST(PlainClientPeer, SettingsOnlyOpenSSLSpeaksStayOnIt) {
  struct Setting {
    const char* name;
    // A plain function pointer suffices, as the lambdas in the table capture nothing.
    void (*apply)(ca::Config&);
  };
  const Setting kSettings[] = {
      {"suites", [](ca::Config& c) { c.cipher_suites = {0xc02b}; }},
      {"groups", [](ca::Config& c) { c.curve_preferences = {23}; }},
      {"renegotiation",
       [](ca::Config& c) { c.renegotiation = ca::RenegotiationSupport::kRenegotiateOnceAsClient; }},
  };
  Worker w;
  // One server handles all settings in turn, since they change the client alone.
  SServer s(TheCerts().leaf, "-tls1_2", false);
  ASSERT_TRUE(s.child->WaitForTCPPort(s.port)) << s.child->Log();
  for (const Setting& setting : kSettings) {
    SCOPED_TRACE(setting.name);
    // The same values as the "tls12 trusted" row, which does run on the engine. Whatever moves the
    // client to OpenSSL must therefore be the one setting applied on top.
    Case plain{"", Served::kLeaf, "-tls1_2", "localhost"};
    auto cfg = ConfigFor(plain);
    setting.apply(*cfg);
    auto ctx = *NewClientContext(cfg);
    EXPECT_FALSE(detail::ClientRunsOnEngine(*ctx));
    auto f = Await(w.ex(), GetPage(s.port, ctx));
    ASSERT_TRUE(f.handshake) << f.handshake.error().Message();
    EXPECT_EQ(f.version, "TLSv1.2");
  }
  s.child->Stop();
}

}  // namespace
}  // namespace tarvok::component::tls
