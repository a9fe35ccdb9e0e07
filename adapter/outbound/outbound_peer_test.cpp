// The "http" and "socks5" outbounds against real proxy servers from Debian,
// each started on 127.0.0.1 with free ports in a temporary directory and
// stopped by its process group when the test ends: squid (CONNECT, Basic
// login checked by basic_ncsa_auth, an HTTPS port), tinyproxy, microsocks
// (open and with a login) and danted (CONNECT, a login, UDP ASSOCIATE with
// kdig's queries answered by dnsmasq behind it). The origin speaks first, so
// every case also shows that bytes behind the proxy's answer reach the
// caller.

#include <chrono>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapter/outbound/http.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/table_testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/proxydialer/testing.h"
#include "constant/metadata.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace net = common::net;
namespace testutil = common::testutil;
using net::Address;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;
using net::testing::Worker;
using namespace std::chrono_literals;

// The line end is part of the banner, and its size tells Through how many bytes to read before the
// echo starts.
const std::string kBanner = "SSH-2.0-origin\r\n";

// Speaks first, then echoes until a read or a write fails, which includes the peer closing its
// side. It is spawned detached, so the shared pointer taken by value is what keeps the connection
// alive for as long as the coroutine runs.
asio::awaitable<void> BannerEcho(std::shared_ptr<net::Conn> c) {
  auto greet = c->Write(Bytes(kBanner));
  if (!co_await std::move(greet)) co_return;
  std::byte buf[1024];
  for (;;) {
    auto read = c->Read(buf);
    auto n = co_await std::move(read);
    if (!n) break;
    auto echo = c->Write(std::span(buf, *n));
    if (!co_await std::move(echo)) break;
  }
  (void)c->Close();
}

// Accepts until Accept fails, which is how closing the listener in TearDown ends the loop. Each
// connection is served by a coroutine of its own on that connection's executor, so an open
// connection does not hold up the next accept.
asio::awaitable<void> ServeOrigin(std::shared_ptr<net::Listener> ln) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    asio::co_spawn((*c)->Executor(), BannerEcho(*c), asio::detached);
  }
}

// Sets an address and no host name, so reaching the destination needs no name look-up. Each call
// returns a new object, which a test may alter further, as the UDP case does with the network
// type.
std::shared_ptr<constant::Metadata> To(uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = port;
  return m;
}

// Dials the origin through adapter: "<banner>ping" on success, else the
// error's text.
asio::awaitable<std::string> Through(std::shared_ptr<constant::ProxyAdapter> adapter,
                                     uint16_t origin) {
  auto dial = adapter->DialContext({}, To(origin));
  auto c = co_await std::move(dial);
  // A refused dial becomes ordinary return text, so the case tables can describe success and
  // failure in the same column.
  if (!c) co_return c.error().Message();
  (void)(*c)->SetDeadline(net::DeadlineClock::now() + 20s);
  auto banner = ReadN(*c, kBanner.size());
  // The banner has to be read in full before the echo, since both arrive on one stream. Bytes lost
  // during the proxy handshake would shift what follows, and the result would no longer equal
  // Want().
  std::string out = co_await std::move(banner);
  // A named string that lives in the coroutine frame, so the bytes stay valid while the write is
  // suspended.
  const std::string ping_text = "ping";
  auto ping = (*c)->Write(Bytes(ping_text));
  if (auto w = co_await std::move(ping); !w) co_return "write: " + w.error().Message();
  auto echoed = ReadN(*c, 4);
  out += co_await std::move(echoed);
  (void)(*c)->Close();
  co_return out;
}

// Gives each test a running origin, a temporary directory and a worker. The origin and the
// adapter's coroutines are started on that worker, while the test thread blocks in Run. A test
// therefore only has to start its proxy, wait for its port, and compare Run's text with what it
// expects.
class OutboundPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which is read back below for Run to dial.
    ln_ = *net::ListenTCP(w_.ex(), Address::IP("tcp", "127.0.0.1", 0));
    asio::co_spawn(w_.ex(), ServeOrigin(ln_), asio::detached);
    origin_ = ln_->Addr().Port();
  }
  void TearDown() override { (void)ln_->Close(); }

  // Blocks until the whole exchange is over, and returns either the banner with the echoed "ping"
  // or the error's text.
  std::string Run(std::shared_ptr<constant::ProxyAdapter> a) {
    return Await(w_.ex(), Through(std::move(a), origin_));
  }
  static std::string Want() { return kBanner + "ping"; }

  // Declared first and so destroyed last: the listener below was made on this worker's executor
  // and must not outlive it.
  Worker w_;
  testutil::TempDir dir_{"outbound-peer"};
  std::shared_ptr<net::Listener> ln_;
  uint16_t origin_ = 0;
};

