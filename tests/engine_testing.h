// The pieces the end-to-end tests share: core started and driven over its
// control channel, a loopback HTTP origin, dnsmasq as a name server, curl
// and kdig through the shell.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "tools/corectl/corectl.h"

namespace tarvok::tests {

namespace cc = tools::corectl;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "engine-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path() const { return path_.string(); }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A port that was free a moment ago (bound to 0, then released).
inline uint16_t FreePort(int type = SOCK_STREAM) {
  return type == SOCK_DGRAM ? common::testutil::FreeUDPPort() : common::testutil::FreeTCPPort();
}

// A port that was free over both TCP and UDP a moment ago, for servers that
// take both (dnsmasq, Shadowsocks): a free UDP port alone is often held over
// TCP by a test running beside this one.
inline uint16_t FreeTCPAndUDPPort() { return common::testutil::FreeTCPAndUDPPort(); }

inline bool PortOpen(uint16_t port) { return common::testutil::TCPPortOpen(port); }

inline bool WaitPort(uint16_t port, bool open) {
  for (int i = 0; i < 500; ++i) {
    if (PortOpen(port) == open) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What cmd writes to standard output, run through the shell (bounded).
inline std::string Shell(const std::string& cmd) {
  return common::testutil::RunCommand({"/bin/sh", "-c", cmd}, std::chrono::minutes(2),
                                      common::testutil::Capture::kStdout)
      .output;
}

// A listening TCP socket on 127.0.0.1 at a port of the system's choice
// (stored in *port).
inline int ListenLoopbackTCP(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 64);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback HTTP origin on its own thread: "/" answers "hello from
// origin", "/big" 256 KiB, "/slow" waits until released before answering.
class Origin {
 public:
  Origin() {
    fd_ = ListenLoopbackTCP(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Origin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return port_; }
  void ReleaseSlow() { release_ = true; }
  // How many "/slow" requests are waiting or were answered.
  int SlowRequests() const { return slow_requests_; }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      req.append(buf, n);
    }
    std::string body = "hello from origin";
    if (req.starts_with("GET /big ") || req.starts_with("HEAD /big ")) body.assign(256 * 1024, 'x');
    if (req.starts_with("GET /slow ")) {
      ++slow_requests_;
      for (int i = 0; i < 1000 && !release_ && !stop_; ++i) std::this_thread::sleep_for(10ms);
    }
    std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                   body.size(), req.starts_with("HEAD ") ? "" : body);
    size_t off = 0;
    while (off < resp.size()) {
      ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += n;
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, release_{false};
  std::atomic<int> slow_requests_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A loopback TCP echo service on threads of its own.
class EchoOrigin {
 public:
  EchoOrigin() {
    fd_ = ListenLoopbackTCP(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        workers_.emplace_back([c] {
          char buf[8192];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0 || ::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Up to n bytes from fd, fewer at the end of the stream or a time-out.
inline std::string RecvUpTo(int fd, size_t n) {
  std::string got;
  std::vector<char> buf(65536);
  while (got.size() < n) {
    ssize_t k = ::recv(fd, buf.data(), std::min(buf.size(), n - got.size()), 0);
    if (k <= 0) break;
    got.append(buf.data(), size_t(k));
  }
  return got;
}

// A TCP connection through the SOCKS5 port to 127.0.0.1:target, its reads
// bounded by timeout_s seconds each; -1 when the connection or the SOCKS
// handshake failed.
inline int SocksConnectLoopback(uint16_t socks_port, uint16_t target, int timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socks_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  std::string hello = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                      char(target >> 8) + char(target & 0xff);
  ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  if (RecvUpTo(fd, 12).size() != 12) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Through a SOCKS5 port to 127.0.0.1:target: each size written in one
// piece and echoed whole before the next (at most 10 s each). Empty on
// success, else what went wrong.
inline std::string EchoExchanges(uint16_t socks_port, uint16_t target, const std::vector<size_t>& sizes) {
  const int fd = SocksConnectLoopback(socks_port, target, 10);
  if (fd < 0) return "connect";
  for (size_t size : sizes) {
    std::string msg(size, 'x');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + (i * 3 + size) % 26);
    size_t off = 0;
    while (off < msg.size()) {
      ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    std::string echoed = RecvUpTo(fd, size);
    if (echoed != msg) {
      ::close(fd);
      return fmt::format("echo of {}: {} bytes back", size, echoed.size());
    }
  }
  ::close(fd);
  return "";
}

// dnsmasq answering from its own table only.
class Dnsmasq {
 public:
  Dnsmasq(const std::vector<std::string>& addresses) {
    // It binds TCP on its port too: a port taken meanwhile is traded for
    // another instead of waiting on a server that has exited.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Start(addresses)) return;
    }
    ADD_FAILURE() << "dnsmasq found no free port in five tries";
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  // False when dnsmasq exited before it answered.
  bool Start(const std::vector<std::string>& addresses) {
    port_ = FreeTCPAndUDPPort();
    std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                                     "--no-resolv", "--no-hosts", "--bind-interfaces",
                                     "--listen-address=127.0.0.1", "--user=root",
                                     "--pid-file=" + dir_.File("dnsmasq.pid"),
                                     fmt::format("--port={}", port_)};
    for (const auto& a : addresses) args.push_back("--address=" + a);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("dnsmasq", argv.data());
      ::_exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 200; ++i) {
      if (Shell(fmt::format("kdig +time=1 +retry=0 @127.0.0.1 -p {} probe.test A 2>&1", port_))
              .find("status:") != std::string::npos) {
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// One core process driven over its control channel; inside a network
// namespace when one is given (the channel is then a Unix socket, which
// namespaces do not separate).
class Core {
 public:
  explicit Core(const TempDir& dir, const common::testutil::NetNamespace* ns = nullptr) : dir_(dir) {
    auto ui = ns ? cc::UiListener::ListenUnix(dir.File("core.sock")) : cc::UiListener::ListenTCP();
    EXPECT_TRUE(ui);
    auto core = ns ? cc::CoreProcess::Start(common::testutil::FindProgram("ip"),
                                            {"netns", "exec", ns->Name(), TARVOK_CORE_BINARY, ui->Argument()},
                                            {dir.File("stdout"), dir.File("stderr")})
                   : cc::CoreProcess::Start(TARVOK_CORE_BINARY, {ui->Argument()},
                                            {dir.File("stdout"), dir.File("stderr")});
    EXPECT_TRUE(core) << core.error().Message();
    core_.emplace(std::move(*core));
    auto conn = ui->Accept(30s);
    EXPECT_TRUE(conn) << conn.error().Message();
    conn_.emplace(std::move(*conn));
  }
  ~Core() {
    conn_->Close();
    core_->Wait(10s);
  }
  // The whole reply (events seen meanwhile go to events).
  json::object Reply(std::string_view method, const json::value& data = nullptr) {
    std::string id = std::to_string(++next_id_);
    EXPECT_TRUE(conn_->SendAction(id, method, data));
    auto line = conn_->ReadReply(id, 30s, [this](std::string_view l) { events.emplace_back(l); });
    EXPECT_TRUE(line) << method << ": " << (line ? "" : line.error().Message());
    if (!line) return {};
    return json::parse(*line).as_object();
  }
  // The reply's "data".
  json::value Call(std::string_view method, const json::value& data = nullptr) {
    auto r = Reply(method, data);
    return r.contains("data") ? r.at("data") : json::value();
  }
  json::value CallText(std::string_view method, const json::value& v) {
    return Call(method, json::string(json::serialize(v)));
  }
  std::string Log() const {
    std::ifstream in(dir_.File("stdout"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> events;

 private:
  const TempDir& dir_;
  std::optional<cc::CoreProcess> core_;
  std::optional<cc::UiConn> conn_;
  int next_id_ = 0;
};

inline std::string Curl(const std::string& args) {
  return Shell("curl -s -S --noproxy '' --max-time 10 " + args + " 2>&1");
}

struct Ports {
  uint16_t http = FreePort(), socks = FreePort(), mixed = FreePort(), dns = FreePort(SOCK_DGRAM);
};

inline void WriteConfig(const TempDir& home, const std::string& yaml) {
  std::ofstream(home.File("config.yaml")) << yaml;
}

// kdig's short answer for name A from the DNS server on 127.0.0.1:port
// inside ns, asked again (up to 50 times, 0.1 s apart) until it names an
// address of 192.0.2.0/24: the engine's upstreams may still be starting.
inline std::string KdigUntilAnswered(const common::testutil::NetNamespace& ns, uint16_t port, const char* name) {
  std::string out;
  for (int i = 0; i < 50; ++i) {
    out = ns.Run({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+time=3", "+retry=0", "+short", name, "A"})
              .output;
    if (out.find("192.0.2.") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

inline void StartEngine(Core& core, const TempDir& home) {
  EXPECT_EQ(core.CallText("initUlmora", json::object{{"home-dir", home.Path()}, {"version", 1}}), json::value(true));
  EXPECT_EQ(core.CallText("setupConfig", json::object{{"test-url", "http://127.0.0.1:1/"}}), json::value(""));
  EXPECT_EQ(core.Call("startListener"), json::value(true));
}

}  // namespace tarvok::tests
