// Test support for the "ssh" outbound: OpenSSH's sshd run in a network
// namespace of its own (so its forwards reach only the echo and HTTP servers
// started there) and a mount namespace in which a passwd and shadow of the
// test's own hold its users; the machine's accounts are never touched. A
// small bridge on this side's 127.0.0.1 carries connections to the sshd
// inside. Needs root; Start says why it cannot run otherwise.
//
// sshd keeps its default algorithms: RSA keys sign with rsa-sha2 only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/testutil/netns.h"
#include "common/testutil/peer.h"

namespace tarvok::adapter::outbound::testing {

namespace testutil = common::testutil;

inline constexpr uint16_t kSshPort = 2222;
inline constexpr uint16_t kEchoPort = 7007;
inline constexpr uint16_t kHttpPort = 8080;
inline const std::string kPassword = "s3cret";
inline const std::string kPage = "hello over ssh\n";

inline std::string KeyFixture(const std::string& name) {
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
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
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
                                     KeyFixture("rsa.pub") + KeyFixture("rsa_enc.pub") +
                                     KeyFixture("rsa_pem_enc.pub") + KeyFixture("ecdsa.pub") +
                                     KeyFixture("ecdsa_pkcs8.pub"));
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
    sshd = RunSshd("sshd", kSshPort, "");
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

  // One more sshd in the namespace, on its own port, with extra lines at
  // the head of its configuration, and a bridge to it.
  struct Extra {
    std::unique_ptr<testutil::PeerProcess> sshd;
    std::unique_ptr<Bridge> bridge;
  };
  std::unique_ptr<Extra> StartSshd(const std::string& name, uint16_t port, const std::string& extra) {
    auto e = std::make_unique<Extra>();
    e->sshd = RunSshd(name, port, extra);
    if (!ns->WaitForTCPPort(port, e->sshd.get())) {
      why = "sshd did not start: " + e->sshd->Log();
      return nullptr;
    }
    e->bridge = std::make_unique<Bridge>(*ns, port);
    return e;
  }

  std::unique_ptr<testutil::PeerProcess> RunSshd(const std::string& name, uint16_t port, const std::string& extra) {
    const std::string d = dir.Path().string();
    dir.Write(name + "_config", fmt::format(R"({2}
ListenAddress 127.0.0.1:{1}
HostKey {0}/host_ed25519
HostKey {0}/host_rsa
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile {0}/authorized_keys
AllowTcpForwarding yes
LogLevel VERBOSE
Match User closed
  PermitOpen none
)",
                                            d, port, extra));
    std::string script = fmt::format(
        "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && chmod 755 /run/sshd && "
        "mount --bind {0}/passwd /etc/passwd && mount --bind {0}/shadow /etc/shadow && "
        "exec {1} -D -e -f {0}/{2}_config",
        d, testutil::FindProgram("sshd"), name);
    return std::make_unique<testutil::PeerProcess>(
        ns->Command({"unshare", "--mount", "--propagation", "private", "sh", "-c", script}),
        dir.File(name + ".log"));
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

}  // namespace tarvok::adapter::outbound::testing