// The plainest form, without login or TLS. The tests change fields of the returned copy before
// building the outbound.
HttpOption HttpTo(uint16_t port) {
  HttpOption o;
  o.Name = "http";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// UDP is switched on for the association test, and the name "socks" is the one the chaining test
// refers to in DialerProxy.
Socks5Option SocksTo(uint16_t port) {
  Socks5Option o;
  o.Name = "socks";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return o;
}

TEST_F(OutboundPeer, HttpThroughSquid) {
  if (testutil::FindProgram("squid").empty()) GTEST_SKIP() << "squid not installed";
  // squid works as its own unprivileged user: the directory must be its too.
  ::chmod(dir_.Path().c_str(), 0777);
  // Makes a self-signed certificate whose subjectAltName is the loopback address, since the client
  // connects by address and not by name. It then prints the SHA-256 of the certificate's DER form,
  // which the pinned case uses, and writes the password file. The chmod is needed because squid
  // reads these files as another user.
  auto cert = testutil::RunShell(fmt::format(
      "cd {} && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>&1 && "
      "openssl x509 -in cert.pem -outform der | openssl dgst -sha256 -r | cut -c1-64 && "
      "htpasswd -bc htpasswd alice s3cret 2>/dev/null && chmod 644 key.pem cert.pem htpasswd",
      dir_.Path().string()));
  ASSERT_EQ(cert.exit_code, 0) << cert.output;
  // Cuts the digest out of the last line, as openssl's own messages may precede it. The output
  // ends in a newline at size - 1, so the search starts at size - 2 and finds the newline before
  // the last line; the digest's 64 hex digits start one past it. If there is no earlier line,
  // rfind gives npos, and npos + 1 wraps to 0, the start of the output.
  const std::string pin =
      cert.output.substr(cert.output.rfind('\n', cert.output.size() - 2) + 1, 64);
  // One squid serves three ports, and the port's name decides which access rule applies.
  const uint16_t open = testutil::FreeTCPPort(), authed = testutil::FreeTCPPort(),
                 tls = testutil::FreeTCPPort();
  const std::string d = dir_.Path().string();
  // The access rules are tried in order and the first match decides. Connections on the ports
  // named open and tls match no_login and pass without credentials, so a failure on the TLS port
  // cannot come from a missing login. Connections on authed fall through to the login rule, which
  // demands a user from the password file.
  dir_.Write(
      "squid.conf",
      fmt::format("http_port 127.0.0.1:{} name=open\n"
                  "http_port 127.0.0.1:{} name=authed\n"
                  "https_port 127.0.0.1:{} name=tls tls-cert={}/cert.pem tls-key={}/key.pem\n"
                  "pid_filename none\ncache_log {}/cache.log\naccess_log none\n"
                  "cache deny all\ncoredump_dir {}\nnetdb_filename none\npinger_enable off\n"
                  "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
                  "auth_param basic program /usr/lib/squid/basic_ncsa_auth {}/htpasswd\n"
                  "acl login proxy_auth REQUIRED\nacl no_login myportname open tls\n"
                  "http_access allow no_login\nhttp_access allow login\n"
                  "http_access deny all\n",
                  open, authed, tls, d, d, d, d, d));
  // With -N squid stays in the foreground instead of detaching, so PeerProcess keeps hold of the
  // process it has to stop.
  testutil::PeerProcess squid({"squid", "-N", "-f", dir_.File("squid.conf").string()},
                              dir_.File("squid.log"));
  // Each port is awaited separately, because one of them accepting does not show that the others
  // already do.
  ASSERT_TRUE(squid.WaitForTCPPort(open, 20s)) << squid.Log();
  ASSERT_TRUE(squid.WaitForTCPPort(authed, 20s)) << squid.Log();
  ASSERT_TRUE(squid.WaitForTCPPort(tls, 20s)) << squid.Log();

  struct Case {
    std::string name;
    uint16_t port;
    std::string user, pass;
    bool tls = false;
    bool skip_verify = false;
    std::string fingerprint;
    std::string want;  // a prefix of the outcome
  };
  // A missing login and a wrong one give the same text, since squid answers both with a request
  // for authentication. The last three cases use the same self-signed certificate: it passes when
  // checking is off or when its fingerprint is pinned, and fails when neither is set. For the
  // failing one only the start of the error is compared, as the rest depends on the TLS code.
  const std::vector<Case> cases = {
      {"open", open, "", "", false, false, "", Want()},
      {"login", authed, "alice", "s3cret", false, false, "", Want()},
      {"no login", authed, "", "", false, false, "", "HTTP need auth"},
      {"wrong password", authed, "alice", "nope", false, false, "", "HTTP need auth"},
      {"https, certificate not checked", tls, "", "", true, true, "", Want()},
      {"https, certificate pinned", tls, "", "", true, false, pin, Want()},
      {"https, untrusted certificate", tls, "", "", true, false, "",
       fmt::format("127.0.0.1:{} connect error: ", tls)},
  };
  for (const auto& c : cases) {
    auto o = HttpTo(c.port);
    o.UserName = c.user;
    o.Password = c.pass;
    o.TLS = c.tls;
    o.SkipCertVerify = c.skip_verify;
    o.Fingerprint = c.fingerprint;
    auto h = NewHttp(o);
    ASSERT_TRUE(h.has_value()) << c.name << ": " << h.error().Message();
    auto got = Run(*h);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got << "\n" << squid.Log();
  }
}

TEST_F(OutboundPeer, HttpThroughTinyproxy) {
  if (testutil::FindProgram("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy not installed";
  const uint16_t port = testutil::FreeTCPPort();
  dir_.Write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\n"
                                           "MaxClients 10\nAllow 127.0.0.1\nLogLevel Info\n",
                                           port));
  // The -d option keeps tinyproxy in the foreground, where PeerProcess can stop it.
  testutil::PeerProcess tp({"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf").string()},
                           dir_.File("tinyproxy.log"));
  ASSERT_TRUE(tp.WaitForTCPPort(port)) << tp.Log();
  auto o = HttpTo(port);
  // Adds a header of the user's own to the proxy request. The case shows that tinyproxy still
  // accepts the request with it.
  o.Headers = {{"User-Agent", "peer-test/1"}};
  EXPECT_EQ(Run(*NewHttp(o)), Want()) << tp.Log();
}

