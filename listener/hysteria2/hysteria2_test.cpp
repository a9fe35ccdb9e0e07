// The Hysteria2 inbound against our "hysteria2" outbound, and its
// masquerade as a plain HTTP/3 client sees it.
#include "listener/hysteria2/hysteria2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "adapter/outbound/hysteria2.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/quic/http3.h"
#include "constant/path.h"
#include "lib/quic/connection_testing.h"
#include "lib/runtime/test_util.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/hysteria2/masquerade.h"

namespace tarvok::listener::hysteria2 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// Pauses in its destructor. Declared first in a test, it is destroyed last, so the 700 ms come
// after the test's other locals are gone.
struct Settle {
  ~Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }
};

// A home directory for the test with a site inside it and a secret next
// to it that a link inside the site points at.
struct Home {
  Home() {
    // The process id keeps test processes running side by side out of each other's directories.
    root = fs::temp_directory_path() / fmt::format("hy2-home-{}", ::getpid());
    fs::create_directories(root / "site" / "sub");
    std::ofstream(root / "site" / "index.html") << "<h1>welcome</h1>";
    std::ofstream(root / "site" / "sub" / "a.txt") << "alpha";
    outside = fs::temp_directory_path() / fmt::format("hy2-secret-{}", ::getpid());
    std::ofstream(outside) << "secret";
    fs::create_symlink(outside, root / "site" / "leak.txt");
    // The home directory is shared by the whole process, so the old one is remembered and put back
    // by the destructor.
    old_home = constant::EnginePath().HomeDir();
    constant::EnginePath().SetHomeDir(root.string());
  }
  ~Home() {
    constant::EnginePath().SetHomeDir(old_home);
    // Removes the link in the site but not the file it points at, hence the separate removal of
    // outside.
    fs::remove_all(root);
    fs::remove(outside);
  }
  fs::path root, outside;
  std::string old_home;
};

TEST(Hysteria2Masquerade, FilesStayInsideTheDirectory) {
  Home home;
  const std::string site = (home.root / "site").string();
  // found says whether ResolveFile should give a file. The query is ignored and doubled slashes
  // are accepted, while a path with ".." is refused even when it would end inside the site, as
  // "/sub/../index.html" does. The link is refused because its target lies outside.
  struct Case {
    const char* path;
    bool found;
  } cases[] = {{"/", true},          {"/index.html", true}, {"/sub/a.txt?x=1", true}, {"/sub/../index.html", false},
               {"/../site/index.html", false}, {"/leak.txt", false}, {"/missing", false}, {"//sub//a.txt", true}};
  for (const auto& c : cases) EXPECT_EQ(detail::ResolveFile(site, c.path).has_value(), c.found) << c.path;
}

// A one-request HTTP/1.1 origin on a thread: records the request head.
struct Origin {
  // Socket, bind and listen are finished before the thread starts, so port is valid and a client
  // may connect as soon as the constructor returns.
  Origin() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, which leaves port 0: the system picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 4);
    thread = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before a client came.
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        // A client that closes early still leaves its partial head for the test to print.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Stored before the reply is sent, so a test that has received the reply can read the whole
      // head.
      head = got;
      const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 6\r\nX-Origin: yes\r\nConnection: close\r\n\r\norigin";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~Origin() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // The shutdown above wakes an accept that is still waiting on Linux; without it, join would
    // hang when no client had connected. The join itself is required, as destroying a joinable
    // std::thread terminates the process.
    thread.join();
  }
  int fd = -1;
  uint16_t port = 0;
  std::string head;
  std::thread thread;
};

