// The "ssh" outbound against OpenSSH's sshd, run in a network namespace of
// its own (so its forwards reach only the echo and HTTP servers started
// there) and a mount namespace in which a passwd and shadow of the test's
// own hold its users; the machine's accounts are never touched. A small
// bridge on this side's 127.0.0.1 carries connections to the sshd inside.
//
// libssh2 1.10 signs with RSA keys through SHA-1 only ("ssh-rsa"), which
// sshd 9.2 no longer accepts by default, so the configuration adds it back
// for RSA user and host keys.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapter/outbound/socks5.h"
#include "adapter/outbound/ssh.h"
#include "adapter/outbound/testing.h"
#include "common/net/testing.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "component/proxydialer/testing.h"
#include "log/log.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::Address;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::Worker;
using namespace std::chrono_literals;

constexpr uint16_t kSshPort = 2222;
constexpr uint16_t kEchoPort = 7007;
constexpr uint16_t kHttpPort = 8080;
const std::string kPassword = "s3cret";
const std::string kPage = "hello over ssh\n";

std::string KeyFixture(const std::string& name) {
  return testutil::ReadFile(std::string(TARVOK_SOURCE_DIR) + "/lib/crypto/testdata/ssh/" + name);
}

// Copies bytes both ways between connections accepted here and
// connections opened inside the namespace, with blocking sockets and a
// thread per direction.
class Bridge {
 public:
  Bridge(const testutil::NetNamespace& ns, uint16_t inner_port) : ns_(ns), inner_port_(inner_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    (void)::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Bridge() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard hold(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  // Cuts every connection carried so far.
  void CutAll() {
    std::lock_guard hold(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static void Copy(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }
  void AcceptLoop() {
    for (;;) {
      int outer = ::accept(listen_fd_, nullptr, nullptr);
      if (outer < 0) return;
      int inner = -1;
      ns_.Within([&] { inner = ::socket(AF_INET, SOCK_STREAM, 0); });
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(inner_port_);
      if (inner < 0 || ::connect(inner, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(outer);
        if (inner >= 0) ::close(inner);
        continue;
      }
      std::lock_guard hold(mu_);
      fds_.push_back(outer);
      fds_.push_back(inner);
      pumps_.emplace_back([outer, inner] { Copy(outer, inner); });
      pumps_.emplace_back([outer, inner] { Copy(inner, outer); });
    }
  }

  const testutil::NetNamespace& ns_;
  uint16_t inner_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

const char* kEchoScript = R"(
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
def serve(c):
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// sshd, an echo and an HTTP server inside one namespace, shared by the
// suite (logins are counted as differences).
struct SshWorld {
  std::unique_ptr<testutil::NetNamespace> ns;
  testutil::TempDir dir{"ssh-peer"};
  std::unique_ptr<testutil::PeerProcess> sshd, echo, http;
  std::unique_ptr<Bridge> bridge;
  std::string host_ed25519, host_rsa;  // authorized-keys lines of the host keys
  std::string why;

  bool Start() {
    if (testutil::FindProgram("sshd").empty()) {
      why = "openssh-server not installed";
      return false;
    }
    ns = testutil::NetNamespace::Create("ssh", &why);
    if (!ns) return false;
    const std::string d = dir.Path().string();
    ::chmod(d.c_str(), 0755);
    dir.Write("authorized_keys", KeyFixture("ed25519.pub") + KeyFixture("ed25519_enc.pub") +
                                     KeyFixture("rsa.pub") + KeyFixture("rsa_enc.pub"));
    ::chmod(dir.File("authorized_keys").c_str(), 0644);
    fs_mkdir(d + "/www");
    dir.Write("www/hello.txt", kPage);
    auto made = testutil::RunShell(fmt::format(
        "cd {0} && ssh-keygen -q -t ed25519 -N '' -f host_ed25519 && "
        "ssh-keygen -q -t rsa -b 2048 -N '' -f host_rsa && "
        "printf 'root:x:0:0:root:/root:/bin/sh\\nsshd:x:100:65534::/run/sshd:/usr/sbin/nologin\\n"
        "peer:x:4242:4242::{0}:/bin/sh\\nclosed:x:4243:4243::{0}:/bin/sh\\n' > passwd && "
        "h=$(openssl passwd -6 {1}) && "
        "printf 'root:*:19000:0:99999:7:::\\nsshd:*:19000:0:99999:7:::\\n"
        "peer:%s:19000:0:99999:7:::\\nclosed:%s:19000:0:99999:7:::\\n' \"$h\" \"$h\" > shadow",
        d, kPassword));
    if (made.exit_code != 0) {
      why = "setup: " + made.output;
      return false;
    }
    host_ed25519 = FirstTwoFields(testutil::ReadFile(dir.File("host_ed25519.pub")));
    host_rsa = FirstTwoFields(testutil::ReadFile(dir.File("host_rsa.pub")));
    dir.Write("sshd_config", fmt::format(R"(ListenAddress 127.0.0.1:{1}
HostKey {0}/host_ed25519
HostKey {0}/host_rsa
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile {0}/authorized_keys
PubkeyAcceptedAlgorithms +ssh-rsa
HostKeyAlgorithms +ssh-rsa
AllowTcpForwarding yes
LogLevel VERBOSE
Match User closed
  PermitOpen none
)",
                                         d, kSshPort));
    std::string script = fmt::format(
        "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && chmod 755 /run/sshd && "
        "mount --bind {0}/passwd /etc/passwd && mount --bind {0}/shadow /etc/shadow && "
        "exec {1} -D -e -f {0}/sshd_config",
        d, testutil::FindProgram("sshd"));
    sshd = std::make_unique<testutil::PeerProcess>(
        ns->Command({"unshare", "--mount", "--propagation", "private", "sh", "-c", script}),
        dir.File("sshd.log"));
    echo = std::make_unique<testutil::PeerProcess>(
        ns->Command({"python3", "-c", kEchoScript, std::to_string(kEchoPort)}), dir.File("echo.log"));
    http = std::make_unique<testutil::PeerProcess>(
        ns->Command({"python3", "-m", "http.server", std::to_string(kHttpPort), "--bind", "127.0.0.1",
                     "--directory", d + "/www"}),
        dir.File("http.log"));
    if (!ns->WaitForTCPPort(kSshPort, sshd.get()) || !ns->WaitForTCPPort(kEchoPort, echo.get()) ||
        !ns->WaitForTCPPort(kHttpPort, http.get())) {
      why = "servers did not start: " + sshd->Log() + echo->Log() + http->Log();
      return false;
    }
    bridge = std::make_unique<Bridge>(*ns, kSshPort);
    return true;
  }

  ~SshWorld() {
    bridge.reset();
    http.reset();
    echo.reset();
    sshd.reset();
  }

  static void fs_mkdir(const std::string& p) { ::mkdir(p.c_str(), 0755); }
  static std::string FirstTwoFields(const std::string& line) {
    std::istringstream in(line);
    std::string type, b64;
    in >> type >> b64;
    return type + " " + b64;
  }

  int Logins() {
    std::string log = sshd->Log();
    int n = 0;
    for (const char* what : {"Accepted password for", "Accepted publickey for"}) {
      for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) ++n;
    }
    return n;
  }
  // The per-connection sshd processes: every descendant of the listening
  // one (the monitor and its unprivileged child both hold the connection).
  std::vector<pid_t> Sessions() {
    std::vector<pid_t> out, todo = {sshd->Pid()};
    while (!todo.empty()) {
      pid_t parent = todo.back();
      todo.pop_back();
      std::ifstream in(fmt::format("/proc/{0}/task/{0}/children", parent));
      for (pid_t p; in >> p;) {
        out.push_back(p);
        todo.push_back(p);
      }
    }
    return out;
  }
};

class SshPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new SshWorld();
    if (!world_->Start()) {
      skip_ = world_->why;
      delete world_;
      world_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    if (!world_) GTEST_SKIP() << skip_;
  }

  static SshOption Base(std::string user = "peer") {
    SshOption o;
    o.Name = "ssh";
    o.Server = "127.0.0.1";
    o.Port = world_->bridge->port();
    o.UserName = std::move(user);
    return o;
  }
  static SshOption WithPassword() {
    auto o = Base();
    o.Password = kPassword;
    return o;
  }
  std::shared_ptr<Ssh> Make(const SshOption& o) {
    auto made = NewSsh(o);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : nullptr;
  }
  std::string Echo(std::shared_ptr<Ssh> a, size_t size = 100000) {
    return Await(w_.ex(), testing::Stream(a, Address::IP("tcp", "127.0.0.1", kEchoPort), size), 60s);
  }

  static inline SshWorld* world_ = nullptr;
  static inline std::string skip_;
  Worker w_;
};

TEST_F(SshPeer, LogsInWithPasswordAndKeys) {
  struct Case {
    const char* name;
    std::string key;
    std::string passphrase;
  } cases[] = {
      {"password", "", ""},
      {"ed25519", KeyFixture("ed25519"), ""},
      {"ed25519 encrypted", KeyFixture("ed25519_enc"), "open sesame"},
      {"rsa", KeyFixture("rsa"), ""},
      {"rsa encrypted", KeyFixture("rsa_enc"), "open sesame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Base();
    if (c.key.empty()) o.Password = kPassword;
    o.PrivateKey = c.key;
    o.PrivateKeyPassphrase = c.passphrase;
    int before = world_->Logins();
    EXPECT_EQ(Echo(Make(o)), "ok") << world_->sshd->Log();
    EXPECT_EQ(world_->Logins(), before + 1);
  }
}

TEST_F(SshPeer, RefusedLoginsFailTheDial) {
  auto o = Base();
  o.Password = "wrong";
  EXPECT_TRUE(Echo(Make(o)).starts_with("ssh: unable to authenticate")) << world_->sshd->Log();
  // No method at all: the server's refusal of "none".
  EXPECT_TRUE(Echo(Make(Base())).starts_with("ssh: unable to authenticate"));
  // A key the server does not know, then the password: the second method wins.
  auto both = WithPassword();
  both.PrivateKey = KeyFixture("ecdsa_pkcs8");
  EXPECT_EQ(Echo(Make(both)), "ok");
}

TEST_F(SshPeer, HostKeysArePinnedOnEveryConnection) {
  auto o = WithPassword();
  o.HostKey = {world_->host_ed25519 + " comment"};
  auto pinned = Make(o);
  EXPECT_EQ(Echo(pinned), "ok");
  // The reconnect after a cut is checked again.
  world_->bridge->CutAll();
  EXPECT_EQ(Echo(pinned), "ok");

  // Another key: every dial fails and names the server's key.
  o.HostKey = {world_->host_rsa};
  auto wrong = Make(o);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Echo(wrong), "host key mismatch, server send :" + world_->host_ed25519);
  }

  // "host-key-algorithms" makes the server show its RSA key.
  o.HostKeyAlgorithms = {"ssh-rsa"};
  EXPECT_EQ(Echo(Make(o)), "ok");
  o.HostKey = {world_->host_ed25519};
  EXPECT_EQ(Echo(Make(o)), "host key mismatch, server send :" + world_->host_rsa);
}

TEST_F(SshPeer, UncheckedHostKeyIsLoggedAsKeyscanReportsIt) {
  auto scan = world_->ns->Run({"ssh-keyscan", "-t", "ed25519", "-p", std::to_string(kSshPort), "127.0.0.1"});
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  std::string scanned;
  std::istringstream lines(scan.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[127.0.0.1]")) scanned = line.substr(line.find(' ') + 1);
  }
  ASSERT_FALSE(scanned.empty()) << scan.output;
  EXPECT_EQ(scanned, world_->host_ed25519);

  auto sub = *log::Subscribe();
  auto adapter = Make(WithPassword());
  EXPECT_EQ(Echo(adapter), "ok");
  world_->bridge->CutAll();
  EXPECT_EQ(Echo(adapter), "ok");
  int at_construction = 0, per_connection = 0;
  while (auto e = sub.TryReceive()) {
    if (e->log_level != log::LogLevel::kWarning) continue;
    if (e->payload.find("no \"host-key\" given") != std::string::npos) ++at_construction;
    if (e->payload.find(scanned) != std::string::npos) ++per_connection;
  }
  log::UnSubscribe(sub);
  EXPECT_EQ(at_construction, 1);
  EXPECT_EQ(per_connection, 2);
}

asio::awaitable<std::string> HttpGet(std::shared_ptr<Ssh> a, std::string host) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstPort = kHttpPort;
  auto dial = a->DialContext({}, m);
  auto c = co_await std::move(dial);
  if (!c) co_return c.error().Message();
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + 20s);
  std::string req = "GET /hello.txt HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  auto write = (*c)->Write(Bytes(req));
  if (auto w = co_await std::move(write); !w) co_return w.error().Message();
  std::string got;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto read = (*c)->Read(buf);
    auto n = co_await std::move(read);
    if (!n) {
      if (!Is(n.error(), lib::runtime::ErrEOF())) co_return "read: " + n.error().Message();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  co_return got;
}

TEST_F(SshPeer, ForwardsByNameAndByAddress) {
  auto a = Make(WithPassword());
  EXPECT_EQ(Echo(a, 3 << 20), "ok");
  auto page = Await(w_.ex(), HttpGet(a, "localhost"), 30s);
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200")) << page;
  EXPECT_TRUE(page.ends_with(kPage)) << page;
  page = Await(w_.ex(), HttpGet(a, "127.0.0.1"), 30s);
  EXPECT_TRUE(page.ends_with(kPage)) << page;
}

asio::awaitable<std::string> TwoAtOnce(std::shared_ptr<Ssh> a, Address origin) {
  auto ex = co_await asio::this_coro::executor;
  auto first = asio::co_spawn(ex, testing::Stream(a, origin), asio::use_awaitable);
  auto second = asio::co_spawn(ex, testing::Stream(a, origin), asio::use_awaitable);
  std::string one = co_await std::move(first);
  std::string two = co_await std::move(second);
  co_return one + " " + two;
}

TEST_F(SshPeer, ConcurrentDialsShareOneConnection) {
  auto a = Make(WithPassword());
  int before = world_->Logins();
  EXPECT_EQ(Await(w_.ex(), TwoAtOnce(a, Address::IP("tcp", "127.0.0.1", kEchoPort)), 60s), "ok ok");
  EXPECT_EQ(Echo(a), "ok");
  EXPECT_EQ(world_->Logins(), before + 1);
}

TEST_F(SshPeer, KilledSessionReconnectsOnTheNextDial) {
  auto a = Make(WithPassword());
  int before = world_->Logins();
  ASSERT_EQ(Echo(a), "ok");
  auto sessions = world_->Sessions();
  ASSERT_FALSE(sessions.empty());
  for (pid_t p : sessions) ::kill(p, SIGKILL);
  // The watcher may not have seen the end yet; the dial must not fail on it.
  EXPECT_EQ(Echo(a), "ok") << world_->sshd->Log();
  EXPECT_EQ(world_->Logins(), before + 2);
}

TEST_F(SshPeer, RefusedForwardGivesTheChannelError) {
  auto o = Base("closed");
  o.Password = kPassword;
  auto a = Make(o);
  auto got = Echo(a);
  EXPECT_TRUE(got.starts_with("ssh: rejected:")) << got;
  EXPECT_NE(got.find("prohibited"), std::string::npos) << got;
  // The connection itself stays usable for the next try.
  EXPECT_TRUE(Echo(a).starts_with("ssh: rejected:"));
}

// The proxy table's view of one outbound.
class TableEntry final : public component::proxydialer::testing::TestProxy {
 public:
  explicit TableEntry(std::shared_ptr<constant::ProxyAdapter> inner)
      : TestProxy(inner->Name(), inner->Addr()), inner_(std::move(inner)) {}
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    ++dials;
    auto dial = inner_->DialContext(std::move(ctx), std::move(m));
    co_return co_await std::move(dial);
  }
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> d, std::shared_ptr<constant::Metadata> m) override {
    ++dials;
    auto dial = inner_->DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
    co_return co_await std::move(dial);
  }
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<constant::ProxyAdapter> inner_;
};

TEST_F(SshPeer, ReachesTheServerThroughADialerProxy) {
  const uint16_t socks_port = testutil::FreeTCPPort();
  testutil::PeerProcess micro({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
                              world_->dir.File("micro.log"));
  ASSERT_TRUE(micro.WaitForTCPPort(socks_port)) << micro.Log();
  Socks5Option s;
  s.Name = "socks";
  s.Server = "127.0.0.1";
  s.Port = socks_port;
  auto table = std::make_shared<component::proxydialer::testing::FixedTable>();
  auto hop = std::make_shared<TableEntry>(*NewSocks5(s));
  table->Put(hop);
  component::proxydialer::GlobalProxyTable().Store(table);
  auto o = WithPassword();
  o.DialerProxy = "socks";
  auto a = Make(o);
  EXPECT_EQ(a->ProxyInfo().DialerProxy, "socks");
  EXPECT_EQ(Echo(a), "ok");
  EXPECT_EQ(Echo(a), "ok");
  EXPECT_EQ(hop->dials, 1);
  component::proxydialer::GlobalProxyTable().Store(nullptr);
  o.DialerProxy = "nobody";
  EXPECT_NE(Echo(Make(o)), "ok");
}

}  // namespace
}  // namespace tarvok::adapter::outbound