TEST_F(OutboundPeer, Socks5ThroughMicrosocks) {
  const uint16_t open = testutil::FreeTCPPort(), authed = testutil::FreeTCPPort();
  // A login applies to a whole microsocks process, so the open and the protected case need one
  // instance each.
  testutil::PeerProcess plain({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open)},
                              dir_.File("open.log"));
  testutil::PeerProcess login({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(authed), "-u",
                               "alice", "-P", "s3cret"},
                              dir_.File("auth.log"));
  ASSERT_TRUE(plain.WaitForTCPPort(open)) << plain.Log();
  ASSERT_TRUE(login.WaitForTCPPort(authed)) << login.Log();
  struct Case {
    std::string name;
    uint16_t port;
    std::string user, pass;
    std::string want;
  };
  // The two failures are told apart: a login that was sent and turned down, and a server that
  // wants a login when the outbound has none to offer. The texts are compared in full here, not by
  // prefix.
  const std::vector<Case> cases = {
      {"open", open, "", "", Want()},
      {"login", authed, "alice", "s3cret", Want()},
      {"wrong password", authed, "alice", "nope", "rejected username/password"},
      {"no login", authed, "", "", "SOCKS need auth"},
  };
  for (const auto& c : cases) {
    auto o = SocksTo(c.port);
    o.UserName = c.user;
    o.Password = c.pass;
    EXPECT_EQ(Run(*NewSocks5(o)), c.want) << c.name;
  }
}

