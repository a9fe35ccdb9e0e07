// TLS against independent implementations: the HTTPS listener driven by
// curl over HTTP/1.1 and HTTP/2, and the TLS client against openssl
// s_server with and without client certificates, over TLS 1.2 and 1.3, on
// our engine beside OpenSSL's client. Every peer runs on
// 127.0.0.1 with a free port, as a child of this test that is stopped by its
// process id.
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/fingerprint.h"
#include "component/ca/testing.h"
#include "component/tls/client_choice.h"
#include "component/tls/conn.h"
#include "component/tls/https.h"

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
using common::testutil::ReadFile;
using common::testutil::TempDir;
using Child = common::testutil::PeerProcess;
using ca::testing::CertOptions;
using ca::testing::MakeCert;
using ca::testing::TestCert;

// The stream is a temporary, so the file is flushed and closed before this returns, and a child
// started next reads the full content. Binary mode keeps the bytes as given, which the echo upload
// needs.
void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Runs curl to completion; its exit status (0 on success) and output file.
struct CurlResult {
  // Stays -1 when the wait brings no status or curl ended by a signal, so comparing with 0 covers
  // those cases too.
  int status = -1;
  std::string body;
  // Holds curl's error text and, where the arguments send -w to stderr, that text as well.
  std::string log;
};

// The caller's arguments follow the fixed ones. curl pairs -o options with URLs in order, so the
// output file named here belongs to the first URL, and a caller with a second URL adds a second -o
// for it.
CurlResult Curl(const TempDir& dir, std::vector<std::string> args) {
  // Numbers the runs so that each has its own output and log; a run that writes nothing can't be
  // mistaken for an earlier one that did.
  static std::atomic<int> n{0};
  int id = n++;
  fs::path out = dir.Path() / ("curl-" + std::to_string(id) + ".out");
  fs::path log = dir.Path() / ("curl-" + std::to_string(id) + ".log");
  std::vector<std::string> argv = {"curl", "-sS", "-k", "--max-time", "30", "-o", out.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, log);
  CurlResult r;
  // Longer than curl's own limit of 30 seconds, so a stuck transfer normally ends as a curl exit
  // status with a message in the log, not as a missing status.
  if (auto st = c.Wait(40s); st && WIFEXITED(*st)) r.status = WEXITSTATUS(*st);
  r.body = ReadFile(out);
  r.log = c.Log();
  return r;
}

// --- the HTTPS listener under curl -----------------------------------------

