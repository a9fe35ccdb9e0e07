// Helpers of the driver's peer tests: TLS settings for both sides with a
// throwaway certificate, waiting for a child server's port, building the
// quic-go peer (testdata/quicpeer.go) once per run, and headless chromium
// fetching one page over forced QUIC.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/testutil/peer.h"
#include "lib/crypto/sign.h"
#include "lib/quic/connection.h"
#include "lib/quic/peer_testing.h"

namespace tarvok::common::quic::testing {

inline std::shared_ptr<lib::quic::Config> ClientConfig(std::string alpn = "h3") {
  auto tls = std::make_shared<lib::tls::Config>();
  tls->server_name = "localhost";
  tls->insecure_skip_verify = true;
  tls->next_protos = {std::move(alpn)};
  auto cfg = std::make_shared<lib::quic::Config>();
  cfg->tls = tls;
  return cfg;
}

// Null when the key does not load.
inline std::shared_ptr<lib::quic::Config> ServerConfig(const lib::quic::testing::TestCert& cert,
                                                       std::string alpn = "h3") {
  const auto pem = lib::quic::testing::ReadFile(cert.key);
  auto key = lib::crypto::PrivateKey::FromPem(std::string(pem.begin(), pem.end()));
  if (!key) return nullptr;
  auto tls = std::make_shared<lib::tls::Config>();
  tls->certificates = {lib::tls::Certificate{{lib::quic::testing::ReadFile(cert.der)},
                                             std::make_shared<const lib::crypto::PrivateKey>(*key),
                                             {},
                                             {},
                                             {}}};
  tls->next_protos = {std::move(alpn)};
  auto cfg = std::make_shared<lib::quic::Config>();
  cfg->tls = tls;
  return cfg;
}

// Waits (boundedly) until a child program has bound the port. The kernel's
// socket table tells without touching the port: a probe that binds it would
// now and then hold it just as the program binds, which then fails to start.
inline void WaitBound(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (testutil::UDPPortBound(port)) return;
    usleep(10000);
  }
  ADD_FAILURE() << "the server never bound its port";
}

// gtlsserver (ngtcp2's example server) on 127.0.0.1 with a throwaway
// certificate, bound when constructed. The port is one closed before the
// server starts: a socket of our own on a port of the system's choosing
// closes on its worker, perhaps after the server tried to bind the port.
struct TheirServer {
  lib::quic::testing::TestCert cert;
  uint16_t port = testutil::FreeUDPPort();
  lib::quic::testing::Child child;
  TheirServer()
      : child({"/usr/sbin/gtlsserver", "-q", "127.0.0.1", std::to_string(port), cert.key.string(), cert.cert.string()},
              cert.dir / "server.log") {
    WaitBound(port);
  }
};

// The quic-go peer, built offline in GOPATH mode; empty when the toolchain
// or the library is missing.
inline const std::string& QuicGoPeer() {
  if (!std::filesystem::exists("/usr/share/gocode/src/github.com/lucas-clemente/quic-go/http3")) {
    static const std::string none;
    return none;
  }
  const auto& built =
      testutil::BuildGoPeer("quicpeer", std::string(TARVOK_SOURCE_DIR) + "/common/quic/testdata/quicpeer.go");
  if (!built.error.empty()) ADD_FAILURE() << built.error;
  return built.path;
}

// What headless chromium made of one https://127.0.0.1:port page with QUIC
// forced for that origin and the test certificate pinned by its key (the
// certificate names 127.0.0.1 but no authority signed it). dom is what
// --dump-dom printed, empty when chromium failed; log holds chromium's
// output and the QUIC and HTTP/3 events of its NetLog, for the failure
// message.
struct ChromiumPage {
  std::string dom;
  std::string log;
};

inline bool HaveChromium() { return !testutil::FindProgram("chromium").empty(); }

// The pin chromium takes: base64 of the SHA-256 of the certificate's
// SubjectPublicKeyInfo.
inline std::string SpkiPin(const std::filesystem::path& cert) {
  auto r = testutil::RunShell("openssl x509 -in " + cert.string() +
                              " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                              "openssl base64 -A");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
  return r.output;
}

// The NetLog's events whose names speak of QUIC or HTTP/3, one a line. A
// chromium stopped early leaves the event list unclosed.
inline std::string QuicEvents(const std::filesystem::path& netlog) {
  auto r = testutil::RunCommand({"/usr/bin/python3", "-c",
                                 "import json,sys\n"
                                 "t=open(sys.argv[1]).read()\n"
                                 "try: d=json.loads(t)\n"
                                 "except ValueError: d=json.loads(t.rstrip().rstrip(',')+']}')\n"
                                 "names={v:k for k,v in d['constants']['logEventTypes'].items()}\n"
                                 "for e in d['events']:\n"
                                 "  n=names.get(e['type'],'')\n"
                                 "  if 'QUIC' in n or 'HTTP3' in n: print(n, json.dumps(e.get('params',{}))[:400])\n",
                                 netlog.string()},
                                std::chrono::seconds(20));
  return r.output;
}

// One chromium run, bounded in time; its process group is stopped when it
// overruns. Nothing leaves the machine: every host name resolves to
// nothing, background services are off, and the page is an IP literal.
inline ChromiumPage ChromiumFetch(const std::filesystem::path& cert, uint16_t port, const std::string& path) {
  testutil::TempDir dir("chromium");
  const std::string origin = "127.0.0.1:" + std::to_string(port);
  const auto netlog = dir.File("netlog.json");
  ChromiumPage page;
  {
    testutil::PeerProcess chromium(
        testutil::QuietChromium(
            {testutil::FindProgram("chromium"), "--headless=new"}, dir.File("profile"),
            {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             "--origin-to-force-quic-on=" + origin,
             "--ignore-certificate-errors-spki-list=" + SpkiPin(cert),
             "--log-net-log=" + netlog.string(), "--dump-dom", "https://" + origin + path}),
        dir.File("chromium.log"));
    const auto status = chromium.Wait(std::chrono::seconds(40));
    page.log = chromium.Log();
    if (!status) page.log += "\n(chromium did not end in 40 s)";
  }
  // Standard output (the page) and standard error share the log; the page
  // is the one document in it.
  const auto begin = page.log.find("<html");
  const auto end = page.log.rfind("</html>");
  if (begin != std::string::npos && end != std::string::npos && end > begin) {
    page.dom = page.log.substr(begin, end + 7 - begin);
  }
  if (std::filesystem::exists(netlog)) page.log += "\n" + QuicEvents(netlog);
  return page;
}

}  // namespace tarvok::common::quic::testing