// A danted on 127.0.0.1:port. With a login, it runs in a mount namespace of
// its own whose password file knows one extra user and whose shadow file holds
// that user alone, so the host's users are neither used, copied nor changed.
std::unique_ptr<testutil::PeerProcess> StartDante(const testutil::TempDir& dir, uint16_t port,
                                                  bool login) {
  // Both the inside and the outside interface are the loopback address, as the client, the origin
  // and the name server are all there. Only the method line differs between the open and the login
  // form.
  std::string conf = fmt::format(
      "logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
      "clientmethod: none\nsocksmethod: {}\n",
      port, login ? "username" : "none");
  // The account lines are added only for root, because another user could not switch to these
  // accounts.
  if (::geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
  // The client rule admits the TCP connection itself, and the socks rule admits the requests made
  // over it. UDP needs two commands there: udpassociate for the queries going out and udpreply for
  // the answers coming back.
  conf +=
      "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
      "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n"
      "  command: connect udpassociate udpreply\n}\n";
  // The config, like the log below, has a different name for each form, so both forms can run from
  // one directory.
  auto conf_path = dir.Write(login ? "danted-login.conf" : "danted.conf", conf);
  std::vector<std::string> argv = {"danted", "-f", conf_path.string(), "-N", "1"};
  if (login) {
    // The password file starts from the host's, which keeps the accounts named in the config
    // resolvable, and gains peeruser at its end. The shadow file gets a freshly made SHA-512 crypt
    // hash of the password the test logs in with.
    auto files = testutil::RunShell(
        fmt::format("cd {} && cp /etc/passwd passwd && "
                    "echo 'peeruser:x:65534:65534::/nonexistent:/usr/sbin/nologin' >> passwd && "
                    "echo \"peeruser:$(openssl passwd -6 s3cret):19000:0:99999:7:::\" > shadow && "
                    "chmod 600 shadow",
                    dir.Path().string()));
    // A null result means that the files could not be prepared; the login test asserts on it
    // before using the process.
    if (files.exit_code != 0) return nullptr;
    // Private propagation keeps the two bind mounts inside the new mount namespace, so the rest of
    // the system goes on seeing its own files. The final exec replaces the shell with danted,
    // leaving no shell in between when the process is stopped.
    argv = {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            fmt::format("mount --bind {0}/passwd /etc/passwd && mount --bind {0}/shadow "
                        "/etc/shadow && exec danted -f {1} -N 1",
                        dir.Path().string(), conf_path.string())};
  }
  return std::make_unique<testutil::PeerProcess>(
      argv, dir.File(login ? "danted-login.log" : "danted.log"));
}

// Relays one query from kdig to the name server through pc, and the answer
// back.
asio::awaitable<std::string> ForwardOneQuery(std::shared_ptr<net::PacketConn> front,
                                             std::shared_ptr<constant::PacketConn> pc,
                                             uint16_t dns_port) {
  std::vector<std::byte> buf(2048);
  (void)front->SetReadDeadline(net::DeadlineClock::now() + 20s);
  auto query = front->ReadFrom(buf);
  auto q = co_await std::move(query);
  // Each failing step returns a text with its own prefix. The caller compares the result with an
  // address, so a mismatch names the step that went wrong.
  if (!q) co_return "front: " + q.error().Message();
  auto out = pc->WriteTo(std::span(buf).first(q->size), Address::IP("udp", "127.0.0.1", dns_port));
  auto sent = co_await std::move(out);
  if (!sent) co_return "send: " + sent.error().Message();
  // The count has to be that of the payload alone, although a SOCKS header travels in front of
  // each datagram.
  if (*sent != q->size) co_return "short count";
  std::vector<std::byte> answer(2048);
  (void)pc->SetReadDeadline(net::DeadlineClock::now() + 20s);
  auto reply = pc->ReadFrom(answer);
  auto r = co_await std::move(reply);
  if (!r) co_return "reply: " + r.error().Message();
  // The sender as the association reports it. This is the success value, and it must be the name
  // server's address, not the proxy's.
  std::string from = r->from.String();
  // The answer goes to the address the query came from, which is the port kdig is waiting on.
  auto back = front->WriteTo(std::span(answer).first(r->size), q->from);
  (void)co_await std::move(back);
  co_return from;
}

// Takes both pointers by value, so the coroutine frame keeps the outbound and the metadata alive
// until the association is set up.
asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Listen(
    std::shared_ptr<Socks5> s, std::shared_ptr<constant::Metadata> m) {
  auto listen = s->ListenPacketContext({}, std::move(m));
  co_return co_await std::move(listen);
}

TEST_F(OutboundPeer, Socks5ThroughDante) {
  const uint16_t port = testutil::FreeTCPPort();
  auto dante = StartDante(dir_, port, false);
  ASSERT_TRUE(dante->WaitForTCPPort(port)) << dante->Log();
  auto s = *NewSocks5(SocksTo(port));
  EXPECT_EQ(Run(s), Want()) << dante->Log();

  // UDP: kdig asks a loopback front; the query goes through the association
  // to dnsmasq and the answer comes back from it.
  if (testutil::FindProgram("dnsmasq").empty() || testutil::FindProgram("kdig").empty()) {
    // The TCP part above has already run by now, so a machine without these programs still checks
    // CONNECT.
    GTEST_SKIP() << "dnsmasq or kdig not installed";
  }
  // A free port can be taken by someone else before dnsmasq binds it: a few
  // tries, each on a fresh port.
  uint16_t dns_port = 0;
  std::unique_ptr<testutil::PeerProcess> dnsmasq;
  std::string why;
  // A dnsmasq that does not open its port is dropped by the reset, which makes the loop condition
  // true for another try. The logs of failed tries are gathered for the final message, and each
  // try writes a log file of its own.
  for (int attempt = 0; attempt < 3 && !dnsmasq; ++attempt) {
    dns_port = testutil::FreeUDPPort();
    // With --no-resolv there is no upstream server to ask, and --address supplies the answer for
    // peer.test. Finding that address in kdig's output therefore shows that the query reached this
    // instance.
    dnsmasq = std::make_unique<testutil::PeerProcess>(
        std::vector<std::string>{"dnsmasq", "--no-daemon", fmt::format("--port={}", dns_port),
                                 "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                 "--no-hosts", "--address=/peer.test/192.0.2.77",
                                 "--pid-file=", "--user=root"},
        dir_.File(fmt::format("dnsmasq-{}.log", attempt)));
    if (!dnsmasq->WaitForUDPPort(dns_port)) {
      why += dnsmasq->Log();
      dnsmasq.reset();
    }
  }
  ASSERT_TRUE(dnsmasq) << "dnsmasq did not start:\n" << why;
  auto m = To(dns_port);
  m->NetWork = constant::NetWork::kUDP;
  auto pc = Await(w_.ex(), Listen(s, m));
  ASSERT_TRUE(pc.has_value()) << pc.error().Message() << "\n" << dante->Log();
  auto front = *net::ListenUDP(w_.ex(), Address::IP("udp", "127.0.0.1", 0));
  // Has to be started before kdig: RunCommand blocks this thread until kdig ends, so the relay
  // must already be running on the worker.
  auto forwarded = asio::co_spawn(w_.ex(), ForwardOneQuery(front, *pc, dns_port), asio::use_future);
  // The relay handles exactly one datagram each way, so kdig must not fall back to TCP and must
  // not repeat its query.
  auto dig =
      testutil::RunCommand({"kdig", "@127.0.0.1", "-p", std::to_string(front->LocalAddr().Port()),
                            "peer.test", "A", "+notcp", "+short", "+timeout=5", "+retry=0"},
                           20s);
  // A bounded wait, so that a stuck relay fails the test here instead of blocking in get().
  ASSERT_EQ(forwarded.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(forwarded.get(), fmt::format("127.0.0.1:{}", dns_port)) << dante->Log();
  EXPECT_EQ(dig.exit_code, 0) << dig.output;
  EXPECT_NE(dig.output.find("192.0.2.77"), std::string::npos) << dig.output;
  (void)(*pc)->Close();
  (void)front->Close();
}

TEST_F(OutboundPeer, Socks5LoginThroughDante) {
  // Creating the mount namespace and binding files over the system's password files both need
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "the login instance needs a mount namespace";
  const uint16_t port = testutil::FreeTCPPort();
  auto dante = StartDante(dir_, port, true);
  ASSERT_TRUE(dante);
  ASSERT_TRUE(dante->WaitForTCPPort(port)) << dante->Log();
  // Both passwords are tried against the same running server and the same user, so the password is
  // the only difference between success and refusal.
  for (auto [pass, want] : std::vector<std::pair<std::string, std::string>>{
           {"s3cret", Want()}, {"nope", "rejected username/password"}}) {
    auto o = SocksTo(port);
    o.UserName = "peeruser";
    o.Password = pass;
    EXPECT_EQ(Run(*NewSocks5(o)), want) << dante->Log();
  }
  // Fresh options without credentials: the outbound has no login to offer a server that accepts
  // nothing else.
  auto o = SocksTo(port);
  EXPECT_EQ(Run(*NewSocks5(o)), "SOCKS need auth");
}

TEST_F(OutboundPeer, DialerProxyChainsHttpThroughSocks5) {
  if (testutil::FindProgram("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy not installed";
  const uint16_t socks_port = testutil::FreeTCPPort(), http_port = testutil::FreeTCPPort();
  testutil::PeerProcess micro({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
                              dir_.File("micro.log"));
  dir_.Write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\n"
                                           "MaxClients 10\nAllow 127.0.0.1\nLogLevel Connect\n",
                                           http_port));
  testutil::PeerProcess tp({"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf").string()},
                           dir_.File("tinyproxy.log"));
  ASSERT_TRUE(micro.WaitForTCPPort(socks_port)) << micro.Log();
  ASSERT_TRUE(tp.WaitForTCPPort(http_port)) << tp.Log();

  // Wraps a real SOCKS5 outbound and counts the dials made through it.
  auto hop = std::make_shared<testing::TableEntry>(*NewSocks5(SocksTo(socks_port)));
  auto table = std::make_shared<component::proxydialer::testing::FixedTable>();
  table->Put(hop);
  // The table is process-wide. The HTTP outbound knows only the name "socks" and has to find the
  // hop here when it dials.
  component::proxydialer::GlobalProxyTable().Store(table);
  auto o = HttpTo(http_port);
  o.DialerProxy = "socks";
  EXPECT_EQ(Run(*NewHttp(o)), Want()) << tp.Log();
  // The text alone would not prove the chain, since tinyproxy on loopback can also be reached
  // directly. The count shows that the connection to it went through the SOCKS5 hop once.
  EXPECT_EQ(hop->dials, 1);
  // Clears the table so that later tests in the process do not find this hop.
  component::proxydialer::GlobalProxyTable().Store(nullptr);
}

TEST_F(OutboundPeer, ServersBelowTLS12AreRefused) {
  auto cert = testutil::RunShell(fmt::format(
      "cd {} && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
      "-subj /CN=127.0.0.1 2>&1",
      dir_.Path().string()));
  ASSERT_EQ(cert.exit_code, 0) << cert.output;
  const uint16_t port = testutil::FreeTCPPort();
  // A server that speaks TLS 1.1 and nothing newer (its own security level
  // lowered so that it may).
  testutil::PeerProcess old_tls(
      {"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert",
       dir_.File("cert.pem").string(), "-key", dir_.File("key.pem").string(), "-tls1_1", "-cipher",
       "DEFAULT@SECLEVEL=0", "-quiet"},
      dir_.File("s_server.log"));
  ASSERT_TRUE(old_tls.WaitForTCPPort(port)) << old_tls.Log();
  // It does serve a TLS 1.1 client.
  auto control = testutil::RunShell(fmt::format(
      "echo | openssl s_client -connect 127.0.0.1:{} -tls1_1 -cipher DEFAULT@SECLEVEL=0 2>&1",
      port));
  // Without this control, a local OpenSSL that cannot speak TLS 1.1 would also make the
  // connections below fail, and those failures would prove nothing about the outbounds.
  ASSERT_NE(control.output.find("TLSv1.1"), std::string::npos) << control.output;

  const std::string refused = fmt::format("127.0.0.1:{} connect error: ", port);
  auto h = HttpTo(port);
  h.TLS = true;
  // With certificate checking off, the self-signed certificate cannot be the reason for the
  // refusal.
  h.SkipCertVerify = true;
  auto via_http = Run(*NewHttp(h));
  EXPECT_TRUE(via_http.starts_with(refused)) << via_http;
  // The reason is the version: "protocol_version" as our engine's client
  // names the server's alert, "protocol version" in OpenSSL's texts.
  EXPECT_TRUE(via_http.find("protocol_version") != std::string::npos ||
              via_http.find("protocol version") != std::string::npos)
      << via_http;
  auto s = SocksTo(port);
  s.TLS = true;
  s.SkipCertVerify = true;
  // The SOCKS5 outbound has to refuse the same server during its TLS handshake, before any SOCKS
  // message is exchanged.
  auto via_socks = Run(*NewSocks5(s));
  EXPECT_TRUE(via_socks.starts_with(refused)) << via_socks;
}

}  // namespace
}  // namespace tarvok::adapter::outbound