std::string BigBody() {
  std::string s(2 << 20, '\0');
  // 7 and 26 share no factor, so the text runs through all 26 letters (a, h, o, v, c, ...) before
  // it repeats. 100000 leaves 4 when divided by 26, so neighbouring chunks of the /big answer
  // start at different letters and swapping them shows up in the comparison.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Answers the HTTP/2 requests of the listener by target. The writer and request are shared
// pointers taken by value, so the coroutine frame keeps them alive across its suspensions. A path
// that sets no status is answered with 200, as the /hello check shows.
asio::awaitable<void> Handle(std::shared_ptr<ResponseWriter> w, std::shared_ptr<Request> r) {
  if (r->target == "/echo") {
    std::string body;
    std::vector<std::byte> buf(8192);
    for (;;) {
      auto reading = r->body->Read(buf);
      auto n = co_await std::move(reading);
      // The end of the body and a failed read both leave the loop here. The whole upload is
      // collected before the answer starts, and a body cut short is caught by the test's
      // comparison.
      if (!n) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    w->ResponseHeader().emplace_back("Content-Type", "application/octet-stream");
    auto echoing = w->Write(Bytes(body));
    (void)co_await std::move(echoing);
    co_return;
  }
  if (r->target == "/big") {
    // Built on the first request and kept for the whole process, so the views handed to Write
    // below stay valid however long a write is suspended.
    static const std::string big = BigBody();
    // 2097152 bytes make 21 writes: 20 of 100000 and a last one of 97152, which substr shortens by
    // itself.
    for (size_t off = 0; off < big.size(); off += 100000) {
      auto part = std::string_view(big).substr(off, 100000);
      auto writing = w->Write(std::as_bytes(std::span(part.data(), part.size())));
      // A failed write ends the answer, since later parts would leave a gap in the body.
      if (!co_await std::move(writing)) co_return;
    }
    co_return;
  }
  if (r->target == "/missing") {
    // A status without a body. The test requests this beside /big to have two different answers on
    // parallel streams.
    w->WriteHeader(404);
    co_return;
  }
  w->ResponseHeader().emplace_back("X-Served-By", "h2");
  // The text outlives the write: a span into a temporary would dangle.
  const std::string greeting = "hello " + r->proto + " " + r->method + " " + r->host;
  auto greeting_write = w->Write(Bytes(greeting));
  (void)co_await std::move(greeting_write);
}

// What Accept hands over is served as HTTP/1.1 by hand: one request, one
// answer, then close.
asio::awaitable<void> ServeHttp1(std::shared_ptr<net::Listener> ln, std::shared_ptr<std::atomic<int>> accepted) {
  // Connections are served one after another: the next Accept waits until the current answer is
  // written and its connection closed. That is enough here because the test waits for each curl
  // run before it starts the next.
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    // The way out of the loop, taken when Accept fails, as it does once the test has closed the
    // listener.
    if (!c) co_return;
    // Counted before anything is read, so a connection that reaches Accept shows up whatever it
    // then sends. The test relies on this to see that HTTP/2 stays away from here.
    accepted->fetch_add(1);
    std::string req;
    std::byte buf[2048];
    // Searches all that has been collected, not just the latest piece, so a blank line split
    // between two reads is still found.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto reading = (*c)->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) break;
      req.append(reinterpret_cast<const char*>(buf), *n);
    }
    std::string body = "hello http/1.1";
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    auto answering = (*c)->Write(Bytes(resp));
    (void)co_await std::move(answering);
    (void)(*c)->Close();
  }
}

