// The SOCKS5 handshakes against independent implementations: the client
// side against Debian's microsocks and danted, the server side driven by curl.
// Every peer runs on 127.0.0.1 with a free port, as a child of this test that
// is stopped by its process id when the test ends.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "transport/socks5/socks5.h"

namespace tarvok::transport::socks5 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::net::Address;
using common::net::Conn;
using common::net::Listener;
using common::net::testing::Await;
using common::net::testing::Bytes;
using common::net::testing::Worker;
using namespace std::chrono_literals;

using common::testutil::FreeTCPPort;
using common::testutil::ReadFile;
using common::testutil::TempDir;
using Child = common::testutil::PeerProcess;

// --- local servers ----------------------------------------------------------

// Echoes what one connection sends until it ends.
asio::awaitable<void> EchoOnce(std::shared_ptr<Listener> ln) {
  // Takes a single connection, so each client run needs its own echo server.
  auto accepting = ln->Accept();
  auto c = co_await std::move(accepting);
  if (!c) co_return;
  std::byte buf[1024];
  for (;;) {
    auto reading = (*c)->Read(buf);
    auto n = co_await std::move(reading);
    // The end of the stream and a read error both arrive here as a failed result, and either one
    // ends the echo.
    if (!n) break;
    auto echoing = (*c)->Write(std::span(buf, *n));
    if (!co_await std::move(echoing)) break;
  }
  (void)(*c)->Close();
}

// A one-request HTTP server: answers every connection with body.
asio::awaitable<void> ServeHttp(std::shared_ptr<Listener> ln, std::string body) {
  // Serves connections one after another until Accept fails, which TearDown brings about by
  // closing the listener.
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    std::string req;
    std::byte buf[1024];
    // The request head may arrive in several reads, so they are collected until the blank line
    // that ends it. A body isn't expected.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto reading = (*c)->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) break;
      req.append(reinterpret_cast<const char*>(buf), *n);
    }
    // Content-Length, 33 for the body used below, tells curl where the body ends, and "Connection:
    // close" announces the Close that follows.
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    auto answering = (*c)->Write(Bytes(resp));
    (void)co_await std::move(answering);
    (void)(*c)->Close();
  }
}

// Client handshake through the proxy at proxy_port to target, then one
// echoed message.
struct ClientOutcome {
  // Covers the dial and the handshake only. A failed echo leaves this empty, so callers check
  // echoed as well.
  std::string err;  // "" on success
  std::string bound;
  std::string echoed;
};

// Dials the proxy, runs the handshake, then sends one message through the tunnel. The deadline of
// 20 s is set before the handshake and covers the echo too, so a silent proxy can't hang the test.
asio::awaitable<ClientOutcome> ClientThrough(asio::any_io_executor ex, uint16_t proxy_port,
                                             Addr target, std::optional<Credentials> creds) {
  ClientOutcome out;
  auto dialing = common::net::DialTCP(ex, Address::IP("tcp", "127.0.0.1", proxy_port));
  auto conn = co_await std::move(dialing);
  if (!conn) {
    // The prefix keeps a proxy that can't be reached apart from a handshake error, whose message
    // the tests compare exactly.
    out.err = "dial: " + conn.error().Message();
    co_return out;
  }
  (void)(*conn)->SetDeadline(common::net::DeadlineClock::now() + 20s);
  auto client_handshake = ClientHandshake(*conn, std::move(target), kCmdConnect, std::move(creds));
  auto bound = co_await std::move(client_handshake);
  if (!bound) {
    out.err = bound.error().Message();
    (void)(*conn)->Close();
    co_return out;
  }
  out.bound = bound->String();
  const std::string msg = "hello through socks";
  auto writing = (*conn)->Write(Bytes(msg));
  if (co_await std::move(writing)) {
    // Reads by length because the echo server keeps the connection open until this side closes it.
    // Bytes of the proxy's reply left unread by the handshake would turn up at the front of this
    // text and spoil the comparison.
    auto read_n = common::net::testing::ReadN(*conn, msg.size());
    out.echoed = co_await std::move(read_n);
  }
  (void)(*conn)->Close();
  co_return out;
}

