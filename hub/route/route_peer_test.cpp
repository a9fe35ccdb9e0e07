// The controller against real clients: curl over TCP, TLS with HTTP/2 and
// client certificates, a Unix socket and as a DNS-over-HTTPS client; nghttp;
// python3-websockets for the WebSocket streams.
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "constant/path.h"
#include "hub/route/server.h"
#include "hub/route/testing.h"
#include "log/log.h"

namespace tarvok::hub::route {
namespace {

namespace t = testing;
namespace tu = common::testutil;
namespace resolver = component::resolver;
using namespace std::chrono_literals;

// The controller runs inside the test process while its clients are separate programs.
// Certificates, socket, script and web page all live in one temporary directory, which is also the
// engine's home directory.
class RoutePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so every test of this fixture needs both
    // programs, even one that never calls curl itself.
    if (tu::FindProgram("curl").empty() || tu::FindProgram("openssl").empty()) {
      GTEST_SKIP() << "curl and openssl are needed";
    }
    // Makes the home directory the temporary one, which is why the relative "api.sock" given to
    // the server is later found through dir_.File.
    constant::EnginePath().SetHomeDir(dir_.Path().string());
    // The server's certificate for 127.0.0.1 and a client's, each its own
    // authority.
    for (auto [name, subject, ext] :
         {std::tuple{"server", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1"},
          std::tuple{"client", "/CN=client", "keyUsage=digitalSignature"}}) {
      // Each certificate is self-signed, so the .crt file doubles as the authority that vouches
      // for it. -nodes leaves the key without a passphrase, since nobody is there to type one. The
      // server's subjectAltName must hold the IP address, because curl checks the host in the URL
      // against it.
      auto r = tu::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                               subject, "-addext", ext, "-keyout",
                               dir_.File(std::string(name) + ".key").string(), "-out",
                               dir_.File(std::string(name) + ".crt").string()});
      ASSERT_EQ(r.exit_code, 0) << r.output;
    }
  }
  // Runs after failed and skipped tests too. The servers stop first, then the process-wide
  // resolvers are cleared, so that the loopback DNS of one test does not answer in the next.
  void TearDown() override {
    t::StopAll();
    resolver::DefaultResolver.Store(nullptr);
    resolver::DefaultService.Store(nullptr);
  }
  // -sS hides the progress meter but keeps error messages, so output can be compared whole and
  // still explains a failure. curl gives up after 20 seconds, well before RunCommand's 60, and so
  // gets to report a time-out itself.
  tu::CommandResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tu::RunCommand(argv, 60s);
  }
  tu::TempDir dir_{"route-peer"};
};