// One listener serves both protocols: HTTP/1.1 connections come out of Accept and go to
// ServeHttp1, while HTTP/2 ones are answered by the server's handler. The different bodies and the
// accept counter tell which way a request went.
TEST(HttpsListenerPeer, CurlOverHttp1AndHttp2) {
  TempDir dir{"tls-peer"};
  Worker w;
  auto root = ca::testing::MakeCA("peer root");
  auto leaf = ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  auto cfg = std::make_shared<ca::Config>();
  cfg->certificates = {*ca::X509KeyPair(leaf.pem, leaf.key_pem)};
  auto srv = std::make_shared<HttpServer>();
  srv->handler = Handle;
  srv->read_header_timeout = 10s;
  // Port 0 lets the system choose. The socket is already listening when this returns, so curl can
  // connect at once, and the real port is read back from the address below.
  auto inner = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  auto ln = NewListenerForHttps(inner, srv, cfg);
  // Shared with the detached accept loop, which holds its own reference and may still be running
  // when the test body ends.
  auto accepted = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(w.ex(), ServeHttp1(ln, accepted), asio::detached);
  std::string base = "https://127.0.0.1:" + std::to_string(ln->Addr().Port());

  // %{stderr} sends the -w text to curl's error stream, which lands in the log. With -sS a
  // successful run prints nothing else there, so the log can be compared exactly with the version.
  auto h1 = Curl(dir, {"--http1.1", "-w", "%{stderr}%{http_version}", base + "/hello"});
  ASSERT_EQ(h1.status, 0) << h1.log;
  EXPECT_EQ(h1.body, "hello http/1.1");
  EXPECT_EQ(h1.log, "1.1");
  EXPECT_EQ(accepted->load(), 1);

  auto h2 = Curl(dir, {"--http2", "-D", (dir.Path() / "h2.headers").string(), "-w",
                       "%{stderr}%{http_version}", base + "/hello"});
  ASSERT_EQ(h2.status, 0) << h2.log;
  // The host the handler sees includes the port, because curl names a port that isn't the default
  // for https.
  EXPECT_EQ(h2.body, "hello HTTP/2.0 GET 127.0.0.1:" + std::to_string(ln->Addr().Port()));
  EXPECT_EQ(h2.log, "2");
  auto headers = ReadFile(dir.Path() / "h2.headers");
  EXPECT_NE(headers.find("HTTP/2 200"), std::string::npos) << headers;
  // HTTP/2 carries field names in lower case, so the handler's X-Served-By arrives like this.
  EXPECT_NE(headers.find("x-served-by: h2"), std::string::npos) << headers;

  // A large request body comes back whole: flow control follows the
  // handler's reads.
  std::string upload(3 << 20, '\0');
  // Values run from 0 to 250 with a period of 251, a prime. Blocks whose size is a power of two
  // therefore never line up with the pattern, and a lost or repeated block changes the bytes. Zero
  // bytes and newlines are among them.
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 31 % 251);
  WriteFile(dir.Path() / "upload.bin", upload);
  // --data-binary sends the file unchanged, where plain --data would strip newlines.
  auto echo = Curl(dir, {"--http2", "--data-binary", "@" + (dir.Path() / "upload.bin").string(),
                         base + "/echo"});
  ASSERT_EQ(echo.status, 0) << echo.log;
  // Compared inside EXPECT_TRUE so that a mismatch prints the received size and not megabytes of
  // bytes.
  EXPECT_TRUE(echo.body == upload) << echo.body.size();

  // A large response is streamed through the writer's queue; several
  // streams share one connection.
  auto big = Curl(dir, {"--http2", "--parallel", "-o", (dir.Path() / "big2.out").string(),
                        "-w", "%{stderr}%{http_code} ", base + "/big", base + "/missing"});
  // The 404 doesn't make curl fail: without --fail an HTTP error status still counts as a finished
  // transfer.
  ASSERT_EQ(big.status, 0) << big.log;
  EXPECT_TRUE(big.body == BigBody()) << big.body.size();
  // Parallel transfers may finish in either order, so the two codes are searched for and not
  // compared as one string.
  EXPECT_NE(big.log.find("200"), std::string::npos) << big.log;
  EXPECT_NE(big.log.find("404"), std::string::npos) << big.log;

  // None of the HTTP/2 connections went to Accept.
  EXPECT_EQ(accepted->load(), 1);
  (void)ln->Close();
}

// --- the TLS client against openssl s_server --------------------------------

struct SServer {
  // Member order matters. The certificates are made from root and so follow it, and child comes
  // last, so it is destroyed first, while the directory with its files still exists.
  TempDir dir{"tls-peer"};
  ca::testing::TestCert root = ca::testing::MakeCA("s_server root");
  ca::testing::TestCert leaf = ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  ca::testing::TestCert client = [this] {
    ca::testing::CertOptions s;
    s.common_name = "tls peer client";
    s.client_auth = true;
    return ca::testing::MakeCert(s, &root);
  }();
  uint16_t port = FreeTCPPort();
  std::unique_ptr<Child> child;