// The domain form of an IP literal, so that the proxy resolves it.
Addr DomainAddr(const std::string& host, uint16_t port) {
  // Type byte, length byte, name, then the port with its high byte first: port 8080 = 0x1F90 ends
  // in 0x1F, 0x90. The length has one byte, so host must not exceed 255 bytes.
  std::vector<uint8_t> b = {kAtypDomainName, uint8_t(host.size())};
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  return Addr::Own(std::move(b));
}

// Gives each test an executor for its coroutines, a directory for logs, configuration and
// downloads, and a list of listeners to close at the end. A test that opens a listener itself has
// to add it to that list.
class PeerTest : public ::testing::Test {
 protected:
  Worker w_;
  TempDir dir_{"socks5-peer"};

  // A fresh echo listener for one client run; returns its port.
  uint16_t StartEcho() {
    // Port 0 lets the system pick a free port, which is read back from the listener below.
    auto ln = common::net::ListenTCP(w_.ex(), Address::IP("tcp", "127.0.0.1", 0));
    EXPECT_TRUE(ln);
    asio::co_spawn(w_.ex(), EchoOnce(*ln), asio::detached);
    listeners_.push_back(*ln);
    return (*ln)->Addr().Port();
  }
  void TearDown() override {
    // Closing makes a pending Accept fail, so the server coroutines return. This also ends echo
    // servers that never saw a connection, as in the cases where the proxy refuses the login.
    for (auto& ln : listeners_) (void)ln->Close();
  }
  std::vector<std::shared_ptr<Listener>> listeners_;
};

// --- client side against real servers ---------------------------------------

TEST_F(PeerTest, ClientAgainstMicrosocks) {
  // microsocks can't be asked which port it took, so free ports are chosen first and passed to it;
  // the waits below make sure that it listens before a client dials.
  const uint16_t open_port = FreeTCPPort(), auth_port = FreeTCPPort();
  Child open({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)},
             dir_.File("open.log"));
  Child auth({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "alice",
              "-P", "s3cret"},
             dir_.File("auth.log"));
  ASSERT_TRUE(open.Started() && auth.Started());
  ASSERT_TRUE(open.WaitForTCPPort(open_port)) << open.Log();
  ASSERT_TRUE(auth.WaitForTCPPort(auth_port)) << auth.Log();

  struct Case {
    const char* name;
    uint16_t proxy;
    bool domain;
    std::optional<Credentials> creds;
    std::string err;
  };
  // Without credentials the client offers only "none". The last case expects "SOCKS need auth",
  // the error for a server that answers with some other method than "none" or user name; an answer
  // of 2 would give "auth failed" instead.
  const std::vector<Case> cases = {
      {"no auth, IPv4 target", open_port, false, std::nullopt, ""},
      {"no auth, domain target", open_port, true, std::nullopt, ""},
      {"user and password", auth_port, false, Credentials{"alice", "s3cret"}, ""},
      {"wrong password", auth_port, false, Credentials{"alice", "nope"},
       "rejected username/password"},
      {"credentials required", auth_port, false, std::nullopt, "SOCKS need auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t echo = StartEcho();
    Addr target = c.domain ? DomainAddr("127.0.0.1", echo)
                           : ParseAddr("127.0.0.1:" + std::to_string(echo));
    auto out = Await(w_.ex(), ClientThrough(w_.ex(), c.proxy, std::move(target), c.creds));
    EXPECT_EQ(out.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(out.echoed, "hello through socks");
      // Only its presence is checked, since which address a proxy reports here is its own choice.
      EXPECT_FALSE(out.bound.empty());
    }
  }
}