TEST_F(RoutePeerTest, CurlOverTcpTlsHttp2AndUnixSocket) {
  // Ports are picked before the server starts, because the configuration and the clients' URLs
  // both need them.
  std::string tcp = "127.0.0.1:" + std::to_string(tu::FreeTCPPort());
  std::string tls = "127.0.0.1:" + std::to_string(tu::FreeTCPPort());
  Config cfg;
  cfg.Addr = tcp;
  cfg.TLSAddr = tls;
  cfg.UnixAddr = "api.sock";
  cfg.Secret = "s3cret";
  cfg.Certificate = dir_.File("server.crt").string();
  cfg.PrivateKey = dir_.File("server.key").string();
  cfg.ClientAuthCert = dir_.File("client.crt").string();  // so: require and verify
  t::Start(cfg);
  // Fatal on purpose: with the TLS listener not at its address, the exchanges below would fail for
  // a misleading reason.
  ASSERT_EQ(CurrentAddrs().tls, tls);

  auto plain = Curl({"-H", "Authorization: Bearer s3cret", "http://" + tcp + "/version"});
  EXPECT_EQ(plain.output, "{\"quenzo\":true,\"version\":\"1.10.0\"}\n");
  // The body goes to /dev/null and -w prints the status, so the output is the bare code.
  auto refused = Curl({"-w", "%{http_code}", "-o", "/dev/null", "http://" + tcp + "/version"});
  EXPECT_EQ(refused.output, "401");

  std::vector<std::string> tls_args = {"--cacert", dir_.File("server.crt").string(),
                                       "-H", "Authorization: Bearer s3cret"};
  auto no_cert = Curl({"--http2", "--cacert", dir_.File("server.crt").string(),
                       "https://" + tls + "/version"});
  // The server's certificate is accepted through --cacert, and no client certificate is offered,
  // so the connection has to fail rather than bring an HTTP reply.
  EXPECT_NE(no_cert.exit_code, 0) << "a client certificate is required";
  // -w appends the protocol version after the body. The body ends in a newline, hence the expected
  // "\n 2"; had curl fallen back to HTTP/1.1, the text would end in " 1.1" and the test would
  // fail.
  auto h2 = Curl({"--http2", "--cacert", dir_.File("server.crt").string(), "--cert",
                  dir_.File("client.crt").string(), "--key", dir_.File("client.key").string(),
                  "-H", "Authorization: Bearer s3cret", "-w", " %{http_version}",
                  "https://" + tls + "/version"});
  EXPECT_EQ(h2.output, "{\"quenzo\":true,\"version\":\"1.10.0\"}\n 2") << h2.output;
  // The same port and certificates with HTTP/1.1 forced, to show that one TLS listener serves both
  // protocols.
  auto h1 = Curl({"--http1.1", "--cacert", dir_.File("server.crt").string(), "--cert",
                  dir_.File("client.crt").string(), "--key", dir_.File("client.key").string(),
                  "-H", "Authorization: Bearer s3cret", "-w", " %{http_version}",
                  "https://" + tls + "/"});
  EXPECT_EQ(h1.output, "{\"hello\":\"tarvok\"}\n 1.1") << h1.output;

  // curl connects to the socket file, so the host x is never looked up and only fills the Host
  // header. No Authorization header is sent.
  auto unix_reply = Curl({"--unix-socket", dir_.File("api.sock").string(), "http://x/version"});
  EXPECT_EQ(unix_reply.output, "{\"quenzo\":true,\"version\":\"1.10.0\"}\n") << "no secret on the socket";

  // nghttp is optional: without it only this last part is left out, not the whole test.
  if (!tu::FindProgram("nghttp").empty()) {
    auto ng = tu::RunCommand({"nghttp", "-H", "authorization: Bearer s3cret", "--cert",
                              dir_.File("client.crt").string(), "--key",
                              dir_.File("client.key").string(), "https://" + tls + "/"},
                             60s);
    // nghttp warns about the self-signed certificate, then prints the body.
    EXPECT_TRUE(ng.output.ends_with("{\"hello\":\"tarvok\"}\n")) << ng.output;
  }
}

// curl asks the TLS listener over DoH for doh-name.test, gets an address from the loopback DNS and
// sends its plain request to the TCP listener there. The .test domain is reserved and has no
// public records, so the final greeting shows that the DoH answer was used.
TEST_F(RoutePeerTest, CurlResolvesThroughTheDohEndpoint) {
  auto dns = std::make_shared<t::LoopbackDNS>();
  // The resolvers are in place before the server starts, so the endpoint has something to answer
  // from at the first query. TearDown clears them.
  resolver::DefaultResolver.Store(dns);
  resolver::DefaultService.Store(dns);
  uint16_t port = tu::FreeTCPPort();
  std::string tls = "127.0.0.1:" + std::to_string(tu::FreeTCPPort());
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(port);
  cfg.TLSAddr = tls;
  cfg.Secret = "s3cret";
  // Has to match the path in --doh-url below. ClientAuthCert is left unset in this test, as curl
  // presents no client certificate.
  cfg.DohServer = "/dns-query";
  cfg.Certificate = dir_.File("server.crt").string();
  cfg.PrivateKey = dir_.File("server.key").string();
  t::Start(cfg);
  // The DoH endpoint needs no secret; the name it answers leads back here.
  auto r = Curl({"--doh-url", "https://" + tls + "/dns-query", "--doh-insecure",
                 "-H", "Authorization: Bearer s3cret",
                 fmt::format("http://doh-name.test:{}/", port)});
  // --doh-insecure is needed because the DoH certificate is self-signed. The Authorization header
  // is for the plain request, which does need the secret.
  EXPECT_EQ(r.output, "{\"hello\":\"tarvok\"}\n") << r.output;
}