  // The PEM files are written before the child starts, since openssl loads them at startup. -www
  // makes it answer a request with a status page, in which the tests look for the protocol and the
  // client certificate's name.
  explicit SServer(bool require_client_cert) {
    WriteFile(dir.Path() / "ca.pem", root.pem);
    WriteFile(dir.Path() / "cert.pem", leaf.pem);
    WriteFile(dir.Path() / "key.pem", leaf.key_pem);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", (dir.Path() / "cert.pem").string(),
                                     "-key", (dir.Path() / "key.pem").string(),
                                     "-www", "-quiet"};
    // Capital -Verify demands a client certificate, where -verify would merely ask for one. The
    // number is the allowed chain depth, and -CAfile names the root that the certificate must lead
    // to.
    if (require_client_cert) {
      argv.insert(argv.end(), {"-Verify", "1", "-CAfile", (dir.Path() / "ca.pem").string()});
    }
    child = std::make_unique<Child>(argv, dir.Path() / "s_server.log");
  }

  // Builds a new configuration on each call, so a test may change its copy, such as the server
  // name, without touching another's.
  std::shared_ptr<ca::Config> Config(bool with_client_cert) {
    auto cfg = std::make_shared<ca::Config>();
    cfg->server_name = "localhost";
    cfg->root_cas = std::make_shared<ca::CertPool>();
    cfg->root_cas->AppendCertsFromPEM(root.pem);
    if (with_client_cert) cfg->certificates = {*ca::X509KeyPair(client.pem, client.key_pem)};
    return cfg;
  }
};

// What one GetPage brings back. A failed dial or an unusable configuration is also reported in
// handshake, and in those cases the other fields stay empty.
struct Fetch {
  Status handshake;
  // What ended the reading of the page. It is kept apart from handshake because a TLS 1.3 server
  // can refuse a client after the client's own handshake has succeeded.
  Error read_err;
  std::string page;
  std::string version;
};

// Dials, shakes hands and fetches one page. Taking a finished context lets a caller choose between
// the engine's client and OpenSSL's and compare the two on the same steps.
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
    // An HTTP/1.0 request without keep-alive: the server closes after the page, which is what lets
    // ReadAll finish. The result of the write is dropped because a refusal by the peer shows up in
    // the read that follows.
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    auto request = c->Write(Bytes(get));
    (void)co_await std::move(request);

    auto read_all = ReadAll(c);
    auto all = co_await std::move(read_all);
    out.page = all.data;
    out.read_err = all.err;
  }
  (void)c->Close();
  co_return out;
}

asio::awaitable<Fetch> GetPage(uint16_t port, std::shared_ptr<ca::Config> cfg) {
  auto ctx = NewClientContext(std::move(cfg));
  // A context that can't be built counts as a failed handshake, so callers have one place to look
  // for errors.
  if (!ctx) co_return Fetch{Fail(ctx.error()), {}, {}, {}};
  auto fetching = GetPage(port, std::move(*ctx));
  co_return co_await std::move(fetching);
}

TEST(TLSClientPeer, AgainstOpensslServer) {
  Worker w;
  SServer s(false);
  // The child starts on its own time; dialing before it listens would be refused and look like a
  // TLS failure.
  ASSERT_TRUE(s.child->WaitForTCPPort(s.port)) << s.child->Log();
  auto f = Await(w.ex(), GetPage(s.port, s.Config(false)));
  ASSERT_TRUE(f.handshake) << f.handshake.error().Message();
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(f.page.rfind("HTTP/1.0 200 ok", 0), 0u) << f.page.substr(0, 200);
  EXPECT_NE(f.page.find("TLSv1.3"), std::string::npos);

  // The name is checked against the certificate.
  auto wrong = s.Config(false);
  wrong->server_name = "elsewhere.test";
  auto bad = Await(w.ex(), GetPage(s.port, wrong));
  ASSERT_FALSE(bad.handshake);
  EXPECT_NE(bad.handshake.error().Message().find("hostname mismatch"), std::string::npos)
      << bad.handshake.error().Message();
  s.child->Stop();
}