TEST_F(PeerTest, ClientAgainstDante) {
  const uint16_t port = FreeTCPPort();
  std::string conf = "logoutput: stderr\n"
                     "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                     "external: 127.0.0.1\n"
                     "clientmethod: none\n"
                     "socksmethod: none\n";
  // The user settings are written only when the test runs as root, since switching to another user
  // needs that privilege.
  if (geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
  // Two rule sets: the first admits connections from the loopback, the second allows CONNECT and
  // nothing else. The BIND attempt at the end relies on this restriction.
  conf += "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
          "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
  const fs::path conf_path = dir_.File("danted.conf");
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before danted is started.
  std::ofstream(conf_path) << conf;
  Child dante({"danted", "-f", conf_path.string(), "-N", "1"}, dir_.File("danted.log"));
  ASSERT_TRUE(dante.Started());
  ASSERT_TRUE(dante.WaitForTCPPort(port)) << dante.Log();

  for (bool domain : {false, true}) {
    SCOPED_TRACE(domain ? "domain target" : "IPv4 target");
    const uint16_t echo = StartEcho();
    Addr target = domain ? DomainAddr("127.0.0.1", echo)
                         : ParseAddr("127.0.0.1:" + std::to_string(echo));
    auto out = Await(w_.ex(), ClientThrough(w_.ex(), port, std::move(target), std::nullopt));
    // Prints dante's log on failure, as a refusal is explained there and not in the client's
    // error.
    EXPECT_EQ(out.err, "") << dante.Log();
    EXPECT_EQ(out.echoed, "hello through socks");
    // dante reports the address it connected from, on the loopback.
    EXPECT_EQ(out.bound.rfind("127.0.0.1:", 0), 0u) << out.bound;
  }
  // A command dante is told to refuse still yields a reply we read whole.
  auto bind_out = Await(w_.ex(), [](asio::any_io_executor ex,
                                    uint16_t port) -> asio::awaitable<std::string> {
    // The executor and port are parameters, not captures: parameters are copied into the coroutine
    // frame, while captures would live in the lambda object, which the coroutine doesn't keep
    // alive.
    auto dialing = common::net::DialTCP(ex, Address::IP("tcp", "127.0.0.1", port));
    auto conn = co_await std::move(dialing);
    if (!conn) co_return "dial failed";
    (void)(*conn)->SetDeadline(common::net::DeadlineClock::now() + 20s);
    // ClientHandshake doesn't judge the reply code, so a refusal counts as success here as long as
    // the reply arrives in full. If dante closed the connection without one, the error message
    // would be returned instead.
    auto binding = ClientHandshake(*conn, ParseAddr("127.0.0.1:9"), kCmdBind, std::nullopt);
    auto bound = co_await std::move(binding);
    (void)(*conn)->Close();
    co_return bound ? "reply read" : bound.error().Message();
  }(w_.ex(), port));
  EXPECT_EQ(bind_out, "reply read");
}

// --- server side driven by curl ---------------------------------------------

struct ServerLog {
  // Guards the three lists, which the connection coroutines fill while the test body reads them.
  std::mutex mu;
  std::vector<std::string> targets;
  // Filled under the same lock as targets, so equal indices belong to the same connection.
  std::vector<std::string> users;
  std::vector<std::string> errors;
};

// One SOCKS5 server connection: handshake, dial the target (a name is taken
// to be the loopback, the only place this test reaches), relay.
asio::awaitable<void> ServeSocks(std::shared_ptr<Conn> conn,
                                 std::shared_ptr<const component::auth::Authenticator> auth,
                                 std::shared_ptr<ServerLog> log) {
  auto server_handshake = ServerHandshake(conn, auth);
  auto req = co_await std::move(server_handshake);
  if (!req) {
    std::lock_guard lock(log->mu);
    log->errors.push_back(req.error().Message());
    (void)conn->Close();
    co_return;
  }
  {
    // The block ends the lock before the next co_await. A mutex held while the coroutine is
    // suspended would block the test body and could be released on a different thread.
    std::lock_guard lock(log->mu);
    log->targets.push_back(req->target.String());
    log->users.push_back(req->user);
  }
  // The port is the last two bytes of an address of any type, high byte first, so the type need
  // not be looked at: 0x1F, 0x90 gives 31 * 256 + 144 = 8080.
  const uint16_t port = uint16_t(req->target.Bytes()[req->target.size() - 2] << 8 |
                                 req->target.Bytes()[req->target.size() - 1]);
  auto ex = conn->Executor();
  auto dialing = common::net::DialTCP(ex, Address::IP("tcp", "127.0.0.1", port));
  auto up = co_await std::move(dialing);
  // The handshake has already answered with success, so closing is the only way left to tell the
  // client that the dial failed.
  if (!up) {
    (void)conn->Close();
    co_return;
  }
  auto relay = common::net::Relay(conn, *up);
  co_await std::move(relay);
}

asio::awaitable<void> SocksServer(std::shared_ptr<Listener> ln,
                                  std::shared_ptr<const component::auth::Authenticator> auth,
                                  std::shared_ptr<ServerLog> log) {
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    auto ex = (*c)->Executor();
    // Each connection runs on its own, so the loop can accept the next one while a relay is still
    // busy. The coroutine's parameters hold shared pointers, which keep the connection,
    // authenticator and log alive.
    asio::co_spawn(ex, ServeSocks(*c, auth, log), asio::detached);
  }
}

