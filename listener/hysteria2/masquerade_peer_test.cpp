// Independent HTTP/3 clients without the password see the masquerade of a
// Hysteria2 inbound: ngtcp2's example client, quic-go's HTTP/3 client and
// headless chromium (QUIC forced, the test certificate pinned) fetch a page
// of the masquerade directory, or of the site behind the reverse proxy
// (Python's http.server). Nothing reaches the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/quic/peer_testing.h"
#include "common/testutil/peer.h"
#include "constant/path.h"
#include "lib/quic/peer_testing.h"
#include "listener/http/testing.h"
#include "listener/hysteria2/hysteria2.h"

namespace tarvok::listener::hysteria2 {
namespace {

namespace fs = std::filesystem;
using lib::quic::testing::Child;
using lib::quic::testing::Have;
using lib::quic::testing::TestCert;

// The two pages differ in their text, so the fragment a client receives tells whether the
// directory or the proxied site answered.
constexpr const char* kFilePage = "<html><body><p id=x>masquerade page</p></body></html>";
constexpr const char* kSitePage = "<html><body><p id=x>the site behind</p></body></html>";

// Makes a temporary home directory holding the page and points the engine's home at it, so that
// the relative "file:site" resolves there. Build it before Start, which resolves the directory,
// and keep it until the clients are done, since the destructor deletes the tree.
struct Site {
  Site() {
    root = fs::temp_directory_path() / fmt::format("hy2-peer-{}", ::getpid());
    fs::create_directories(root / "site");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a client can ask for it.
    std::ofstream(root / "site" / "index.html") << kFilePage;
    // Must be read before SetHomeDir replaces it; the destructor puts it back for later tests in
    // the same process.
    old_home = constant::EnginePath().HomeDir();
    constant::EnginePath().SetHomeDir(root.string());
  }
  ~Site() {
    constant::EnginePath().SetHomeDir(old_home);
    fs::remove_all(root);
  }
  fs::path root;
  std::string old_home;
};

// Opens an inbound on a loopback port picked by the system, to be read back through AddrList. A
// failure is recorded here and gives a null pointer, so callers assert on the result before using
// it.
std::shared_ptr<constant::MultiAddrListener> Start(std::shared_ptr<constant::Tunnel> tunnel,
                                                   const std::string& masquerade, const TestCert* cert = nullptr) {
  config::Hysteria2Server cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"alice", "pw"}};
  cfg.Masquerade = masquerade;
  if (cert) {
    cfg.Certificate = common::testutil::ReadFile(cert->cert);
    cfg.PrivateKey = common::testutil::ReadFile(cert->key);
  }
  auto l = New(cfg, tunnel, {});
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a successful result.
  EXPECT_TRUE(l) << l.error().Message();
  return l ? *l : nullptr;
}

TEST(Hysteria2MasqueradePeer, NgtcpClientGetsThePage) {
  if (!Have("/usr/bin/gtlsclient")) GTEST_SKIP() << "ngtcp2-client is not installed";
  Site site;
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto l = Start(tunnel, "file:site");
  ASSERT_TRUE(l);
  const auto port = l->AddrList()[0].Port();
  const fs::path out = site.root / "download";
  fs::create_directories(out);
  // The client is told to exit once its streams close, which lets the wait below end; the page is
  // then checked in the file it saved, not in its log.
  Child client({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + out.string(), "127.0.0.1",
                std::to_string(port), fmt::format("https://127.0.0.1:{}/index.html", port)},
               site.root / "client.log");
  EXPECT_EQ(client.Wait(15000), 0);
  std::ifstream got(out / "index.html");
  std::string body((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_NE(body.find("masquerade page"), std::string::npos) << body;
  // A count of zero shows that the inbound answered by itself and passed no connection on.
  EXPECT_EQ(tunnel->Count(), 0u);
  EXPECT_TRUE(l->Close());
  usleep(200000);
}

// The page one client got from the masquerade at port, or what went wrong.
using Fetch = std::function<std::string(const TestCert& cert, uint16_t port)>;

// Failures come back as text rather than as test failures: the caller's search for the page
// fragment then fails and prints the reason.
std::string QuicGoGet(const TestCert& cert, uint16_t port) {
  common::testutil::PeerProcess client(
      {common::quic::testing::QuicGoPeer(), "h3get", fmt::format("https://127.0.0.1:{}/", port)},
      cert.dir / "quicgo.log");
  const auto status = client.Wait(std::chrono::seconds(30));
  // The exit code has a meaning only after a normal exit, so WIFEXITED has to be tested before
  // WEXITSTATUS.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return "quic-go failed: " + client.Log();
  return client.Log();
}

std::string ChromiumGet(const TestCert& cert, uint16_t port) {
  auto page = common::quic::testing::ChromiumFetch(cert.cert, port, "/");
  return page.dom.empty() ? "chromium failed: " + page.log : page.dom;
}

TEST(Hysteria2MasqueradePeer, BrowsersWithoutThePasswordSeeTheMasquerade) {
  const bool chromium = common::quic::testing::HaveChromium();
  const bool quicgo = !common::quic::testing::QuicGoPeer().empty();
  // One client is enough to run the test; an absent one is passed over inside the loop.
  if (!chromium && !quicgo) GTEST_SKIP() << "neither chromium nor quic-go is installed";
  Site site;
  // The site behind the reverse proxy.
  fs::create_directories(site.root / "origin");
  std::ofstream(site.root / "origin" / "index.html") << kSitePage;
  const uint16_t origin_port = common::testutil::FreeTCPPort();
  common::testutil::PeerProcess origin({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                        (site.root / "origin").string(), std::to_string(origin_port)},
                                       site.root / "origin.log");
  // The proxied fetches need a site that already accepts connections; before that the inbound
  // would answer 502.
  ASSERT_TRUE(origin.WaitForTCPPort(origin_port)) << origin.Log();

  struct Client {
    const char* name;
    bool present;
    Fetch fetch;
  } clients[] = {{"quic-go", quicgo, QuicGoGet}, {"chromium", chromium, ChromiumGet}};
  struct Kind {
    std::string masquerade;
    const char* page;
  } kinds[] = {{"file:site", "masquerade page"},
               {fmt::format("http://127.0.0.1:{}/", origin_port), "the site behind"}};
  // Two kinds of masquerade by two clients make at most four fetches. Certificate, tunnel and
  // listener are made anew for each, so the zero count below speaks for one fetch alone.
  for (const auto& kind : kinds) {
    for (const auto& client : clients) {
      if (!client.present) continue;
      SCOPED_TRACE(kind.masquerade + " to " + client.name);
      TestCert cert;
      auto tunnel = std::make_shared<testing::DirectTunnel>();
      auto l = Start(tunnel, kind.masquerade, &cert);
      ASSERT_TRUE(l);
      const std::string got = client.fetch(cert, l->AddrList()[0].Port());
      // Looks for a fragment because the result is a client log or a browser's DOM, not the exact
      // bytes of the page.
      EXPECT_NE(got.find(kind.page), std::string::npos) << got;
      EXPECT_EQ(tunnel->Count(), 0u);
      EXPECT_TRUE(l->Close());
      usleep(200000);
    }
  }
  // The reverse proxy did ask the site.
  EXPECT_NE(origin.Log().find("\"GET / HTTP/1.1\" 200"), std::string::npos) << origin.Log();
}

}  // namespace
}  // namespace tarvok::listener::hysteria2