TEST(TLSClientPeer, ClientCertificatesAgainstOpensslServer) {
  Worker w;
  SServer s(true);
  ASSERT_TRUE(s.child->WaitForTCPPort(s.port)) << s.child->Log();
  auto with = Await(w.ex(), GetPage(s.port, s.Config(true)));
  ASSERT_TRUE(with.handshake) << with.handshake.error().Message();
  EXPECT_EQ(with.page.rfind("HTTP/1.0 200 ok", 0), 0u) << with.page.substr(0, 200);
  // The page describes the certificate the client presented, so finding its common name proves
  // that it was sent and not just that the handshake passed.
  EXPECT_NE(with.page.find("tls peer client"), std::string::npos) << with.page;

  // Without one the server refuses: in TLS 1.3 the client learns it from the
  // alert that follows its handshake.
  auto without = Await(w.ex(), GetPage(s.port, s.Config(false)));
  // A failed handshake is already the refusal this test wants. Only a handshake that succeeded
  // needs the checks below: no page, and an error that names the reason.
  if (without.handshake) {
    EXPECT_TRUE(without.page.empty()) << without.page.substr(0, 200);
    // A plain end of stream would mean the server hung up without saying why.
    EXPECT_NE(without.read_err, lib::runtime::ErrEOF());
    // The alert is named: "certificate_required" by our engine's client,
    // "certificate required" in OpenSSL's reason text.
    const std::string& said = without.read_err.Message();
    EXPECT_TRUE(said.find("certificate_required") != std::string::npos ||
                said.find("certificate required") != std::string::npos)
        << said;
  }
  s.child->Stop();
}

// --- the plain client on the engine beside OpenSSL's, against s_server -----
//
// A plain client whose settings the engine speaks shakes hands on it; both
// must accept the same servers over TLS 1.2 and 1.3 and refuse the same
// ones with the same error.

struct Certs {
  TestCert root = ca::testing::MakeCA("plain client root");
  TestCert other_root = ca::testing::MakeCA("some other root");
  TestCert leaf = ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  // Valid from 48 to 24 hours before now. It has the right name and a trusted issuer, so the date
  // alone makes it fail.
  TestCert expired = [this] {
    CertOptions o;
    o.common_name = "localhost";
    o.dns_names = {"localhost"};
    o.not_before = -std::chrono::hours(48);
    o.not_after = -std::chrono::hours(24);
    return MakeCert(o, &root);
  }();
  // Right name and valid dates, but issued by a root that ConfigFor never puts in the pool, which
  // gives the "local issuer" error.
  TestCert stranger = ca::testing::MakeLeaf(other_root, {"localhost"}, {});
  TestCert client = [this] {
    CertOptions o;
    o.common_name = "plain client";
    o.client_auth = true;
    return MakeCert(o, &root);
  }();
};

// Made on first use and shared by all cases, so keys are generated once. It is never destroyed, so
// references into it stay valid until the process ends.
const Certs& TheCerts() {
  static const Certs* certs = new Certs();
  return *certs;
}

// openssl s_server serving one certificate over one TLS version, answering
// each request with a page that names the protocol.
struct VersionedServer {
  TempDir dir{"plain-client-peer"};
  uint16_t port = FreeTCPPort();
  std::unique_ptr<Child> child;

  // The flag holds the server to one TLS version, so the client has to settle on that one. Client
  // certificates are checked against the common root whichever certificate is served, even the
  // stranger's.
  VersionedServer(const TestCert& served, const std::string& version_flag, bool require_client_cert) {
    WriteFile(dir.Path() / "ca.pem", TheCerts().root.pem);
    WriteFile(dir.Path() / "cert.pem", served.pem);
    WriteFile(dir.Path() / "key.pem", served.key_pem);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-cert",
                                     (dir.Path() / "cert.pem").string(), "-key",
                                     (dir.Path() / "key.pem").string(), version_flag, "-www",
                                     "-quiet"};
    if (require_client_cert) {
      argv.insert(argv.end(), {"-Verify", "1", "-CAfile", (dir.Path() / "ca.pem").string()});
    }
    child = std::make_unique<Child>(argv, dir.Path() / "s_server.log");
  }
};

enum class Served { kLeaf, kExpired, kStranger };
// A SHA-256 pin, which replaces the chain and name check.
enum class Pin { kNone, kServed, kOther };