TEST(Hysteria2Masquerade, ReverseProxySendsTheSitesHost) {
  Origin origin;
  // Base path and query are given here to show how they combine with those of the request.
  auto m = NewMasquerade(fmt::format("http://127.0.0.1:{}/base?k=v", origin.port)).value();
  common::quic::H3Message req{{{":method", "GET"}, {":scheme", "https"}, {":authority", "evil.example"},
                               {":path", "/x?y=1"}, {"accept", "text/html"}},
                              {}};
  auto ex = SharedRuntime().Next();
  auto reply = RunOn(ex, m(req));
  std::string status;
  bool marked = false;
  for (const auto& h : reply.headers) {
    if (h.name == ":status") status = h.value;
    // HTTP/3 field names are lower case, so the origin's X-Origin has to arrive in this form.
    if (h.name == "x-origin") marked = true;
    // Connection applies to a single HTTP/1.1 hop and is not allowed in HTTP/3, so the proxy must
    // take it out.
    EXPECT_NE(h.name, "connection");
  }
  EXPECT_EQ(status, "201");
  EXPECT_TRUE(marked);
  EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), "origin");
  // "/base" and "/x" are joined, and the site's query comes first: "k=v" and "y=1" become
  // "k=v&y=1".
  EXPECT_TRUE(origin.head.starts_with("GET /base/x?k=v&y=1 HTTP/1.1\r\n")) << origin.head;
  EXPECT_NE(origin.head.find(fmt::format("Host: 127.0.0.1:{}\r\n", origin.port)), std::string::npos) << origin.head;
  // The client's authority must not appear anywhere in the head, not just be missing from Host.
  EXPECT_EQ(origin.head.find("evil.example"), std::string::npos) << origin.head;

  // An origin that cannot be reached: 502, no body.
  auto dead = NewMasquerade("http://127.0.0.1:1/").value();
  auto failed = RunOn(ex, dead(req));
  ASSERT_FALSE(failed.headers.empty());
  // Reads the first header as the status, since pseudo-headers have to come before the others.
  EXPECT_EQ(failed.headers[0].value, "502");
  EXPECT_TRUE(failed.body.empty());
}