TEST_F(RoutePeerTest, PythonWebsocketsTokenPingCloseAndStreams) {
  const std::string python = "/usr/bin/python3";
  // Tries the import with the very interpreter that runs the script later, so a module installed
  // only for another Python does not count.
  if (tu::RunCommand({python, "-c", "import websockets"}).exit_code != 0) {
    GTEST_SKIP() << "python3-websockets is needed";
  }
  std::string tcp = "127.0.0.1:" + std::to_string(tu::FreeTCPPort());
  Config cfg;
  cfg.Addr = tcp;
  cfg.Secret = "s3cret";
  t::Start(cfg);
  // The script first connects without a token and prints the status of the refusal, then checks
  // ping, one log line and a clean close, and last reads the traffic and connections streams. It
  // is a format string whose only {} takes the address, so any further brace in the Python code
  // must be doubled.
  auto script = dir_.Write("ws.py", fmt::format(R"(
import asyncio, json, websockets
BASE = "ws://{}"
async def main():
    try:
        async with websockets.connect(BASE + "/logs?level=debug"):
            print("no token: accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        print("no token:", e.status_code)
    async with websockets.connect(BASE + "/logs?token=s3cret&level=warning") as ws:
        pong = await ws.ping()
        await asyncio.wait_for(pong, 10)
        print("pong")
        msg = json.loads(await asyncio.wait_for(ws.recv(), 20))
        print("log", msg["type"])
        await ws.close(code=1000)
        print("closed", ws.close_code)
    async with websockets.connect(BASE + "/traffic?token=s3cret") as ws:
        msg = json.loads(await asyncio.wait_for(ws.recv(), 20))
        print("traffic", sorted(msg))
    async with websockets.connect(BASE + "/connections?token=s3cret&interval=100") as ws:
        first = json.loads(await asyncio.wait_for(ws.recv(), 20))
        second = json.loads(await asyncio.wait_for(ws.recv(), 20))
        print("connections", "downloadTotal" in first, "connections" in second)
asyncio.run(main())
)",
                                                 tcp));
  std::atomic<bool> done{false};
  // Warnings are repeated every 50 milliseconds because the moment the script subscribes to /logs
  // is unknown; a single one could be gone before the stream is open.
  std::thread logger([&] {
    while (!done) {
      log::Warnln("peer-test warning");
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = tu::RunCommand({python, script.string()}, 90s);
  // The thread must be joined before it goes out of scope, or std::terminate ends the whole run.
  // For that reason no ASSERT, which would return early, may stand between its start and the join.
  done = true;
  logger.join();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("no token: 401"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("pong"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("log warning"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("closed 1000"), std::string::npos) << r.output;
  // Sorting a Python dict lists its keys, so this text demands exactly down and up in the message.
  EXPECT_NE(r.output.find("traffic ['down', 'up']"), std::string::npos) << r.output;
  // The two flags come from two successive messages, so this also shows that the stream goes on
  // after its first one.
  EXPECT_NE(r.output.find("connections True True"), std::string::npos) << r.output;
}

// A dashboard as a browser runs it: headless Chromium loads a page from /ui
// that asks /version and opens the /traffic stream over WebSocket (and as a
// plain stream in a frame), and writes what it got into the page, which
// --dump-dom prints.
TEST_F(RoutePeerTest, ChromiumDashboardReadsVersionAndTraffic) {
  std::string chromium = tu::FindProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  std::filesystem::create_directories(dir_.Path() / "ui");
  // The page opens its WebSocket only after /version has answered, which fixes the order of the
  // text checked at the end. Errors from either request are written into the page as well, so the
  // dumped DOM shows what went wrong.
  dir_.Write("ui/index.html", R"(<!doctype html>
<html><body><p id="out">pending</p>
<iframe src="/traffic"></iframe><script>
const out = document.getElementById("out");
fetch("/version").then(r => r.json()).then(v => {
  out.textContent = "version " + v.version;
  const ws = new WebSocket("ws://" + location.host + "/traffic");
  ws.onmessage = e => {
    out.textContent += " traffic " + Object.keys(JSON.parse(e.data)).sort().join(",");
    ws.close();
  };
  ws.onerror = () => { out.textContent += " websocket error"; };
}).catch(e => { out.textContent = "error " + e; });
</script></body></html>
)");
  // Set before the server starts, so that /ui/ leads to the page just written.
  SetUIPath((dir_.Path() / "ui").string());
  std::string tcp = "127.0.0.1:" + std::to_string(tu::FreeTCPPort());
  Config cfg;
  cfg.Addr = tcp;
  t::Start(cfg);
  // The page dumps once loaded; the frame holding the plain /traffic
  // stream keeps it loading until --timeout stops it, that many real
  // milliseconds later: room for the WebSocket's first one-second tick.
  auto r = tu::RunCommand(
      tu::QuietChromium(
          {"timeout", "-k", "5", "60", chromium, "--headless"}, dir_.Path() / "profile",
          {"--metrics-recording-only", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
           "--timeout=5000", "--dump-dom", "http://" + tcp + "/ui/"}),
      90s);
  // The path is process-wide and its directory vanishes with the fixture, so it is reset before
  // the next test.
  SetUIPath("");
  // One string covers both steps: the version from fetch, then the sorted keys of a WebSocket
  // message. A page still "pending" or holding an error does not match.
  EXPECT_NE(r.output.find("version 1.10.0 traffic down,up"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tarvok::hub::route