TEST_F(PeerTest, ServerDrivenByCurl) {
  const std::string body = "served through our SOCKS5 server\n";
  auto http = common::net::ListenTCP(w_.ex(), Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(http);
  listeners_.push_back(*http);
  asio::co_spawn(w_.ex(), ServeHttp(*http, body), asio::detached);
  const uint16_t http_port = (*http)->Addr().Port();

  struct Case {
    const char* name;
    std::shared_ptr<const component::auth::Authenticator> auth;
    std::string user_pass;  // for curl's proxy URL, "" for none
    // Whether curl must succeed; if not, the server must have logged one "auth failed".
    bool ok;
    std::string want_user;
  };
  auto users = component::auth::NewAuthenticator({{"carol", "pa55"}});
  const std::vector<Case> cases = {
      {"no authentication", nullptr, "", true, ""},
      {"user and password", users, "carol:pa55", true, "carol"},
      {"wrong password", users, "carol:wrong", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ln = common::net::ListenTCP(w_.ex(), Address::IP("tcp", "127.0.0.1", 0));
    ASSERT_TRUE(ln);
    listeners_.push_back(*ln);
    // Every case has its own listener and log, so the checks below can demand exactly one entry.
    auto log = std::make_shared<ServerLog>();
    asio::co_spawn(w_.ex(), SocksServer(*ln, c.auth, log), asio::detached);
    const std::string proxy = "socks5h://" + (c.user_pass.empty() ? "" : c.user_pass + "@") +
                              "127.0.0.1:" + std::to_string((*ln)->Addr().Port());
    const fs::path out = dir_.File("body.txt");
    std::error_code ec;
    // Removes the body of the case before, which could otherwise pass for this one's download. A
    // missing file is fine.
    fs::remove(out, ec);
    // curl gives up after 20 s, ahead of the 30 s that Wait allows, so a stalled transfer normally
    // ends with curl's own message in the log.
    Child curl({"curl", "-sS", "--max-time", "20", "-x", proxy, "-o", out.string(),
                "http://localhost:" + std::to_string(http_port) + "/hello"},
               dir_.File("curl.log"));
    ASSERT_TRUE(curl.Started());
    auto status = curl.Wait(30s);
    ASSERT_TRUE(status.has_value()) << "curl did not finish";
    // The server answers the failed login before it records it, so curl can
    // be gone before the error is in the log.
    for (int i = 0; !c.ok && i < 500; ++i) {
      {
        // Locked only for the look at the list and released before the sleep, so the server can
        // add its entry. 500 rounds of 10 ms bound the wait to about 5 s; the size check below
        // then fails if nothing came.
        std::lock_guard lock(log->mu);
        if (!log->errors.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(log->mu);
    if (c.ok) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << curl.Log();
      EXPECT_EQ(ReadFile(out), body);
      ASSERT_EQ(log->targets.size(), 1u);
      // curl passes the name on for the proxy to resolve.
      EXPECT_EQ(log->targets[0], "localhost:" + std::to_string(http_port));
      EXPECT_EQ(log->users[0], c.want_user);
    } else {
      // Holds for a nonzero exit code as well as for an end by a signal.
      EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
      ASSERT_EQ(log->errors.size(), 1u);
      EXPECT_EQ(log->errors[0], "auth failed");
    }
  }
}

}  // namespace
}  // namespace tarvok::transport::socks5