TEST(Hysteria2Listener, OptionErrors) {
  Home home;
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  // Each case makes one change, or one set of related changes, to a configuration that is
  // otherwise valid, so the error can come only from there.
  struct Case {
    std::function<void(config::Hysteria2Server&)> set;
    std::string error;
  } cases[] = {
      {[](auto& c) { c.Obfs = "salamander"; }, "missing obfs password"},
      {[](auto& c) {
         // The obfs name is compared with case. A password is set as well, because its absence
         // would be reported first.
         c.Obfs = "Salamander";
         c.ObfsPassword = "x";
       },
       "unknown obfs type: Salamander"},
      {[](auto& c) { c.Masquerade = "ftp://example.com/"; }, "unknown masquerade URL scheme: ftp"},
      {[](auto& c) { c.Masquerade = "http://[::1"; }, "parse masquerade URL: "},
      {[](auto& c) { c.Masquerade = "file:///etc"; }, "path is not subpath of home directory"},
      {[](auto& c) { c.Up = "fast"; }, "invalid up: invalid bandwidth: fast"},
      {[](auto& c) { c.Listen = "127.0.0.1:0,256.0.0.1:0"; }, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no setting carries over; set runs last and may override the
    // basics, as the Listen case does.
    config::Hysteria2Server cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = {{"u", "p"}};
    c.set(cfg);
    auto l = New(cfg, tunnel, {});
    ASSERT_FALSE(l) << cfg.Listen;
    // No text is given for the listen failure, where it is enough that New fails. There the first
    // address opens and the second does not, which takes New through its clean-up.
    if (!c.error.empty()) {
      // Compares the beginning alone, since some messages go on with details from the parser.
      EXPECT_EQ(l.error().Message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(Hysteria2Listener, TwoAddressesAndTheRecordAsGiven) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  config::Hysteria2Server cfg;
  cfg.Listen = "127.0.0.1:0,127.0.0.1:0";
  cfg.Users = {{"u", "p"}};
  auto l = New(cfg, tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->AddrList().size(), 2u);
  // Port 0 twice has to give two separate sockets, each with a port of its own.
  EXPECT_NE((*l)->AddrList()[0], (*l)->AddrList()[1]);
  // The default MTU is applied to the server, not written into the record.
  EXPECT_EQ((*l)->Config().find("1197"), std::string::npos) << (*l)->Config();
  EXPECT_TRUE((*l)->Close());
}

adapter::outbound::Hysteria2Option Client(uint16_t port, std::string password, std::string obfs) {
  adapter::outbound::Hysteria2Option o;
  o.Name = "hy2";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::move(password);
  if (!obfs.empty()) {
    o.Obfs = "salamander";
    o.ObfsPassword = obfs;
  }
  // The tests configure no certificate for the server, so the client is told not to verify what it
  // is shown.
  o.SkipCertVerify = true;
  o.Up = "200 Mbps";
  o.Down = "200 Mbps";
  return o;
}

// Sends data through the proxy to the TCP and UDP echo servers and returns "ok", or a text naming
// the step that failed, which the test then prints. The outbound comes by value so that it lives
// as long as the coroutine.
asio::awaitable<std::string> ThroughProxy(std::shared_ptr<adapter::outbound::Hysteria2> h, uint16_t tcp, uint16_t udp) {
  auto dial = h->DialContext({}, testing::Target(constant::NetWork::kTCP, tcp));
  auto conn = co_await std::move(dial);
  if (!conn) co_return "dial: " + conn.error().Message();
  // One byte, roughly one packet, and 70000 bytes that have to be spread over many packets, all
  // over the same stream.
  for (size_t n : {1, 1200, 70000}) {
    auto exchange = testing::Exchange(*conn, std::string(n, 'x'));
    auto got = co_await std::move(exchange);
    // Shows at most 80 characters of what came back, so a failure at 70000 bytes stays readable.
    if (got != std::string(n, 'x')) co_return fmt::format("tcp {}: {}", n, got.substr(0, 80));
  }
  (void)(*conn)->Close();
  auto m = testing::Target(constant::NetWork::kUDP, udp);
  auto listen = h->ListenPacketContext({}, m);
  auto pc = co_await std::move(listen);
  if (!pc) co_return "listen: " + pc.error().Message();
  // 5 bytes fit in one QUIC datagram; 3000 exceed the default UDP MTU of 1197, so they must be
  // split into at least three pieces and put together again on both ways.
  for (size_t n : {5, 3000}) {
    const std::string out(n, 'u');
    auto write = (*pc)->WriteTo(std::as_bytes(std::span(out)), common::net::Address::IP("udp", "127.0.0.1", udp));
    if (auto w = co_await std::move(write); !w) co_return "udp write: " + w.error().Message();
    (void)(*pc)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(5));
    // Far larger than both payloads, so a reply of the wrong size is seen as such and not cut to
    // fit.
    std::vector<std::byte> buf(65536);
    auto read = (*pc)->ReadFrom(buf);
    auto got = co_await std::move(read);
    if (!got) co_return "udp read: " + got.error().Message();
    if (got->size != n) co_return fmt::format("udp {} came back as {}", n, got->size);
  }
  (void)(*pc)->Close();
  co_return "ok";
}

// Any HTTP/3 client without the password: what it gets for path.
asio::awaitable<std::string> PlainGet(uint16_t port, std::string path) {
  // The socket is opened on the executor this coroutine runs on, the one given to RunOn.
  auto ex = co_await asio::this_coro::executor;
  auto cfg = std::make_shared<lib::quic::Config>();
  auto tls = lib::quic::testing::ClientTLS();
  // Matches the protocol the listener offers when its ALPN setting is empty.
  tls->next_protos = {"h3"};
  cfg->tls = tls;
  auto pc = common::net::ListenUDP(ex, common::net::Address::IP("udp", "127.0.0.1", 0));
  auto dial = common::quic::Transport::DialOwned(*pc, common::net::Address::IP("udp", "127.0.0.1", port), cfg);
  auto conn = co_await std::move(dial);
  if (!conn) co_return conn.error().Message();
  auto make = common::quic::H3Client::Make(*conn);
  auto h3 = co_await std::move(make);
  if (!h3) co_return h3.error().Message();
  auto round_trip = (*h3)->RoundTrip(
      {{{":method", "GET"}, {":scheme", "https"}, {":authority", "site.example"}, {":path", path}}, {}},
      common::net::DeadlineClock::now() + std::chrono::seconds(5));
  auto resp = co_await std::move(round_trip);
  (*conn)->Close();
  auto done = (*conn)->Done();
  (void)co_await std::move(done);
  // Looked at only after the connection is closed and Done has been awaited, so a failed request
  // is torn down like a successful one.
  if (!resp) co_return resp.error().Message();
  std::string status;
  for (const auto& h : resp->headers) {
    if (h.name == ":status") status = h.value;
  }
  // Status, a space and the body: "200 alpha" for a file, and "404 " with the space at the end
  // when the body is empty.
  co_return status + " " + std::string(resp->body.begin(), resp->body.end());
}

TEST(Hysteria2Listener, ServesOurClientAndMasqueradesForStrangers) {
  // First in the test, so its pause comes after the directory, the echo servers and the tunnel
  // have been destroyed.
  Settle settle;
  Home home;
  testing::Echo tcp(SOCK_STREAM), udp(SOCK_DGRAM);
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  for (std::string obfs : {"", "salt-pw"}) {
    config::Hysteria2Server cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = {{"alice", "pw"}};
    // A relative path, resolved against the home directory that Home has set, so it means the site
    // created there.
    cfg.Masquerade = "file:site";
    if (!obfs.empty()) {
      cfg.Obfs = "salamander";
      cfg.ObfsPassword = obfs;
    }
    auto l = New(cfg, tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    // The listener was given port 0, so the clients have to ask it for the real one.
    const uint16_t port = (*l)->AddrList()[0].Port();
    auto h = adapter::outbound::NewHysteria2(Client(port, "pw", obfs)).value();
    auto ex = SharedRuntime().Next();
    EXPECT_EQ(RunOn(ex, ThroughProxy(h, tcp.port(), udp.port())), "ok") << "obfs=" << obfs;
    auto records = tunnel->Records();
    ASSERT_FALSE(records.empty());
    // The client sends only a password; the name comes from the server's lookup of "pw".
    EXPECT_EQ(records.front()->InUser, "alice");
    EXPECT_EQ(records.front()->Type, constant::Type::kHYSTERIA2);

    auto wrong = adapter::outbound::NewHysteria2(Client(port, "nope", obfs)).value();
    auto refused = RunOn(ex, [](std::shared_ptr<adapter::outbound::Hysteria2> w, uint16_t p) -> asio::awaitable<std::string> {
      auto dial = w->DialContext({}, testing::Target(constant::NetWork::kTCP, p));
      auto c = co_await std::move(dial);
      // A dial that succeeds returns "ok" and so fails the comparison below.
      co_return c ? "ok" : c.error().Message();
    }(wrong, tcp.port()));
    // A wrong password is answered by the masquerade like a stranger's request, and the site has
    // no file for it, hence 404 and not a distinct refusal.
    EXPECT_EQ(refused, "authentication failed, status code: 404");
    // A plain HTTP/3 client does not speak salamander, so these requests can work only in the
    // round without it.
    if (obfs.empty()) {
      EXPECT_EQ(RunOn(ex, PlainGet(port, "/")), "200 <h1>welcome</h1>");
      EXPECT_EQ(RunOn(ex, PlainGet(port, "/sub/a.txt")), "200 alpha");
      // The link out of the site and the path with ".." look just like a missing file: same
      // status, empty body.
      EXPECT_EQ(RunOn(ex, PlainGet(port, "/leak.txt")), "404 ");
      EXPECT_EQ(RunOn(ex, PlainGet(port, "/../hy2-secret")), "404 ");
    }
    // After Close every dial fails with "proxy removed" and nothing is sent.
    EXPECT_TRUE(h->Close());
    auto after = RunOn(ex, [](std::shared_ptr<adapter::outbound::Hysteria2> w, uint16_t p) -> asio::awaitable<std::string> {
      auto dial = w->DialContext({}, testing::Target(constant::NetWork::kTCP, p));
      auto c = co_await std::move(dial);
      co_return c ? "ok" : c.error().Message();
    }(h, tcp.port()));
    EXPECT_EQ(after, "proxy removed");
    (void)wrong->Close();
    // Closed within the round, so its result is checked and the next round starts with no listener
    // left over.
    EXPECT_TRUE((*l)->Close());
  }
}

}  // namespace
}  // namespace tarvok::listener::hysteria2
