/*
 * Drives the hub's HTTP API over real sockets: a test fills a Config, starts a server on a free
 * port or a socket file, sends requests and checks statuses, headers, bodies or raw WebSocket
 * frames. Route matching and string comparison are called directly, with no server. The running
 * servers, the UI folder and the log's level and subscribers are shared by the whole process, so
 * the fixture stops the servers and clears the folder after each of its tests. Effects that arrive
 * a little later are awaited in bounded polls, so a fault ends in a failed check and not in a
 * hang.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/testutil/peer.h"
#include "constant/path.h"
#include "hub/route/router.h"
#include "hub/route/testing.h"
#include "log/log.h"

namespace tarvok::hub::route {
namespace {

namespace t = testing;
using namespace std::chrono_literals;

// A WebSocket handshake request for target, with the key of RFC 6455's
// example (its accept value is s3pPLMBiTxaQ9kYGzzhZRbK+xOo=).
std::string UpgradeRequest(std::string_view target) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      target);
}

class ServerTest : public ::testing::Test {
 protected:
  // Servers and the UI folder outlive the test object; without this reset a later test could find
  // /ui mounted or an old address still listening.
  void TearDown() override { t::StopAll(); SetUIPath(""); }
  std::string StartTCP(Config cfg) {
    // cfg is a copy, so the address chosen here never reaches the caller's Config: a test can edit
    // its own and call again for another port. An Addr the caller set is overwritten, the other
    // fields are kept.
    cfg.Addr = "127.0.0.1:" + std::to_string(common::testutil::FreeTCPPort());
    t::Start(cfg);
    // Read back from the server and not from cfg, so that a test talks to what is being served.
    return CurrentAddrs().tcp;
  }
};

TEST_F(ServerTest, HelloAndVersionBodies) {
  auto addr = StartTCP({});
  auto hello = t::Request(addr, "GET", "/");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.headers["content-type"], "application/json");
  // Bodies are compared whole: the order of the keys and the closing newline are part of what
  // clients get.
  EXPECT_EQ(hello.body, "{\"hello\":\"tarvok\"}\n");
  auto version = t::Request(addr, "GET", "/version");
  EXPECT_EQ(version.body, "{\"quenzo\":true,\"version\":\"1.10.0\"}\n");
  // An unknown path is 404, while a known path asked with a method it does not have is 405.
  EXPECT_EQ(t::Request(addr, "GET", "/nowhere").status, 404);
  EXPECT_EQ(t::Request(addr, "POST", "/version").status, 405);
}

// A secret can come from two places. A plain request counts only on its Authorization header, so
// the right token in the query still gives 401. An upgrade with a non-empty token is judged by
// that token, so a right header cannot rescue token=nope.
TEST_F(ServerTest, AuthenticationTable) {
  Config cfg;
  cfg.Secret = "s3cret";
  auto addr = StartTCP(cfg);
  const std::string ws = "Upgrade: websocket\r\n";
  struct Case {
    const char* name;
    std::string target;
    std::string extra;
    int status;
  } cases[] = {
      {"bearer and secret", "/version", "Authorization: Bearer s3cret\r\n", 200},
      // Scheme names and the Upgrade token are case-insensitive (RFC 9110
      // 11.1, RFC 6455 4.2.1).
      {"lower-case scheme", "/version", "Authorization: bearer s3cret\r\n", 200},
      {"upper-case scheme", "/version", "Authorization: BEARER s3cret\r\n", 200},
      {"other scheme", "/version", "Authorization: Basic s3cret\r\n", 401},
      {"token right, Upgrade in mixed case", "/version?token=s3cret", "Upgrade: WebSocket\r\n",
       200},
      {"token wrong, Upgrade in mixed case", "/version?token=nope",
       "Upgrade: WebSocket\r\nAuthorization: Bearer s3cret\r\n", 401},
      {"no space", "/version", "Authorization: Bearers3cret\r\n", 401},
      {"two spaces", "/version", "Authorization: Bearer  s3cret\r\n", 401},
      {"other length", "/version", "Authorization: Bearer s3cre\r\n", 401},
      {"no header", "/version", "", 401},
      // A WebSocket upgrade is decided by its token alone; the stream route
      // then refuses the incomplete handshake with 400.
      {"token right", "/version?token=s3cret", ws, 200},
      {"token wrong, header right", "/version?token=nope", ws + "Authorization: Bearer s3cret\r\n",
       401},
      {"token empty, header decides", "/version?token=", ws + "Authorization: Bearer s3cret\r\n",
       200},
      {"token on a plain request", "/version?token=s3cret", "", 401},
  };
  for (const auto& c : cases) {
    auto r = t::Request(addr, "GET", c.target, c.extra);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 401) { EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n") << c.name; }
  }
}

// Before the secret is checked a client can make the server hold only a
// small body, and a request with framing it cannot trust ends the
// connection instead of lending its body to the next request.
TEST_F(ServerTest, RequestsAreBoundedBeforeAuthentication) {
  Config cfg;
  cfg.Secret = "s3cret";
  auto addr = StartTCP(cfg);
  // Only these bytes are sent. The first case announces 8388608 bytes (8 * 1024 * 1024) and
  // delivers none, so the 413 has to come from the declared length. The second puts a complete GET
  // behind an unknown transfer coding, which a server that read on would answer as well.
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"8 MB without the secret",
       "PUT /configs HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n", 413},
      {"xchunked",
       "PUT /configs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
       "Transfer-Encoding: xchunked\r\n\r\nGET /version HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    int fd = t::Connect(addr);
    ASSERT_GE(fd, 0);
    t::SendAll(fd, c.head);
    auto r = t::Parse(t::ReadFor(fd, 20s));
    ::close(fd);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.headers["connection"], "close") << c.name;
    // The search starts at 1 to pass over the reply's own status line at 0. A second HTTP/1.1
    // would mean that the GET behind the first head was served.
    EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos) << c.name << ": one reply: " << r.raw;
  }
  // A connection that never sends a request is let go.
  int fd = t::Connect(addr);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  // The read may last 30 s, so an empty result in under 25 s means the other end closed the
  // connection and not that the client gave up waiting.
  EXPECT_EQ(t::ReadFor(fd, 30s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s) << "closed by the server";
  ::close(fd);
}

// The unequal pairs differ in the last byte, in length after a common prefix, and in the first
// byte, so a comparison that skips either end or ignores the length fails one of them.
TEST(SafeEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(detail::safeEqual("abc", "abc"));
  EXPECT_TRUE(detail::safeEqual("", ""));
  EXPECT_FALSE(detail::safeEqual("abc", "abd"));
  EXPECT_FALSE(detail::safeEqual("abc", "ab"));
  EXPECT_FALSE(detail::safeEqual("xbc", "abc"));
}

// The preflights carry no secret although one is configured, and get 200 even when the origin is
// refused: the refusal shows only as an empty allow_origin. With private_network set and no
// origins listed, the expected grant is the star.
TEST_F(ServerTest, CorsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    bool private_network;
    std::string extra;
    int status;
    std::string allow_origin;
    std::string allow_private;
  } cases[] = {
      {"preflight, allowed origin, no secret", {"http://dash.example"}, false,
       "Origin: http://dash.example\r\nAccess-Control-Request-Method: GET\r\n"
       "Access-Control-Request-Headers: Authorization\r\n",
       200, "http://dash.example", ""},
      {"star pattern", {"http://*.example"}, false,
       "Origin: http://a.example\r\nAccess-Control-Request-Method: PUT\r\n", 200,
       "http://a.example", ""},
      {"every origin", {"*"}, false,
       "Origin: http://x.test\r\nAccess-Control-Request-Method: DELETE\r\n", 200, "*", ""},
      {"private network", {}, true,
       "Origin: http://x.test\r\nAccess-Control-Request-Method: GET\r\n"
       "Access-Control-Request-Private-Network: true\r\n",
       200, "*", "true"},
      {"disallowed origin", {"http://dash.example"}, false,
       "Origin: http://evil.test\r\nAccess-Control-Request-Method: GET\r\n", 200, "", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Secret = "s3cret";
    cfg.Cors.AllowOrigins = c.origins;
    cfg.Cors.AllowPrivateNetwork = c.private_network;
    // Each case needs a server of its own, because the CORS rules are part of the Config it starts
    // with.
    auto addr = StartTCP(cfg);
    auto r = t::Request(addr, "OPTIONS", "/configs", c.extra);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers["access-control-allow-origin"], c.allow_origin) << c.name;
    EXPECT_EQ(r.headers["access-control-allow-private-network"], c.allow_private) << c.name;
    if (!c.allow_origin.empty()) { EXPECT_EQ(r.headers["access-control-max-age"], "300") << c.name; }
  }
  // A plain request from an allowed origin gets the header and still needs
  // the secret.
  Config cfg;
  cfg.Secret = "s3cret";
  cfg.Cors.AllowOrigins = {"http://dash.example"};
  auto addr = StartTCP(cfg);
  auto r = t::Request(addr, "GET", "/version", "Origin: http://dash.example\r\n");
  EXPECT_EQ(r.status, 401);
  // The header has to be on the 401 too: without it a browser hides the response from the page's
  // script, which then cannot tell a wrong secret from a server that is down.
  EXPECT_EQ(r.headers["access-control-allow-origin"], "http://dash.example");
}

// Paths are split into segments before escapes are decoded. /proxies/a%2Fb is therefore one
// segment, matches {name} and decodes to a/b, while /proxies/a/b has a further segment that is not
// delay and finds nothing. A broken escape such as %zz comes back as written, and a plus sign does
// not become a space.
TEST(RouterTest, EscapedSegments) {
  Router rt;
  rt.Handle("GET", "/proxies/{name}", [](ExchangePtr) -> boost::asio::awaitable<Reply> { co_return Reply::NoContent(); });
  rt.Handle("GET", "/proxies/{name}/delay",
            [](ExchangePtr) -> boost::asio::awaitable<Reply> { co_return Reply::NoContent(); });
  struct Case {
    std::string path;
    bool found;
    std::string decoded;
  } cases[] = {
      {"/proxies/a%2Fb", true, "a/b"},
      {"/proxies/%zz", true, "%zz"},
      {"/proxies/Proxy%20A", true, "Proxy A"},
      {"/proxies/a+b", true, "a+b"},
      {"/proxies/a%2Fb/delay", true, "a/b"},
      {"/proxies/", false, ""},
      {"/proxies/a/b", false, ""},
  };
  for (const auto& c : cases) {
    auto m = rt.Find("GET", c.path);
    EXPECT_EQ(m.fn != nullptr, c.found) << c.path;
    if (!c.found) continue;
    // The decoder is given just the parameters the router captured, so an otherwise empty Exchange
    // will do; the handlers are not run.
    Exchange ex;
    ex.params = m.params;
    EXPECT_EQ(detail::getEscapeParam(ex, "name"), c.decoded) << c.path;
  }
  // Only GET is registered, yet the path counts as known: this is what separates a wrong method
  // from an unknown path.
  EXPECT_TRUE(rt.Find("PUT", "/proxies/x").path_known);
}

TEST_F(ServerTest, DohMountNeedsLeadingSlashAndNoSecret) {
  Config cfg;
  cfg.Secret = "s3cret";
  cfg.DohServer = "dns-query";
  auto addr = StartTCP(cfg);
  // Without the leading slash nothing is mounted, and the request ends in 404 rather than 401
  // although a secret is set.
  EXPECT_EQ(t::Request(addr, "GET", "/dns-query?dns=AAAA").status, 404);
  cfg.DohServer = "/dns-query";
  addr = StartTCP(cfg);
  auto r = t::Request(addr, "GET", "/dns-query?dns=AAAA");
  // Reached without the secret (the DNS section is off in this test).
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
}

TEST_F(ServerTest, DebugOnlyAtDebugLevel) {
  auto addr = StartTCP({});
  // The 404 here against the 401 below tells a route that is not mounted from one that is mounted
  // and asks for the secret.
  EXPECT_EQ(t::Request(addr, "PUT", "/debug/gc").status, 404);
  Config cfg;
  cfg.IsDebug = true;
  cfg.Secret = "s";
  addr = StartTCP(cfg);
  EXPECT_EQ(t::Request(addr, "PUT", "/debug/gc").status, 401);
  EXPECT_EQ(t::Request(addr, "PUT", "/debug/gc", "Authorization: Bearer s\r\n").status, 200);
  EXPECT_EQ(t::Request(addr, "GET", "/debug/", "Authorization: Bearer s\r\n").status, 200);
}

TEST_F(ServerTest, UIFolderRedirectIndexRangesAndTraversal) {
  // secret.txt lies beside the ui folder, and the two links inside that folder lead out again, one
  // to the file and one to the parent folder. The loop at the end can so try both spelled paths
  // and links.
  common::testutil::TempDir dir("ui");
  auto ui = dir.Path() / "ui";
  std::filesystem::create_directories(ui / "sub");
  dir.Write("ui/index.html", "<html>dash</html>");
  // Each digit equals its offset, so ranges can be read off directly: bytes=2-4 is inclusive and
  // gives 234 out of 10, while bytes=20- starts past the end and gives 416.
  dir.Write("ui/app.js", "0123456789");
  dir.Write("secret.txt", "outside");
  std::filesystem::create_symlink(dir.Path() / "secret.txt", ui / "link.txt");
  std::filesystem::create_directory_symlink(dir.Path(), ui / "up");
  auto addr = StartTCP({});
  EXPECT_EQ(t::Request(addr, "GET", "/ui").status, 404) << "no folder, no /ui";

  SetUIPath(ui.string());
  Config cfg;
  cfg.Secret = "s";
  addr = StartTCP(cfg);
  // The folder is served without the secret: none of the requests below carries it, although the
  // Config sets one.
  auto redirect = t::Request(addr, "GET", "/ui");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers["location"], "/ui/");
  auto index = t::Request(addr, "GET", "/ui/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>dash</html>");
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  auto js = t::Request(addr, "GET", "/ui/app.js", "Range: bytes=2-4\r\n");
  EXPECT_EQ(js.status, 206);
  EXPECT_EQ(js.body, "234");
  EXPECT_EQ(js.headers["content-range"], "bytes 2-4/10");
  EXPECT_EQ(t::Request(addr, "GET", "/ui/app.js", "Range: bytes=20-\r\n").status, 416);
  auto full = t::Request(addr, "GET", "/ui/app.js");
  // The server's own Last-Modified value is sent back unchanged, so the file counts as not
  // modified since then.
  auto again = t::Request(addr, "GET", "/ui/app.js",
                          "If-Modified-Since: " + full.headers["last-modified"] + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(t::Request(addr, "GET", "/ui/sub").status, 301);
  for (std::string bad :
       {"/ui/../secret.txt", "/ui/%2e%2e/secret.txt", "/ui/..%2Fsecret.txt",
        "/ui/sub/../../secret.txt", "/ui/link.txt", "/ui/up/secret.txt", "/ui/%00"}) {
    // Each target has to look like a missing file: dot segments plain and escaped, an escaped
    // slash, both links and a NUL byte (%00). The body check catches a reply that has the right
    // status but still carries the outside file.
    auto r = t::Request(addr, "GET", bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << bad;
  }
}

TEST_F(ServerTest, EmptiedAddressStopsTheServer) {
  auto addr = StartTCP({});
  ASSERT_EQ(t::Request(addr, "GET", "/").status, 200);
  // A Config without any address replaces the running one. The empty tcp address shows that the
  // server was given up, and the failed connect shows that its socket is gone as well.
  t::Start(Config{});
  EXPECT_EQ(CurrentAddrs().tcp, "");
  EXPECT_LT(t::Connect(addr), 0);
}

// Re-creations in quick succession, as configuration applies and PATCH
// calls make them: the last address is served and no earlier server is
// left listening outside its slot.
TEST_F(ServerTest, ReCreationsInARowLeaveOnlyTheLastServer) {
  std::vector<std::string> addrs;
  for (int i = 0; i < 8; ++i) {
    addrs.push_back("127.0.0.1:" + std::to_string(common::testutil::FreeTCPPort()));
  }
  for (size_t i = 0; i + 1 < addrs.size(); ++i) {
    // Nothing waits between these seven calls. Only the eighth goes through Start, and the current
    // address is read straight after it.
    Config cfg;
    cfg.Addr = addrs[i];
    ReCreateServer(cfg);
  }
  Config last;
  last.Addr = addrs.back();
  t::Start(last);
  EXPECT_EQ(CurrentAddrs().tcp, addrs.back());
  EXPECT_EQ(t::Request(addrs.back(), "GET", "/").status, 200);
  for (size_t i = 0; i + 1 < addrs.size(); ++i) {
    // fd ends at 0 or above only if all 50 tries connect, which is about one second of 20 ms
    // pauses for each address; one failed connect ends the wait.
    int fd = -1;
    // A closed server lets go of its socket a moment later.
    for (int n = 0; n < 50; ++n) {
      fd = t::Connect(addrs[i]);
      if (fd < 0) break;
      ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(fd, 0) << addrs[i] << " still served";
  }
}

TEST_F(ServerTest, TlsNeedsTheClientCAItVerifiesWith) {
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:" + std::to_string(common::testutil::FreeTCPPort());
  // This mode checks a client certificate when one is presented, which takes a CA to check
  // against. None is configured, so the server has to stay down rather than serve without the
  // check; clearing the mode brings it up on the same address.
  cfg.ClientAuthType = "verify-if-given";
  t::Start(cfg);
  EXPECT_EQ(CurrentAddrs().tls, "") << "no CA certificate: no TLS server";
  cfg.ClientAuthType = "";
  t::Start(cfg);
  EXPECT_EQ(CurrentAddrs().tls, cfg.TLSAddr) << "a generated pair serves";
}

// An unchanged address is closed and listened on again: the new server
// must get the port the old one just gave up.
TEST_F(ServerTest, SameAddressIsServedAgainAfterReCreation) {
  std::string addr = "127.0.0.1:" + std::to_string(common::testutil::FreeTCPPort());
  Config cfg;
  cfg.Addr = addr;
  for (int i = 0; i < 5; ++i) {
    t::Start(cfg);
    // An ASSERT, because after a round that did not get the port back the request would fail for
    // the same reason and say nothing new.
    ASSERT_EQ(CurrentAddrs().tcp, addr) << "round " << i;
    EXPECT_EQ(t::Request(addr, "GET", "/").status, 200) << "round " << i;
  }
}

TEST_F(ServerTest, UnixSocketIsOwnerOnlyAndUnauthenticated) {
  common::testutil::TempDir dir("unix");
  // A relative UnixAddr is resolved against the home folder, so the socket lands in the temporary
  // folder. The test does not make the run folder itself; that is left to the server.
  constant::EnginePath().SetHomeDir(dir.Path().string());
  Config cfg;
  cfg.Secret = "s";
  cfg.UnixAddr = "run/api.sock";
  t::Start(cfg);
  std::string path = (dir.Path() / "run" / "api.sock").string();
  ASSERT_EQ(CurrentAddrs().unix_path, path);
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // Masking with 0777 drops the file type bits. Mode 0600 is what limits access here, since
  // requests over this socket need no secret: /version answers 200 below although one is set.
  EXPECT_EQ(sb.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir.Path() / "run").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755);
  EXPECT_EQ(t::Request(path, "GET", "/version").status, 200);

  // A leftover socket is replaced; any other file stays.
  t::Start(cfg);
  EXPECT_EQ(t::Request(path, "GET", "/version").status, 200);
  t::StopAll();
  auto plain = dir.Write("plain.txt", "keep me");
  cfg.UnixAddr = plain.string();
  t::Start(cfg);
  EXPECT_EQ(CurrentAddrs().unix_path, "");
  EXPECT_EQ(common::testutil::ReadFile(plain), "keep me");
}

// The WebSocket side of a stream: the handshake, a ping answered with a
// pong, and a close frame answered and ending the stream.
TEST_F(ServerTest, WebSocketAnswersPingAndClose) {
  Config cfg;
  cfg.Secret = "s";
  auto addr = StartTCP(cfg);
  int fd = t::Connect(addr);
  ASSERT_GE(fd, 0);
  t::SendAll(fd, UpgradeRequest("/memory?token=s"));
  std::string head = t::ReadFor(fd, 10s, 129);
  ASSERT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  // Masked ping "hi".
  const unsigned char ping[] = {0x89, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2};
  // 0x89 is a final ping and 0x82 the mask bit with length 2; the key 1 2 3 4 follows, and each
  // payload byte is XORed with the key byte at its position.
  t::SendAll(fd, std::string_view(reinterpret_cast<const char*>(ping), sizeof ping));
  std::string got;
  // The stream sends its own text frames meanwhile, so the pong is looked for in everything
  // received so far, over at most 50 reads of 200 ms. 0x8a 0x02 starts a final, unmasked pong of
  // two bytes.
  for (int i = 0; i < 50 && got.find(std::string("\x8a\x02hi", 4)) == std::string::npos; ++i) {
    got += t::ReadFor(fd, 200ms, 1);
  }
  EXPECT_NE(got.find(std::string("\x8a\x02hi", 4)), std::string::npos);
  // Masked close with code 1000.
  const unsigned char close_frame[] = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xe8 ^ 2};
  t::SendAll(fd, std::string_view(reinterpret_cast<const char*>(close_frame), sizeof close_frame));
  std::string rest = t::ReadFor(fd, 10s);
  // 0x03e8 is 1000: the code that was sent has to come back in an unmasked close frame.
  EXPECT_NE(rest.find(std::string("\x88\x02\x03\xe8", 4)), std::string::npos);
  ::close(fd);
}

// Frames the standard leaves to extensions, and continuations of nothing,
// end a stream with close code 1002.
TEST_F(ServerTest, WebSocketFramesOutsideTheStandardGetCloseCode1002) {
  auto addr = StartTCP({});
  // Each frame is two header bytes, a four-byte mask key and two payload bytes. All three are
  // masked, so a missing mask cannot be the reason they are refused.
  const std::string frames[] = {
      std::string("\xc1\x82\x01\x02\x03\x04hi", 8),  // RSV1 on a text frame
      std::string("\x83\x82\x01\x02\x03\x04hi", 8),  // opcode 3
      std::string("\x80\x82\x01\x02\x03\x04hi", 8),  // continuation with no start
  };
  for (const auto& frame : frames) {
    int fd = t::Connect(addr);
    ASSERT_GE(fd, 0);
    t::SendAll(fd, UpgradeRequest("/memory"));
    std::string head = t::ReadFor(fd, 10s, 129);
    ASSERT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
    t::SendAll(fd, frame);
    std::string rest = t::ReadFor(fd, 10s);
    // 0x03ea is 1002. On failure the first byte of the frame is printed as a number to tell the
    // cases apart: 193, 131 or 128.
    EXPECT_NE(rest.find(std::string("\x88\x02\x03\xea", 4)), std::string::npos)
        << static_cast<int>(static_cast<unsigned char>(frame[0]));
    ::close(fd);
  }
}

// Whoever reaches a non-loopback address without a secret holds every
// route: served as configured, with a warning naming the address. The
// WebSocket token rides in the query, so no log line carries a target.
TEST_F(ServerTest, OpenAddressIsWarnedAndTokensStayOutOfTheLog) {
  // Subscribed before a server starts, so that lines logged during its start are received too.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  auto level = log::Level();
  // Debug level, so that the search for the token at the end covers the most detailed lines as
  // well.
  log::SetLevel(log::LogLevel::kDebug);
  // Empties the subscription's queue without waiting, so each call returns just what was logged
  // since the one before.
  auto lines = [&] {
    std::vector<log::Event> out;
    while (auto e = sub->TryReceive()) out.push_back(*e);
    return out;
  };
  StartTCP({});
  for (const auto& e : lines()) {
    EXPECT_EQ(e.payload.find("has no secret"), std::string::npos) << "loopback: " << e.payload;
  }

  uint16_t port = common::testutil::FreeTCPPort();
  Config open;
  open.Addr = "0.0.0.0:" + std::to_string(port);
  t::Start(open);
  std::string local = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(t::Request(local, "GET", "/version").status, 200) << "served as configured";
  bool warned = false;
  for (const auto& e : lines()) {
    warned |= e.log_level == log::LogLevel::kWarning &&
              e.payload.find("0.0.0.0:" + std::to_string(port)) != std::string::npos &&
              e.payload.find("no secret") != std::string::npos;
  }
  EXPECT_TRUE(warned);

  Config locked;
  locked.Secret = "s";
  auto addr = StartTCP(locked);
  (void)lines();
  EXPECT_EQ(t::Request(addr, "GET", "/version?token=tok-in-query").status, 401);
  // This reply is not checked; the request is made for the lines it may cause. Together with its
  // neighbours it covers a refused secret, a stream route with a wrong token and an unknown path.
  t::Request(addr, "GET", "/logs?token=tok-in-query&level=bogus",
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  EXPECT_EQ(t::Request(addr, "GET", "/nope?token=tok-in-query").status, 404);
  for (const auto& e : lines())
    EXPECT_EQ(e.payload.find("tok-in-query"), std::string::npos) << e.payload;
  // The level belongs to the whole process, so the one found at the start is put back for later
  // tests.
  log::SetLevel(level);
  log::UnSubscribe(*sub);
}

// A closed dashboard tab must not keep its /logs subscription: the close
// frame ends the stream and the subscription with it.
TEST_F(ServerTest, ClosedLogsSocketEndsItsSubscription) {
  Config cfg;
  cfg.Secret = "s";
  auto addr = StartTCP(cfg);
  auto& logs = log::LogObservable();
  // Subscribers are counted for the whole process, so one left over would make both later checks
  // meaningless. The wait is at most 5 s (100 * 50 ms).
  for (int i = 0; i < 100 && logs.HasSubscribers(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(logs.HasSubscribers()) << "left by an earlier test";
  int fd = t::Connect(addr);
  ASSERT_GE(fd, 0);
  t::SendAll(fd, UpgradeRequest("/logs?token=s"));
  std::string head = t::ReadFor(fd, 10s, 129);
  ASSERT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  // The 101 reply can arrive before the route has subscribed, hence a wait here as well.
  for (int i = 0; i < 100 && !logs.HasSubscribers(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logs.HasSubscribers());
  // Masked close with code 1000, and the socket kept open: only the frame
  // says the tab is gone.
  const unsigned char close_frame[] = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xe8 ^ 2};
  t::SendAll(fd, std::string_view(reinterpret_cast<const char*>(close_frame), sizeof close_frame));
  for (int i = 0; i < 250 && logs.HasSubscribers(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(logs.HasSubscribers());
  ::close(fd);
}

// The stream routes' replies and refusals. Plain requests stream their
// lines over HTTP; refusals come before any handshake.
TEST_F(ServerTest, StreamRoutesTable) {
  auto addr = StartTCP({});
  const std::string ws =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // interval=abc is refused on an upgrade but does no harm to a plain request, which still gets
  // 200. Deleting an id that does not exist gives 204, not an error.
  struct Case {
    std::string method, target, extra;
    int status;
    std::string body;  // "" = not checked
  } cases[] = {
      {"GET", "/connections?interval=abc", ws, 400, "{\"message\":\"Body invalid\"}\n"},
      {"GET", "/connections?interval=0", ws, 400, "{\"message\":\"Body invalid\"}\n"},
      {"GET", "/connections?interval=abc", "", 200, ""},
      {"DELETE", "/connections/no-such-id", "", 204, ""},
      {"DELETE", "/connections", "", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = t::Request(addr, c.method, c.target, c.extra);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.raw;
    if (!c.body.empty()) { EXPECT_EQ(r.body, c.body) << c.target; }
  }
  auto snapshot = t::Request(addr, "GET", "/connections");
  for (const char* key :
       {"\"downloadTotal\":", "\"uploadTotal\":", "\"connections\":", "\"memory\":"}) {
    EXPECT_NE(snapshot.body.find(key), std::string::npos) << key << " in " << snapshot.body;
  }

  // Opens target as a plain stream and collects what arrives, for at most 100 reads of 100 ms. The
  // marker is logged again in every round, since a line logged before the route has subscribed
  // would be missed. With an empty marker the first complete JSON line ends the wait.
  auto first_lines = [&](const std::string& target, const std::string& marker) {
    int fd = t::Connect(addr);
    t::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    for (int i = 0;
         i < 100 && (marker.empty() ? got.find("}\n") : got.find(marker)) == std::string::npos;
         ++i) {
      if (!marker.empty()) log::Warnln("{}", marker);
      got += t::ReadFor(fd, 100ms);
    }
    ::close(fd);
    return got;
  };
  EXPECT_NE(first_lines("/memory", "").find("{\"inuse\":0,\"oslimit\":0}\n"), std::string::npos);
  std::string structured = first_lines("/logs?level=debug&format=structured", "marker-structured");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(
      structured, m,
      std::regex(
          R"(\{"time":"\d\d:\d\d:\d\d","level":"warn","message":"marker-structured","fields":\[\]\}\n)")))
      << structured;
  // The format name is matched by case: Structured is not structured, and gives the default form
  // without an error. That form names the level warning, where the structured one says warn.
  std::string capital = first_lines("/logs?format=Structured", "marker-capital");
  EXPECT_NE(capital.find("{\"type\":\"warning\",\"payload\":\"marker-capital\"}\n"),
            std::string::npos)
      << capital;
}

TEST_F(ServerTest, LogsRejectsUnknownLevelAndFiltersPlainStream) {
  auto addr = StartTCP({});
  auto bad = t::Request(addr, "GET", "/logs?level=verbose");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");

  int fd = t::Connect(addr);
  ASSERT_GE(fd, 0);
  // The other handshake headers are left out on purpose: a stream upgrades only on the exact value
  // websocket, so this counts as a plain request and their absence is not refused.
  t::SendAll(fd, "GET /logs HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\n\r\n");
  std::string head = t::ReadFor(fd, 5s, 20);
  ASSERT_NE(head.find("200 OK"), std::string::npos) << "mixed-case Upgrade streams plainly";
  std::string got;
  for (int i = 0; i < 100 && got.find("marker-warn") == std::string::npos; ++i) {
    // The debug line is logged first in each round. Once the warning has been read, a debug line
    // that passed the filter would already be in got.
    log::Debugln("marker-debug");
    log::Warnln("marker-warn");
    got += t::ReadFor(fd, 100ms);
  }
  EXPECT_NE(got.find("{\"type\":\"warning\",\"payload\":\"marker-warn\"}\n"), std::string::npos)
      << got;
  EXPECT_EQ(got.find("marker-debug"), std::string::npos);
  ::close(fd);
}

// Lines that queue up while a client is written to go out together: each
// must still be its own text frame, whole and in order.
TEST_F(ServerTest, LogsBurstArrivesAsOneFramePerLineInOrder) {
  auto addr = StartTCP({});
  int fd = t::Connect(addr);
  ASSERT_GE(fd, 0);
  t::SendAll(fd, UpgradeRequest("/logs?level=warning"));
  std::string head = t::ReadFor(fd, 10s, 129);
  ASSERT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  auto& logs = log::LogObservable();
  // Lines logged before the route has subscribed would be lost and the count at the end would fall
  // short.
  for (int i = 0; i < 100 && !logs.HasSubscribers(); ++i) std::this_thread::sleep_for(20ms);
  // Fewer than a subscriber's queue holds, more than one write carries; the
  // long ones need the 16-bit length form.
  constexpr int kLines = 150;
  for (int i = 0; i < kLines; ++i) {
    log::Warnln("burst-{}-{}", i, std::string(i % 3 == 0 ? 200 : 8, 'z'));
  }
  std::vector<std::string> lines;
  std::string in;
  for (int round = 0; round < 100 && lines.size() < kLines; ++round) {
    in += t::ReadFor(fd, 100ms);
    // Frames do not line up with reads. The loop takes whole frames and moves at past them; a
    // frame that is cut short stays in the buffer until the next read completes it.
    size_t at = 0;
    for (;;) {
      if (in.size() - at < 2) break;
      auto b0 = static_cast<uint8_t>(in[at]);
      auto b1 = static_cast<uint8_t>(in[at + 1]);
      ASSERT_EQ(b0, 0x81) << "a final text frame";
      ASSERT_EQ(b1 & 0x80, 0) << "server frames are not masked";
      size_t n = b1 & 0x7f;
      size_t header = 2;
      ASSERT_NE(n, 127u);
      if (n == 126) {
        if (in.size() - at < 4) break;
        // The length has its high byte first: 240 arrives as 00 f0 and gives 0 << 8 | 240.
        n = static_cast<uint8_t>(in[at + 2]) << 8 | static_cast<uint8_t>(in[at + 3]);
        header = 4;
      }
      if (in.size() - at < header + n) break;
      std::string payload = in.substr(at + header, n);
      // Other warnings of the process may reach this stream too, so only the burst's own lines are
      // counted.
      if (payload.find("burst-") != std::string::npos) lines.push_back(payload);
      at += header + n;
    }
    in.erase(0, at);
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(lines[i], fmt::format("{{\"type\":\"warning\",\"payload\":\"burst-{}-{}\"}}\n", i,
                                    std::string(i % 3 == 0 ? 200 : 8, 'z')));
  }
  ::close(fd);
}

}  // namespace
}  // namespace tarvok::hub::route