// The defaults let a row stop early: four values describe a verified handshake without a client
// certificate that must succeed. Values go by position, so a row that expects an error has to
// spell out both flags first.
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
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator is left out of the switch.
  return TheCerts().leaf;
}

// Each row that must fail departs from a good setup in one respect, so its error can have only one
// cause. The first unchecked row is wrong in two, date and name, and still has to succeed, because
// skip_verify drops both checks.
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
    // kServed pins the very certificate the server will present; kOther pins a root that no case
    // serves, so it can't match.
    const TestCert& pinned = c.pin == Pin::kServed ? ServedCert(c.served) : TheCerts().other_root;
    cfg->verify_peer_certificate =
        *ca::NewFingerprintVerifier(ca::CalculateFingerprint(pinned.DER()), nullptr);
    // Set after the case's own value so that it overrides it: the pin alone then decides. In
    // "tls13 expired, pinned" skip_verify is false in the row, and without this line the date
    // would fail the handshake although the pin matches.
    cfg->insecure_skip_verify = true;
  }
  return cfg;
}

TEST(PlainClientPeer, EngineAndOpenSSLAgreeWithOpensslServer) {
  Worker w;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because its certificate, version and client certificate demand
    // are fixed on its command line.
    VersionedServer s(ServedCert(c.served), c.version_flag, c.client_cert);
    ASSERT_TRUE(s.child->WaitForTCPPort(s.port)) << s.child->Log();
    auto cfg = ConfigFor(c);
    auto engine_ctx = *NewClientContext(cfg);
    auto openssl_ctx = *detail::NewOpenSSLClientContext(cfg);
    // Guards the comparison: if both contexts ran on the same implementation, their agreement
    // would prove nothing.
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
      EXPECT_EQ(ours.page.rfind("HTTP/1.0 200 ok", 0), 0u) << ours.page.substr(0, 200);
      EXPECT_NE(ours.page.find(want_version), std::string::npos);
      if (c.client_cert) { EXPECT_NE(ours.page.find("plain client"), std::string::npos); }
    } else {
      ASSERT_FALSE(ours.handshake) << "the engine's client accepted it";
      ASSERT_FALSE(theirs.handshake) << "OpenSSL's client accepted it";
      // Equal messages alone could mean that both clients failed for the same unrelated reason,
      // such as a refused connection. The search for the row's text makes sure it is the expected
      // one.
      EXPECT_EQ(ours.handshake.error().Message(), theirs.handshake.error().Message());
      EXPECT_NE(ours.handshake.error().Message().find(c.error), std::string::npos)
          << ours.handshake.error().Message();
    }
    // Ends this case's server before the next one starts.
    s.child->Stop();
  }
}

// Settings the engine's plain hello does not speak as OpenSSL would keep the
// client on OpenSSL, which still serves them.
TEST(PlainClientPeer, SettingsOnlyOpenSSLSpeaksStayOnIt) {
  struct Setting {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*apply)(ca::Config&);
  };
  const Setting kSettings[] = {
      {"suites", [](ca::Config& c) { c.cipher_suites = {0xc02b}; }},
      {"groups", [](ca::Config& c) { c.curve_preferences = {23}; }},
      {"renegotiation",
       [](ca::Config& c) { c.renegotiation = ca::RenegotiationSupport::kRenegotiateOnceAsClient; }},
  };
  Worker w;
  // One server does for all settings, as they change just the client. Renegotiation exists in TLS
  // 1.2 and was removed in 1.3, so the older version is the one where that setting has a meaning.
  VersionedServer s(TheCerts().leaf, "-tls1_2", false);
  ASSERT_TRUE(s.child->WaitForTCPPort(s.port)) << s.child->Log();
  for (const Setting& setting : kSettings) {
    SCOPED_TRACE(setting.name);
    Case plain{"", Served::kLeaf, "-tls1_2", "localhost"};
    // Built anew in each round, so the settings don't add up and each is shown to keep the client
    // on OpenSSL by itself.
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
